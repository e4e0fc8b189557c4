// The in-memory form of the root description file: only what lies inside the
// root element, with the node kinds the tool reads back and writes out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace drovane::xml {

struct Node;

struct NamespaceDeclaration {
  std::string prefix;  // empty for the default namespace
  std::string uri;
  bool operator==(const NamespaceDeclaration&) const = default;
};

struct Attribute {
  std::string name;  // qualified: "prefix:local" or "local"
  std::string value;
  bool operator==(const Attribute&) const = default;
};

// An element's name in a namespace: rare in root files, so held apart and
// only where present, to keep the many plain elements small.
struct NamespaceNames {
  std::string prefix;         // empty when the name has none
  std::string namespace_uri;  // empty when the element is in no namespace
  // Declarations made on this element itself, in the order they were read.
  std::vector<NamespaceDeclaration> namespaces;
};

struct Element {
  std::string name;  // local name
  // Written in this order: the order they were read or added.
  std::vector<Attribute> attributes;
  std::vector<Node> children;

  Element() = default;
  // Frees a tree of any depth without one nested call per level.
  ~Element();
  Element(const Element&);
  Element(Element&&) noexcept;
  Element& operator=(const Element&);
  Element& operator=(Element&&) noexcept;

  const std::string& prefix() const { return names_ ? names_->prefix : kNone; }
  const std::string& namespace_uri() const { return names_ ? names_->namespace_uri : kNone; }
  const std::vector<NamespaceDeclaration>& namespaces() const { return names_ ? names_->namespaces : kNoDeclarations; }
  // To set them; made on first use.
  NamespaceNames& namespace_names();

  bool operator==(const Element&) const;

 private:
  static const std::string kNone;
  static const std::vector<NamespaceDeclaration> kNoDeclarations;
  std::unique_ptr<NamespaceNames> names_;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

struct CData {
  std::string text;
  bool operator==(const CData&) const = default;
};

struct Comment {
  std::string text;
  bool operator==(const Comment&) const = default;
};

struct ProcessingInstruction {
  std::string target;
  std::optional<std::string> data;
  bool operator==(const ProcessingInstruction&) const = default;
};

struct Node : std::variant<Element, Text, CData, Comment, ProcessingInstruction> {
  using variant::variant;
  bool operator==(const Node& other) const {
    return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
  }
};

inline bool Element::operator==(const Element& other) const {
  return name == other.name && prefix() == other.prefix() && namespace_uri() == other.namespace_uri() &&
         namespaces() == other.namespaces() && attributes == other.attributes && children == other.children;
}

// Joins texts that meet, and CDATA sections that meet, into one node each:
// a reader gives them so, so a tree must hold them so to be written in the
// form that reads back to the same bytes.
void join_adjacent_character_data(std::vector<Node>& children);

}  // namespace drovane::xml
