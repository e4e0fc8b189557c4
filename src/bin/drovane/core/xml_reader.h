#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xml_tree.h"

namespace drovane::xml {

struct ReadResult {
  std::optional<Element> root;  // set when the text is a well-formed document
  std::string error;            // the reason otherwise
};

// Parses UTF-8 text into the tree of its root element. Nothing outside the
// root element survives; comments, processing instructions and CDATA
// sections inside it do; text that is only white space is dropped and
// adjacent character data is joined into one text node. No external entity
// or DTD is ever read.
ReadResult read_document(std::string_view text);

}  // namespace drovane::xml
