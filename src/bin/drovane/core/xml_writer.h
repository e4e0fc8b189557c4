#pragma once

#include <optional>
#include <string>

#include "xml_tree.h"

namespace drovane::xml {

// The whole file for a root element: a fixed UTF-8 declaration, two blanks
// of indentation per level, no line feed after the root's end tag. Reading
// the result and writing it again gives the same bytes. nullopt when the
// tree holds text that no XML document can carry (a control character or
// bytes that are not UTF-8): such a file would lock every reader out.
std::optional<std::string> write_document(const Element& root);

}  // namespace drovane::xml
