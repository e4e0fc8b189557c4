#include "xml_tree.h"

namespace drovane::xml {
namespace {

template <typename CharacterData>
bool append_to(Node& previous, Node& next) {
  auto* before = std::get_if<CharacterData>(&previous);
  auto* after = std::get_if<CharacterData>(&next);
  if (before == nullptr || after == nullptr) return false;
  before->text += after->text;
  return true;
}

}  // namespace

Element::~Element() {
  if (children.empty()) return;
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node last = std::move(pending.back());
    pending.pop_back();
    if (auto* element = std::get_if<Element>(&last)) {
      for (Node& child : element->children) pending.push_back(std::move(child));
      element->children.clear();
    }
  }
}

Element::Element(const Element&) = default;
Element::Element(Element&&) noexcept = default;
Element& Element::operator=(const Element&) = default;
Element& Element::operator=(Element&&) noexcept = default;

void join_adjacent_character_data(std::vector<Node>& children) {
  std::vector<Node> joined;
  joined.reserve(children.size());
  for (Node& child : children) {
    if (!joined.empty() && (append_to<Text>(joined.back(), child) || append_to<CData>(joined.back(), child))) {
      continue;
    }
    joined.push_back(std::move(child));
  }
  children = std::move(joined);
}

}  // namespace drovane::xml
