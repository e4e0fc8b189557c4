/*
 * Implements deep copying, iterative freeing and the merging of character data for the tree. The
 * destructor moves child lists onto a local stack. Copying duplicates the optional namespace
 * record.
 */
#include "xml_tree.h"

#include <algorithm>

namespace drovane::xml {
namespace {

// Appends next's text to previous only when both hold CharacterData; otherwise it changes neither
// and returns false, so the caller keeps next as its own node.
template <typename CharacterData>
bool append_to(Node& previous, Node& next) {
  auto* before = std::get_if<CharacterData>(&previous);
  auto* after = std::get_if<CharacterData>(&next);
  if (before == nullptr || after == nullptr) return false;
  before->text += after->text;
  return true;
}

}  // namespace

// Children are taken out list by list, so every element is freed with no
// children left and no call nests inside another.
Element::~Element() {
  if (children.empty()) return;
  std::vector<std::vector<Node>> pending;
  pending.push_back(std::move(children));
  while (!pending.empty()) {
    std::vector<Node> list = std::move(pending.back());
    pending.pop_back();
    for (Node& node : list) {
      auto* element = std::get_if<Element>(&node);
      // With its children moved out, this element's own destructor stops at the empty check
      // instead of descending.
      if (element != nullptr && !element->children.empty()) pending.push_back(std::move(element->children));
    }
  }
}

const std::string Element::kNone;
const std::vector<NamespaceDeclaration> Element::kNoDeclarations;

Element::Element(const Element& other)
    : name(other.name),
      attributes(other.attributes),
      children(other.children),
      names_(other.names_ ? std::make_unique<NamespaceNames>(*other.names_) : nullptr) {}
Element::Element(Element&&) noexcept = default;
Element& Element::operator=(const Element& other) {
  // Copying into a temporary first leaves *this unchanged if the copy throws.
  if (this != &other) *this = Element(other);
  return *this;
}
Element& Element::operator=(Element&&) noexcept = default;

NamespaceNames& Element::namespace_names() {
  // The const getters return the shared empty statics until this creates the record.
  if (!names_) names_ = std::make_unique<NamespaceNames>();
  return *names_;
}

void join_adjacent_character_data(std::vector<Node>& children) {
  const auto meet = [](const Node& a, const Node& b) {
    return a.index() == b.index() && (std::holds_alternative<Text>(a) || std::holds_alternative<CData>(a));
  };
  // With no same-kind Text or CData pair, the list is left as it is and nothing is allocated.
  if (std::adjacent_find(children.begin(), children.end(), meet) == children.end()) return;
  std::vector<Node> joined;
  joined.reserve(children.size());
  for (Node& child : children) {
    // Text "a", Text "b", CData "c" becomes Text "ab", CData "c"; a Text followed by a CData stays
    // two nodes.
    if (!joined.empty() && (append_to<Text>(joined.back(), child) || append_to<CData>(joined.back(), child))) {
      continue;
    }
    joined.push_back(std::move(child));
  }
  children = std::move(joined);
}

}  // namespace drovane::xml
