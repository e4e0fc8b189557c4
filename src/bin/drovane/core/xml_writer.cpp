#include "xml_writer.h"

#include <algorithm>
#include <map>

#include "utf8.h"

namespace drovane::xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A reader turns a literal carriage return in text into a line feed, so one
// written raw would not survive the next run.
void escape_text(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// Readers normalise literal tabs, line feeds and carriage returns in
// attribute values to blanks; the references keep them.
void escape_attribute(std::string& out, const std::string& value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      case '\t': out += "&#x9;"; break;
      default: out += c;
    }
  }
}

void write_cdata(std::string& out, const std::string& text) {
  out += "<![CDATA[";
  size_t start = 0;
  for (size_t end; (end = text.find("]]>", start)) != std::string::npos; start = end + 3) {
    out.append(text, start, end - start);
    out += "]]]]><![CDATA[>";
  }
  out.append(text, start, std::string::npos);
  out += "]]>";
}

void write_comment(std::string& out, const std::string& text) {
  out += "<!--";
  if (text.empty() || !is_xml_space(text.front())) out += ' ';
  out += text;
  if (text.empty() || !is_xml_space(text.back())) out += ' ';
  out += "-->";
}

void write_pi(std::string& out, const ProcessingInstruction& pi) {
  out += "<?";
  out += pi.target;
  if (pi.data && !pi.data->empty()) {
    out += ' ';
    out += *pi.data;
  }
  out += "?>";
}

// Prefix to namespace URI of the declarations in force; the default
// namespace under the empty prefix.
using Scope = std::map<std::string, std::string>;

bool is_inline(const Node& node) {
  return std::holds_alternative<Text>(node) || std::holds_alternative<CData>(node);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void element(const Element& e, int depth, const Scope& inherited) {
    out_ += '<';
    out_ += qualified(e);
    Scope scope = inherited;
    for (const NamespaceDeclaration& ns : introduced(e, inherited)) {
      out_ += ns.prefix.empty() ? " xmlns" : " xmlns:" + ns.prefix;
      out_ += "=\"";
      escape_attribute(out_, ns.uri);
      out_ += '"';
      scope[ns.prefix] = ns.uri;
    }
    for (const Attribute& attr : e.attributes) {
      out_ += ' ';
      out_ += attr.name;
      out_ += "=\"";
      escape_attribute(out_, attr.value);
      out_ += '"';
    }
    if (e.children.empty()) {
      out_ += " />";
      return;
    }
    out_ += '>';
    const Node* previous = nullptr;
    for (const Node& child : e.children) {
      if (!is_inline(child) && (previous == nullptr || !is_inline(*previous))) {
        new_line(depth + 1);
      }
      node(child, depth + 1, scope);
      previous = &child;
    }
    if (!is_inline(e.children.back())) new_line(depth);
    out_ += "</";
    out_ += qualified(e);
    out_ += '>';
  }

 private:
  static std::string qualified(const Element& e) {
    return e.prefix.empty() ? e.name : e.prefix + ":" + e.name;
  }

  // The element's own declarations less those already in force, by prefix
  // with the default namespace first; a prefix declared twice on one
  // element keeps its last binding.
  static std::vector<NamespaceDeclaration> introduced(const Element& e, const Scope& inherited) {
    std::map<std::string, std::string> own;
    for (const NamespaceDeclaration& ns : e.namespaces) own[ns.prefix] = ns.uri;
    std::vector<NamespaceDeclaration> result;
    for (const auto& [prefix, uri] : own) {
      const auto found = inherited.find(prefix);
      const std::string& in_force = found != inherited.end() ? found->second : std::string();
      const bool bound = found != inherited.end() || prefix.empty();
      if (bound && in_force == uri) continue;
      result.push_back({prefix, uri});
    }
    return result;
  }

  void new_line(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void node(const Node& n, int depth, const Scope& scope) {
    if (const auto* e = std::get_if<Element>(&n)) {
      element(*e, depth, scope);
    } else if (const auto* text = std::get_if<Text>(&n)) {
      escape_text(out_, text->text);
    } else if (const auto* cdata = std::get_if<CData>(&n)) {
      write_cdata(out_, cdata->text);
    } else if (const auto* comment = std::get_if<Comment>(&n)) {
      write_comment(out_, comment->text);
    } else if (const auto* pi = std::get_if<ProcessingInstruction>(&n)) {
      write_pi(out_, *pi);
    }
  }

  std::string& out_;
};

}  // namespace

std::optional<std::string> write_document(const Element& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const Scope none{{"xml", "http://www.w3.org/XML/1998/namespace"}};
  Writer(out).element(root, 0, none);
  if (!is_xml_text(out)) return std::nullopt;
  return out;
}

}  // namespace drovane::xml
