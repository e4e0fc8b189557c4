/*
 * Builds and edits the library's entry in the root description XML. MvciPduApiElement::to_element
 * makes an entry of text children and URI-attribute children. new_root_element gives a fresh root
 * with the xsi namespace and the standard version attribute. has_entry and remove_entries find
 * entries among the root's direct children by their SHORT_NAME text. Paths become file URIs, and
 * relative ones are resolved against the working directory at call time.
 */
#include "root_entry.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <vector>

namespace drovane {

xml::Element text_element(std::string name, std::string text) {
  xml::Element element;
  element.name = std::move(name);
  element.children.emplace_back(xml::Text{std::move(text)});
  return element;
}

xml::Element uri_element(std::string name, const std::string& path) {
  xml::Element element;
  element.name = std::move(name);
  element.attributes.push_back({"URI", file_uri(path)});
  return element;
}

std::string file_uri(const std::string& path) {
  if (!path.empty() && path.front() == '/') return "file://" + path;
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // getcwd fails with ERANGE when the buffer is too small, which is what the doubling handles;
    // any other failure leaves a relative "file:" URI.
    if (errno != ERANGE) return "file:" + path;  // no working directory to resolve against
    buffer.resize(buffer.size() * 2);
  }
  std::string absolute = buffer.data();
  if (absolute.back() != '/') absolute += '/';
  return "file://" + absolute + path;
}

xml::Element MvciPduApiElement::to_element() const {
  xml::Element element;
  element.name = "MVCI_PDU_API";
  // The children are emitted in this fixed order, and the supplier name is constant.
  element.children.emplace_back(text_element("SHORT_NAME", short_name));
  element.children.emplace_back(text_element("DESCRIPTION", description));
  element.children.emplace_back(text_element("SUPPLIER_NAME", "Orlent AB"));
  element.children.emplace_back(uri_element("LIBRARY_FILE", library_file));
  element.children.emplace_back(uri_element("MODULE_DESCRIPTION_FILE", module_description_file));
  element.children.emplace_back(uri_element("CABLE_DESCRIPTION_FILE", cable_description_file));
  return element;
}

xml::Element new_root_element() {
  xml::Element root;
  root.name = "MVCI_PDU_API_ROOT";
  root.namespace_names().namespaces.push_back({"xsi", "http://www.w3.org/2001/XMLSchema-instance"});
  root.attributes.push_back({"MVCI_PART2_STANDARD_VERSION", "2.2.0"});
  return root;
}

bool matches_short_name(const xml::Node& node, std::string_view short_name) {
  const auto* entry = std::get_if<xml::Element>(&node);
  if (entry == nullptr) return false;
  for (const xml::Node& child : entry->children) {
    const auto* element = std::get_if<xml::Element>(&child);
    // Only the first SHORT_NAME child decides; any later one is never examined.
    if (element == nullptr || element->name != "SHORT_NAME") continue;
    if (element->children.empty()) return false;
    const auto* text = std::get_if<xml::Text>(&element->children.front());
    // The first child node must be text equal to the whole short name, so a name split by a
    // comment or an entity never matches.
    return text != nullptr && text->text == short_name;
  }
  return false;
}

bool has_entry(const xml::Element& root, std::string_view short_name) {
  return std::any_of(root.children.begin(), root.children.end(),
                     [&](const xml::Node& node) { return matches_short_name(node, short_name); });
}

size_t remove_entries(xml::Element& root, std::string_view short_name) {
  const size_t removed = std::erase_if(
      root.children, [&](const xml::Node& node) { return matches_short_name(node, short_name); });
  // Erasing entries can leave the nodes on either side of them adjacent, so
  // join_adjacent_character_data runs over what remains, even when nothing was removed.
  xml::join_adjacent_character_data(root.children);
  return removed;
}

}  // namespace drovane
