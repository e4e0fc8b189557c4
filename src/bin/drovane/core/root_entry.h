// The library's entry in the root description file and the edits made to
// the root element on install and uninstall.
#pragma once

#include <string>
#include <string_view>

#include "xml_tree.h"

namespace drovane {

struct MvciPduApiElement {
  std::string short_name;
  std::string description;
  std::string library_file;
  std::string module_description_file;
  std::string cable_description_file;

  xml::Element to_element() const;
};

// An element whose only child is one text node.
xml::Element text_element(std::string name, std::string text);
// An element with the file URI of the path as its `URI` attribute.
xml::Element uri_element(std::string name, const std::string& path);

// "file://" and the absolute path; a relative path is taken against the
// working directory.
std::string file_uri(const std::string& path);

// The root element of a file that did not exist yet.
xml::Element new_root_element();

// Whether a child of the root element is an entry with this short name: an
// element whose first SHORT_NAME child (by local name) starts with a text
// node equal to the short name.
bool matches_short_name(const xml::Node& node, std::string_view short_name);

bool has_entry(const xml::Element& root, std::string_view short_name);

// Removes every matching child and returns how many went.
size_t remove_entries(xml::Element& root, std::string_view short_name);

}  // namespace drovane
