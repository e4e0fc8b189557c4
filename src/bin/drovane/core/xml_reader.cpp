#include "xml_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace drovane::xml {
namespace {

// A hostile document can nest entity references so that their expansion
// grows exponentially; libxml2 leaves the references unexpanded for us, so
// the expansion is bounded here. The depth bound keeps every recursive walk
// over the tree (here, in the writer, in the destructor) well inside the
// stack.
constexpr size_t kExpansionBudget = 16 * 1024 * 1024;
constexpr size_t kNodeCost = 64;
constexpr int kMaxDepth = 512;

struct ReadFailure {
  std::string reason;
};

const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool only_white_space(const std::string& text) {
  for (char c : text) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// Keeps the first error libxml2 reports (warnings do not count) for the
// length of one parse.
class ErrorCapture {
 public:
  ErrorCapture() { xmlSetStructuredErrorFunc(this, &ErrorCapture::on_error); }
  ~ErrorCapture() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  static void on_error(void* self, xmlErrorPtr error) {
    static_cast<ErrorCapture*>(self)->record(error);
  }

  void record(const xmlError* error) {
    if (error == nullptr || failed_) return;
    // An unresolved prefix is only a warning to libxml2 in places (inside
    // entity content, on attributes) where it silently drops or invents the
    // binding; the tree would not say what the file says.
    const bool unresolved_prefix = error->domain == XML_FROM_NAMESPACE && error->code == XML_NS_ERR_UNDEFINED_NAMESPACE;
    if (error->level < XML_ERR_ERROR && !unresolved_prefix) return;
    failed_ = true;
    std::string text = error->message != nullptr ? error->message : "malformed document";
    // One log record is one line.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (error->line > 0) {
      text = std::to_string(error->line) + ":" + std::to_string(error->int2) + " " + text;
    }
    message_ = std::move(text);
  }

  bool failed_ = false;
  std::string message_;
};

void drop_white_space(std::vector<Node>& children) {
  std::erase_if(children, [](const Node& child) {
    const auto* text = std::get_if<Text>(&child);
    return text != nullptr && only_white_space(text->text);
  });
  join_adjacent_character_data(children);
}

class TreeBuilder {
 public:
  Element element(const xmlNode* node, int depth) {
    if (depth > kMaxDepth) throw ReadFailure{"elements nested too deeply"};
    spend(kNodeCost);
    Element out;
    out.name = str(node->name);
    if (node->ns != nullptr) {
      if (node->ns->prefix != nullptr) out.prefix = str(node->ns->prefix);
      out.namespace_uri = namespace_name(node->ns->href);
    }
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      const std::string prefix = ns->prefix != nullptr ? str(ns->prefix) : "";
      // libxml2 invents a binding without a name for a namespace it cannot
      // resolve inside entity content.
      if (ns->href == nullptr) throw ReadFailure{"namespace of an element inside an entity is not known"};
      std::string uri = namespace_name(ns->href);
      if (!prefix.empty() && uri.empty()) throw ReadFailure{"namespace prefix '" + prefix + "' is not declared"};
      out.namespaces.push_back({prefix, std::move(uri)});
    }
    const size_t outer_scope = scope_.size();
    scope_.insert(scope_.end(), out.namespaces.begin(), out.namespaces.end());
    if (!out.prefix.empty()) declared(out.prefix);
    std::vector<std::pair<std::string, std::string>> expanded_names;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      std::string name = str(attr->name);
      if (attr->ns != nullptr && attr->ns->prefix != nullptr) {
        const std::string prefix = str(attr->ns->prefix);
        expanded_names.emplace_back(declared(prefix), name);
        name = prefix + ":" + name;
      }
      std::string value;
      attribute_value(attr->children, value, 0);
      out.attributes.push_back({std::move(name), std::move(value)});
    }
    std::sort(expanded_names.begin(), expanded_names.end());
    if (const auto twice = std::adjacent_find(expanded_names.begin(), expanded_names.end());
        twice != expanded_names.end()) {
      throw ReadFailure{"attribute '" + twice->second + "' given twice on element '" + out.name + "'"};
    }
    children(node->children, out.children, depth, 0);
    scope_.resize(outer_scope);
    drop_white_space(out.children);
    return out;
  }

 private:
  void spend(size_t amount) {
    if (amount > kExpansionBudget - spent_) throw ReadFailure{"entity expansion exceeds the limit"};
    spent_ += amount;
  }

  // The replacement content of an entity reference left in the tree. Only
  // internal entities have one; an external or undeclared one is never
  // fetched, so the document cannot be read.
  static const xmlNode* entity_content(const xmlNode* reference, int nesting) {
    if (nesting > kMaxDepth) throw ReadFailure{"entity references nested too deeply"};
    const auto* entity = reinterpret_cast<const xmlEntity*>(reference->children);
    const std::string name = str(reference->name);
    if (entity == nullptr || entity->type != XML_ENTITY_DECL) {
      throw ReadFailure{"entity '" + name + "' is not defined"};
    }
    if (entity->etype != XML_INTERNAL_GENERAL_ENTITY &&
        entity->etype != XML_INTERNAL_PREDEFINED_ENTITY) {
      throw ReadFailure{"external entity '" + name + "' is not read"};
    }
    if (entity->children == nullptr && entity->content != nullptr && entity->content[0] != 0) {
      throw ReadFailure{"entity '" + name + "' cannot be expanded"};
    }
    if (entity->content != nullptr && has_prefixed_markup(str(entity->content))) {
      throw ReadFailure{"entity '" + name + "' holds prefixed names"};
    }
    return entity->children;
  }

  // libxml2 builds entity content outside the namespaces in force where it
  // is referenced and drops a prefix it cannot resolve there without a
  // word, so the tree could not say what the file says. The content was
  // checked to be well-formed; this only looks for a colon in the names of
  // its start tags.
  static bool has_prefixed_markup(std::string_view content) {
    const auto skip_past = [&](size_t from, std::string_view end) {
      const size_t at = content.find(end, from);
      return at == std::string_view::npos ? content.size() : at + end.size();
    };
    for (size_t pos = content.find('<'); pos != std::string_view::npos; pos = content.find('<', pos)) {
      const std::string_view rest = content.substr(pos);
      if (rest.starts_with("<!--")) {
        pos = skip_past(pos, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        pos = skip_past(pos, "]]>");
      } else if (rest.starts_with("<?")) {
        pos = skip_past(pos, "?>");
      } else if (rest.starts_with("</")) {
        pos = skip_past(pos, ">");
      } else {
        for (++pos; pos < content.size() && content[pos] != '>'; ++pos) {
          const char c = content[pos];
          if (c == ':') return true;
          if (c == '"' || c == '\'') pos = skip_past(pos + 1, std::string_view(&c, 1)) - 1;
        }
      }
    }
    return false;
  }

  // libxml2 keeps a namespace declaration's value as it reads it when it
  // does not substitute entities: every "&" stands as "&#38;", and a
  // reference to a declared entity stays as written.
  static std::string namespace_name(const xmlChar* href) {
    if (href == nullptr) return "";
    std::string_view raw = str(href);
    std::string name;
    for (size_t amp; (amp = raw.find('&')) != std::string_view::npos;) {
      name += raw.substr(0, amp);
      raw.remove_prefix(amp);
      if (!raw.starts_with("&#38;")) throw ReadFailure{"entity reference in a namespace name"};
      name += '&';
      raw.remove_prefix(5);
    }
    name += raw;
    return name;
  }

  void attribute_value(const xmlNode* node, std::string& value, int nesting) {
    for (; node != nullptr; node = node->next) {
      if (node->type == XML_TEXT_NODE && node->content != nullptr) {
        const std::string_view text = str(node->content);
        spend(text.size());
        value += text;
      } else if (node->type == XML_ENTITY_REF_NODE) {
        attribute_value(entity_content(node, nesting), value, nesting + 1);
      }
    }
  }

  void children(const xmlNode* node, std::vector<Node>& out, int depth, int nesting) {
    for (; node != nullptr; node = node->next) {
      switch (node->type) {
        case XML_ELEMENT_NODE:
          out.emplace_back(element(node, depth + 1));
          break;
        case XML_TEXT_NODE:
          append_text(out, node->content);
          break;
        case XML_CDATA_SECTION_NODE:
          spend(kNodeCost + length(node->content));
          out.emplace_back(CData{node->content != nullptr ? str(node->content) : ""});
          break;
        case XML_COMMENT_NODE:
          spend(kNodeCost + length(node->content));
          out.emplace_back(Comment{node->content != nullptr ? str(node->content) : ""});
          break;
        case XML_PI_NODE: {
          spend(kNodeCost + length(node->content));
          ProcessingInstruction pi{str(node->name), std::nullopt};
          if (node->content != nullptr && node->content[0] != 0) pi.data = str(node->content);
          out.emplace_back(std::move(pi));
          break;
        }
        case XML_ENTITY_REF_NODE:
          children(entity_content(node, nesting), out, depth, nesting + 1);
          break;
        default:
          break;
      }
    }
  }

  static size_t length(const xmlChar* s) { return s != nullptr ? std::string_view(str(s)).size() : 0; }

  void append_text(std::vector<Node>& out, const xmlChar* content) {
    if (content == nullptr || content[0] == 0) return;
    const std::string_view text = str(content);
    spend(text.size());
    if (!out.empty()) {
      if (auto* last = std::get_if<Text>(&out.back())) {
        last->text += text;
        return;
      }
    }
    spend(kNodeCost);
    out.emplace_back(Text{std::string(text)});
  }

  // The namespace a prefix stands for where the element is written. libxml2
  // checks entity content only where the entity is first referenced, so a
  // later reference can sit where its prefixes mean nothing or something
  // else; such a tree could not be read back once written.
  const std::string& declared(const std::string& prefix) const {
    static const std::string xml_namespace = "http://www.w3.org/XML/1998/namespace";
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->prefix == prefix) {
        if (it->uri.empty()) break;
        return it->uri;
      }
    }
    if (prefix == "xml") return xml_namespace;
    throw ReadFailure{"namespace prefix '" + prefix + "' is not declared"};
  }

  std::vector<NamespaceDeclaration> scope_;  // declarations in force, innermost last
  size_t spent_ = 0;
};

struct ContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

}  // namespace

ReadResult read_document(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return {std::nullopt, "document too large"};
  xmlInitParser();
  std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
  if (!context) return {std::nullopt, "out of memory"};

  // No NOENT and no DTDLOAD: entity references stay in the tree and are
  // expanded above from internal declarations only; NONET keeps the parser
  // off the network. The text is UTF-8 whatever its declaration says.
  const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  ErrorCapture errors;
  std::unique_ptr<xmlDoc, DocumentDeleter> document(xmlCtxtReadMemory(
      context.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));

  const bool well_formed = document && context->wellFormed && context->nsWellFormed && !errors.failed();
  if (!well_formed) {
    return {std::nullopt, errors.failed() ? errors.message() : "the document is not well-formed"};
  }
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr) return {std::nullopt, "no root element"};
  try {
    return {TreeBuilder().element(root, 0), ""};
  } catch (const ReadFailure& failure) {
    return {std::nullopt, failure.reason};
  }
}

}  // namespace drovane::xml
