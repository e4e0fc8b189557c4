#include "xml_writer.h"

#include <algorithm>
#include <map>

#include "xml_text.h"

namespace drovane::xml {
namespace {

// Counts what would be written, so that the output is allocated once, at
// its size: a file of hundreds of megabytes then needs no room to grow into.
struct Measure {
  size_t size = 0;
  Measure& operator+=(char) {
    ++size;
    return *this;
  }
  Measure& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
  void append(std::string_view text) { size += text.size(); }
  void append(const std::string& text, size_t at, size_t count) { size += std::min(count, text.size() - at); }
  void append(size_t count, char) { size += count; }
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends the text with each character in `special` replaced by its
// reference; the runs between them are copied whole, as nearly all of a
// file is such runs.
template <typename Out, typename Reference>
void escape(Out& out, std::string_view text, std::string_view special, Reference reference) {
  for (size_t at; (at = text.find_first_of(special)) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out += reference(text[at]);
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

// A reader turns a literal carriage return in text into a line feed, so one
// written raw would not survive the next run.
template <typename Out>
void escape_text(Out& out, const std::string& text) {
  escape(out, text, std::string_view("&<>\r"), [](char c) -> std::string_view {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return "&#xD;";
    }
  });
}

// Readers normalise literal tabs, line feeds and carriage returns in
// attribute values to blanks; the references keep them.
template <typename Out>
void escape_attribute(Out& out, const std::string& value) {
  escape(out, value, std::string_view("&<>\"'\n\r\t"), [](char c) -> std::string_view {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      case '\'': return "&apos;";
      case '\n': return "&#xA;";
      case '\r': return "&#xD;";
      default: return "&#x9;";
    }
  });
}

template <typename Out>
void write_cdata(Out& out, const std::string& text) {
  out += "<![CDATA[";
  size_t start = 0;
  for (size_t end; (end = text.find("]]>", start)) != std::string::npos; start = end + 3) {
    out.append(text, start, end - start);
    out += "]]]]><![CDATA[>";
  }
  out.append(text, start, std::string::npos);
  out += "]]>";
}

template <typename Out>
void write_comment(Out& out, const std::string& text) {
  out += "<!--";
  if (text.empty() || !is_xml_space(text.front())) out += ' ';
  out += text;
  if (text.empty() || !is_xml_space(text.back())) out += ' ';
  out += "-->";
}

template <typename Out>
void write_pi(Out& out, const ProcessingInstruction& pi) {
  out += "<?";
  out += pi.target;
  if (pi.data && !pi.data->empty()) {
    out += ' ';
    out += *pi.data;
  }
  out += "?>";
}

// Lines stop getting deeper here, as libxml2's own indenting writer does:
// the written form then grows with the file rather than with the square of
// its depth, and a deep file still reads back as it was.
constexpr size_t kDeepestIndentedLevel = 30;

// The declarations in force, by prefix (the default namespace under the
// empty one): each prefix's bindings innermost last, so an element's
// declarations cost only themselves, however deep it stands.
class Scope {
 public:
  Scope() { bindings_["xml"].push_back("http://www.w3.org/XML/1998/namespace"); }

  const std::string* find(const std::string& prefix) const {
    const auto found = bindings_.find(prefix);
    return found == bindings_.end() || found->second.empty() ? nullptr : &found->second.back();
  }
  void bind(const std::string& prefix, const std::string& uri) { bindings_[prefix].push_back(uri); }
  void unbind(const std::string& prefix) { bindings_[prefix].pop_back(); }

 private:
  std::map<std::string, std::vector<std::string>> bindings_;
};

bool is_inline(const Node& node) {
  return std::holds_alternative<Text>(node) || std::holds_alternative<CData>(node);
}

// Walks the tree with a stack of its own rather than one call per level, so
// a file of any depth is written.
template <typename Out>
class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  void document(const Element& root) {
    open(root, 0);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const std::vector<Node>& children = top.element->children;
      if (top.next == children.size()) {
        close(top);
        stack_.pop_back();
        continue;
      }
      const Node& child = children[top.next];
      const bool follows_inline = top.next > 0 && is_inline(children[top.next - 1]);
      ++top.next;
      const int depth = top.depth + 1;
      if (!is_inline(child) && !follows_inline) new_line(depth);
      if (const auto* e = std::get_if<Element>(&child)) {
        open(*e, depth);  // may push: `top` is not used after this
      } else {
        leaf(child);
      }
    }
  }

 private:
  struct Frame {
    const Element* element;
    size_t next;  // the child to write next
    int depth;
    std::vector<std::string> bound;  // the prefixes it binds, undone at its end
  };

  static std::string qualified(const Element& e) {
    return e.prefix().empty() ? e.name : e.prefix() + ":" + e.name;
  }

  // The element's own declarations less those already in force, by prefix
  // with the default namespace first; a prefix declared twice on one
  // element keeps its last binding.
  std::vector<NamespaceDeclaration> introduced(const Element& e) const {
    if (e.namespaces().empty()) return {};
    std::map<std::string, std::string> own;
    for (const NamespaceDeclaration& ns : e.namespaces()) own[ns.prefix] = ns.uri;
    std::vector<NamespaceDeclaration> result;
    for (const auto& [prefix, uri] : own) {
      const std::string* in_force = scope_.find(prefix);
      if (in_force != nullptr ? *in_force == uri : prefix.empty() && uri.empty()) continue;
      result.push_back({prefix, uri});
    }
    return result;
  }

  // The start tag, or the whole element when it has no children; an
  // element with children is left open on the stack.
  void open(const Element& e, int depth) {
    out_ += '<';
    out_ += qualified(e);
    std::vector<std::string> bound;
    for (NamespaceDeclaration& ns : introduced(e)) {
      out_ += ns.prefix.empty() ? " xmlns" : " xmlns:" + ns.prefix;
      out_ += "=\"";
      escape_attribute(out_, ns.uri);
      out_ += '"';
      if (e.children.empty()) continue;
      scope_.bind(ns.prefix, ns.uri);
      bound.push_back(std::move(ns.prefix));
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
    stack_.push_back({&e, 0, depth, std::move(bound)});
  }

  void close(const Frame& frame) {
    if (!is_inline(frame.element->children.back())) new_line(frame.depth);
    out_ += "</";
    out_ += qualified(*frame.element);
    out_ += '>';
    for (const std::string& prefix : frame.bound) scope_.unbind(prefix);
  }

  void new_line(int depth) {
    out_ += '\n';
    out_.append(std::min(static_cast<size_t>(depth), kDeepestIndentedLevel) * 2, ' ');
  }

  void leaf(const Node& n) {
    if (const auto* text = std::get_if<Text>(&n)) {
      escape_text(out_, text->text);
    } else if (const auto* cdata = std::get_if<CData>(&n)) {
      write_cdata(out_, cdata->text);
    } else if (const auto* comment = std::get_if<Comment>(&n)) {
      write_comment(out_, comment->text);
    } else if (const auto* pi = std::get_if<ProcessingInstruction>(&n)) {
      write_pi(out_, *pi);
    }
  }

  Out& out_;
  std::vector<Frame> stack_;
  Scope scope_;
};

}  // namespace

std::optional<std::string> write_document(const Element& root) {
  const std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Measure measure;
  Writer<Measure>(measure).document(root);
  std::string out;
  out.reserve(declaration.size() + measure.size);
  out += declaration;
  Writer<std::string>(out).document(root);
  if (!is_xml_text(out)) return std::nullopt;
  return out;
}

}  // namespace drovane::xml
