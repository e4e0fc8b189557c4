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
