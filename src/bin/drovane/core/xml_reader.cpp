#include "xml_reader.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>

namespace drovane::xml {
namespace {

// Only what entity references add to a document is bounded: a hostile
// document can nest them so that their expansion grows exponentially, or
// refer to one large entity many times. Every lookup libxml2 makes is
// charged with the full expansion of the entity (see ExpansionBudget), and
// the tree built from entity content is charged again, each node at a
// nominal cost besides its text. A document's own text, nodes and depth are
// not limited: a file is read whole, however large and deep (the tree is
// walked without recursion).
constexpr size_t kExpansionBudget = 32 * 1024 * 1024;
constexpr size_t kNodeCost = 64;
// Entity references nest at most this deep, in content and in attribute
// values alike: libxml2 parses an entity's content at most 512 deep (it
// counts two levels for each), and would call a deeper chain a loop.
constexpr size_t kMaxEntityNesting = 512;

struct ReadFailure {
  std::string reason;
};

const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// What is wrong with a document that ends before it is complete. libxml2's
// push parser, told that no more text will come, says "Extra content at the
// end of the document" whatever it was still waiting for, and "Document is
// empty" for text that does not begin with a tag; the state it stopped in
// names the fault.
std::optional<std::string> unfinished(const xmlParserCtxt* context, const xmlError& error) {
  if (error.domain != XML_FROM_PARSER) return std::nullopt;
  if (error.code == XML_ERR_DOCUMENT_EMPTY && context->instate == XML_PARSER_START_TAG) {
    return "Start tag expected, '<' not found";
  }
  if (error.code != XML_ERR_DOCUMENT_END) return std::nullopt;
  switch (context->instate) {
    case XML_PARSER_START:
    case XML_PARSER_MISC:
    case XML_PARSER_PROLOG:
    case XML_PARSER_START_TAG: {
      if (context->nameNr > 0) break;
      const xmlParserInput* input = context->input;
      const bool nothing_left = input == nullptr || input->cur == nullptr ||
                                only_white_space(std::string_view(str(input->cur), static_cast<size_t>(input->end - input->cur)));
      if (nothing_left) return "Document is empty";
      return "Start tag expected, '<' not found";
    }
    case XML_PARSER_CDATA_SECTION:
      return "CData section not finished";
    case XML_PARSER_DTD:
      return "DOCTYPE improperly terminated";
    case XML_PARSER_CONTENT:
    case XML_PARSER_END_TAG:
      break;
    default:
      return std::nullopt;
  }
  if (context->name == nullptr) return std::nullopt;
  return "Premature end of data in tag " + std::string(str(context->name));
}

// Keeps the first error libxml2 reports (warnings do not count) for the
// length of one parse.
class ErrorCapture {
 public:
  explicit ErrorCapture(const xmlParserCtxt* document) : document_(document) {
    xmlSetStructuredErrorFunc(this, &ErrorCapture::on_error);
  }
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
    std::optional<std::string> named;
    if (error->ctxt == document_) named = unfinished(document_, *error);
    std::string text = named ? *named : error->message != nullptr ? error->message : "malformed document";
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

  const xmlParserCtxt* document_;
  bool failed_ = false;
  std::string message_;
};

bool is_white_space_text(const Node& node) {
  const auto* text = std::get_if<Text>(&node);
  return text != nullptr && only_white_space(text->text);
}

void drop_white_space(std::vector<Node>& children) {
  if (std::any_of(children.begin(), children.end(), is_white_space_text)) {
    std::erase_if(children, is_white_space_text);
  }
  join_adjacent_character_data(children);
}

// White space between elements, as indentation is, that no other text will
// join: it would only be dropped once the element is complete.
bool is_lone_white_space(const xmlNode* node, const std::vector<Node>& out, bool in_entity) {
  if (in_entity || node->content == nullptr || !only_white_space(str(node->content))) return false;
  if (!out.empty() && std::holds_alternative<Text>(out.back())) return false;
  const xmlNode* next = node->next;
  return next == nullptr || (next->type != XML_TEXT_NODE && next->type != XML_ENTITY_REF_NODE);
}

// What entity references may add to the document, shared by libxml2's
// lookups and the tree builder.
class ExpansionBudget {
 public:
  // Charges one use of the entity with everything it expands to. False once
  // the budget is spent; the reason is then in failure().
  bool charge_use(const xmlEntity* entity) {
    if (!failure_.empty()) return false;
    const size_t size = expanded_size(entity, 0);
    if (failure_.empty()) spend(size);
    return failure_.empty();
  }

  bool spend(size_t amount) {
    if (!failure_.empty()) return false;
    if (amount > kExpansionBudget - spent_) {
      failure_ = "entity expansion exceeds the limit";
      return false;
    }
    spent_ += amount;
    return true;
  }

  const std::string& failure() const { return failure_; }

 private:
  static constexpr size_t kUnbounded = SIZE_MAX;

  static size_t add(size_t a, size_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

  // The length of the entity's text once every reference in it is
  // replaced, over-counting character references. Known sizes are kept, so
  // nested entities cost their declarations' length once; a size that
  // rests on an entity not declared (yet) is not kept, and the scans it
  // takes are charged instead, so they cannot grow without bound either.
  size_t expanded_size(const xmlEntity* entity, size_t nesting) {
    if (entity == nullptr || entity->content == nullptr) return 0;
    if (entity->etype != XML_INTERNAL_GENERAL_ENTITY) return length(entity->content);
    // A known size still counts the depth it was measured at.
    const auto known = sizes_.find(entity);
    if (nesting + (known != sizes_.end() ? known->second.depth : 1) > kMaxEntityNesting) {
      failure_ = "entity references nested too deeply";
      return kUnbounded;
    }
    if (known != sizes_.end()) return known->second.size;
    if (std::find(open_.begin(), open_.end(), entity) != open_.end()) {
      failure_ = "entity '" + std::string(str(entity->name)) + "' refers to itself";
      return kUnbounded;
    }
    const std::string_view content = str(entity->content);
    if (!spend(content.size())) return kUnbounded;
    open_.push_back(entity);
    size_t total = content.size();
    size_t depth = 1;  // this entity and the longest chain of references in it
    bool settled = true;
    for (size_t amp = content.find('&'); amp != std::string_view::npos && failure_.empty();
         amp = content.find('&', amp + 1)) {
      const size_t semicolon = content.find(';', amp);
      if (semicolon == std::string_view::npos || content[amp + 1] == '#') continue;
      const std::string name(content.substr(amp + 1, semicolon - amp - 1));
      const xmlEntity* used = xmlGetDocEntity(entity->doc, reinterpret_cast<const xmlChar*>(name.c_str()));
      if (used == nullptr) {
        settled = false;
        continue;
      }
      total = add(total, expanded_size(used, nesting + 1));
      if (const auto inner = sizes_.find(used); inner != sizes_.end()) depth = std::max(depth, inner->second.depth + 1);
    }
    open_.pop_back();
    if (settled && failure_.empty()) sizes_.emplace(entity, Measured{total, depth});
    return total;
  }

  static size_t length(const xmlChar* s) { return s != nullptr ? std::string_view(str(s)).size() : 0; }

  struct Measured {
    size_t size;
    size_t depth;
  };

  std::map<const xmlEntity*, Measured> sizes_;
  std::vector<const xmlEntity*> open_;  // being measured, outermost first
  size_t spent_ = 0;
  std::string failure_;
};

// libxml2 expands entities itself in places (attribute values, the first use
// of an entity) and, with the limits that would refuse large documents
// lifted, no longer bounds that on its own; every entity it uses passes
// through this lookup, which stops the parse once the budget is spent.
thread_local ExpansionBudget* t_budget = nullptr;

xmlEntityPtr charged_entity_lookup(void* context, const xmlChar* name) {
  const xmlEntityPtr entity = xmlSAX2GetEntity(context, name);
  if (entity != nullptr && t_budget != nullptr && !t_budget->charge_use(entity)) {
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
  }
  return entity;
}

class BudgetInForce {
 public:
  explicit BudgetInForce(ExpansionBudget& budget) { t_budget = &budget; }
  ~BudgetInForce() { t_budget = nullptr; }
  BudgetInForce(const BudgetInForce&) = delete;
  BudgetInForce& operator=(const BudgetInForce&) = delete;
};

// Builds the tree while libxml2 parses: each element of the document is
// taken over, and its libxml2 nodes freed, as soon as it ends, so the two
// trees are never held whole at once. Whatever lies in between (entity
// content included) is walked with a stack of its own instead of one call
// per level, so a document of any depth is read.
class TreeBuilder {
 public:
  explicit TreeBuilder(ExpansionBudget& budget) : budget_(budget) {}

  // libxml2 has just made the element's node, with its declarations and
  // attributes, and made it the current one.
  void start(xmlParserCtxt* context) {
    if (!failure_.empty()) return;
    guarded(context, [&] {
      const xmlNode* node = context->node;
      if (node == nullptr || (!open_.empty() && open_.back().node == node)) throw std::bad_alloc();
      open_.push_back({node, Element{}, 0});
      open_.back().outer_scope = begin(node, open_.back().element);
    });
  }

  // The current element ends: its content is taken and freed, and the
  // element moves into its parent. Returns the node once it has left the
  // document, to be freed when libxml2 is done with it.
  xmlNode* end(xmlParserCtxt* context) {
    if (!failure_.empty() || open_.empty() || open_.back().node != context->node) return nullptr;
    xmlNode* node = context->node;
    xmlNode* unlinked = nullptr;
    guarded(context, [&] {
      OpenElement& closing = open_.back();
      take_children(node, closing.element);
      scope_.resize(closing.outer_scope);
      drop_white_space(closing.element.children);
      // Grown one child at a time; most elements of a root file are done
      // with a few.
      closing.element.children.shrink_to_fit();
      if (open_.size() == 1) {
        root_ = std::move(closing.element);
        open_.pop_back();
        return;
      }
      Element done = std::move(closing.element);
      open_.pop_back();
      xmlNode* parent = node->parent;
      xmlUnlinkNode(node);
      unlinked = node;
      // What came before it in its parent is complete too.
      take_children(parent, open_.back().element);
      open_.back().element.children.emplace_back(std::move(done));
    });
    return unlinked;
  }

  const std::string& failure() const { return failure_; }
  std::optional<Element>& root() { return root_; }

 private:
  // A list of sibling nodes being turned into children of `parent`: what an
  // element of the document holds so far, an element's children inside
  // entity content, or the content of an entity referenced there.
  enum class List { taken, element, entity };
  struct Frame {
    const xmlNode* next;
    Element* parent;
    List list;
    const xmlEntity* entity;  // the entity whose content this is
    size_t outer_scope;       // the namespace scope to go back to after an element
  };

  // An element of the document that has started and not yet ended.
  struct OpenElement {
    const xmlNode* node;
    Element element;
    size_t outer_scope;
  };

  // Runs a step of the build inside a libxml2 callback, which no exception
  // may cross: a failure stops the parse.
  template <typename Step>
  void guarded(xmlParserCtxt* context, Step step) {
    try {
      step();
    } catch (const ReadFailure& failure) {
      failure_ = failure.reason;
    } catch (const std::bad_alloc&) {
      failure_ = "out of memory";
    }
    if (!failure_.empty()) xmlStopParser(context);
  }

  // Takes the node's children, all complete, into `into` and frees them.
  void take_children(xmlNode* node, Element& into) {
    if (node->children == nullptr) return;
    stack_.push_back({node->children, &into, List::taken, nullptr, 0});
    while (!stack_.empty()) step();
    xmlFreeNodeList(node->children);
    node->children = nullptr;
    node->last = nullptr;
  }

  void step() {
    Frame& top = stack_.back();
    const xmlNode* node = top.next;
    if (node == nullptr) {
      finish(top);
      stack_.pop_back();
      return;
    }
    top.next = node->next;
    // `top` may move once something is pushed; the parent does not.
    std::vector<Node>& out = top.parent->children;
    switch (node->type) {
      case XML_ELEMENT_NODE:
        out.emplace_back(Element{});
        open(node, std::get<Element>(out.back()));
        break;
      case XML_TEXT_NODE:
        if (!is_lone_white_space(node, out, top.list == List::entity)) append_text(out, node->content);
        break;
      case XML_CDATA_SECTION_NODE:
        charge(kNodeCost + length(node->content));
        out.emplace_back(CData{node->content != nullptr ? str(node->content) : ""});
        break;
      case XML_COMMENT_NODE:
        charge(kNodeCost + length(node->content));
        out.emplace_back(Comment{node->content != nullptr ? str(node->content) : ""});
        break;
      case XML_PI_NODE: {
        charge(kNodeCost + length(node->content));
        ProcessingInstruction pi{str(node->name), std::nullopt};
        if (node->content != nullptr && node->content[0] != 0) pi.data = str(node->content);
        out.emplace_back(std::move(pi));
        break;
      }
      case XML_ENTITY_REF_NODE: {
        const xmlEntity* entity = enter(node);
        stack_.push_back({entity->children, stack_.back().parent, List::entity, entity, 0});
        break;
      }
      default:
        break;
    }
  }

  // An element inside entity content, complete with its children.
  void open(const xmlNode* node, Element& out) {
    const size_t outer_scope = begin(node, out);
    size_t count = 0;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) ++count;
    out.children.reserve(count);
    stack_.push_back({node->children, &out, List::element, nullptr, outer_scope});
  }

  // The element's names, declarations and attributes; its declarations are
  // in force from here on. Returns the scope to go back to at its end.
  size_t begin(const xmlNode* node, Element& out) {
    charge(kNodeCost);
    out.name = str(node->name);
    if (node->ns != nullptr) {
      NamespaceNames& names = out.namespace_names();
      if (node->ns->prefix != nullptr) names.prefix = str(node->ns->prefix);
      names.namespace_uri = namespace_name(node->ns->href);
    }
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      const std::string prefix = ns->prefix != nullptr ? str(ns->prefix) : "";
      // libxml2 invents a binding without a name for a namespace it cannot
      // resolve inside entity content.
      if (ns->href == nullptr) throw ReadFailure{"namespace of an element inside an entity is not known"};
      std::string uri = namespace_name(ns->href);
      if (!prefix.empty() && uri.empty()) throw ReadFailure{"namespace prefix '" + prefix + "' is not declared"};
      out.namespace_names().namespaces.push_back({prefix, std::move(uri)});
    }
    const size_t outer_scope = scope_.size();
    scope_.insert(scope_.end(), out.namespaces().begin(), out.namespaces().end());
    if (!out.prefix().empty()) declared(out.prefix());
    std::vector<std::pair<std::string, std::string>> expanded_names;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      std::string name = str(attr->name);
      if (attr->ns != nullptr && attr->ns->prefix != nullptr) {
        const std::string prefix = str(attr->ns->prefix);
        expanded_names.emplace_back(declared(prefix), name);
        name = prefix + ":" + name;
      }
      out.attributes.push_back({std::move(name), attribute_value(attr->children)});
    }
    std::sort(expanded_names.begin(), expanded_names.end());
    if (const auto twice = std::adjacent_find(expanded_names.begin(), expanded_names.end());
        twice != expanded_names.end()) {
      throw ReadFailure{"attribute '" + twice->second + "' given twice on element '" + out.name + "'"};
    }
    return outer_scope;
  }

  void finish(const Frame& frame) {
    switch (frame.list) {
      case List::entity:
        entities_.pop_back();
        return;
      case List::element:
        scope_.resize(frame.outer_scope);
        drop_white_space(frame.parent->children);
        return;
      case List::taken:
        return;
    }
  }

  // Only what entities add is charged.
  void charge(size_t amount) {
    if (!entities_.empty() && !budget_.spend(amount)) throw ReadFailure{budget_.failure()};
  }

  // The entity a reference left in the tree stands for, now being expanded.
  const xmlEntity* enter(const xmlNode* reference) {
    const xmlEntity* entity = entity_content(reference);
    if (entities_.size() >= kMaxEntityNesting) throw ReadFailure{"entity references nested too deeply"};
    if (std::find(entities_.begin(), entities_.end(), entity) != entities_.end()) {
      throw ReadFailure{"entity '" + std::string(str(entity->name)) + "' refers to itself"};
    }
    entities_.push_back(entity);
    return entity;
  }

  // Only internal entities have replacement content; an external or
  // undeclared one is never fetched, so the document cannot be read.
  static const xmlEntity* entity_content(const xmlNode* reference) {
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
    return entity;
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

  // An attribute's value with its entity references expanded; entity
  // content is walked with a stack of its own as well.
  std::string attribute_value(const xmlNode* node) {
    std::string value;
    std::vector<const xmlNode*> pending{node};
    while (!pending.empty()) {
      const xmlNode* current = pending.back();
      if (current == nullptr) {
        pending.pop_back();
        if (!pending.empty()) entities_.pop_back();
        continue;
      }
      pending.back() = current->next;
      if (current->type == XML_TEXT_NODE && current->content != nullptr) {
        const std::string_view text = str(current->content);
        charge(text.size());
        value += text;
      } else if (current->type == XML_ENTITY_REF_NODE) {
        pending.push_back(enter(current)->children);
      }
    }
    return value;
  }

  static size_t length(const xmlChar* s) { return s != nullptr ? std::string_view(str(s)).size() : 0; }

  void append_text(std::vector<Node>& out, const xmlChar* content) {
    if (content == nullptr || content[0] == 0) return;
    const std::string_view text = str(content);
    charge(text.size());
    if (!out.empty()) {
      if (auto* last = std::get_if<Text>(&out.back())) {
        last->text += text;
        return;
      }
    }
    charge(kNodeCost);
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

  ExpansionBudget& budget_;
  std::vector<OpenElement> open_;  // outermost first
  std::optional<Element> root_;    // once the root element has ended
  std::string failure_;
  std::vector<Frame> stack_;
  std::vector<const xmlEntity*> entities_;   // being expanded, outermost first
  std::vector<NamespaceDeclaration> scope_;  // declarations in force, innermost last
};

// The builder of the parse under way on this thread, and its context:
// libxml2 parses entity content with contexts of its own, whose elements
// stay libxml2's, to be walked where the entity is referenced.
thread_local TreeBuilder* t_builder = nullptr;
thread_local xmlParserCtxt* t_document_context = nullptr;

void element_started(void* context, const xmlChar* local_name, const xmlChar* prefix, const xmlChar* uri,
                     int namespace_count, const xmlChar** namespaces, int attribute_count, int defaulted_count,
                     const xmlChar** attributes) {
  xmlSAX2StartElementNs(context, local_name, prefix, uri, namespace_count, namespaces, attribute_count,
                        defaulted_count, attributes);
  if (t_builder != nullptr && context == t_document_context) t_builder->start(t_document_context);
}

void element_ended(void* context, const xmlChar* local_name, const xmlChar* prefix, const xmlChar* uri) {
  xmlNode* done = nullptr;
  if (t_builder != nullptr && context == t_document_context) done = t_builder->end(t_document_context);
  xmlSAX2EndElementNs(context, local_name, prefix, uri);
  if (done != nullptr) xmlFreeNode(done);
}

class BuilderInForce {
 public:
  BuilderInForce(TreeBuilder& builder, xmlParserCtxt* context) {
    t_builder = &builder;
    t_document_context = context;
  }
  ~BuilderInForce() {
    t_builder = nullptr;
    t_document_context = nullptr;
  }
  BuilderInForce(const BuilderInForce&) = delete;
  BuilderInForce& operator=(const BuilderInForce&) = delete;
};

struct ContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// Hands libxml2 the text a piece at a time: given the whole, it would
// first make a copy of it. libxml2 looks for the end of a comment, CDATA
// section or processing instruction afresh in all it holds each time a
// piece arrives, so the pieces grow with what has been handed over: a
// comment of any length is then looked through a bounded number of times,
// and libxml2 holds at most an eighth of the text besides.
std::unique_ptr<xmlDoc, DocumentDeleter> parse_in_pieces(xmlParserCtxt* context, std::string_view text,
                                                          int options) {
  constexpr size_t kSmallestPiece = 64 << 10;
  // The text is UTF-8, whatever its first bytes look like; a byte order
  // mark says no more than that, and libxml2 takes it for content once
  // told the encoding.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (xmlCtxtResetPush(context, nullptr, 0, nullptr, "UTF-8") != 0) return nullptr;
  xmlCtxtUseOptions(context, options);
  for (size_t at = 0, size; at < text.size() && !context->disableSAX; at += size) {
    size = std::min(std::max(kSmallestPiece, at / 8), text.size() - at);
    // libxml2 refuses "]]>" in text only when it sees the three characters
    // at once, so no chunk ends in a run of "]": it takes the run whole and
    // the character after it.
    while (at + size < text.size() && text[at + size - 1] == ']') ++size;
    if (xmlParseChunk(context, text.data() + at, static_cast<int>(size), 0) != 0) break;
  }
  xmlParseChunk(context, nullptr, 0, 1);
  std::unique_ptr<xmlDoc, DocumentDeleter> document(context->myDoc);
  context->myDoc = nullptr;
  return document;
}

}  // namespace

ReadResult read_document(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return {std::nullopt, "document too large"};
  xmlInitParser();
  std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
  if (!context) return {std::nullopt, "out of memory"};
  context->sax->getEntity = charged_entity_lookup;
  context->sax->startElementNs = element_started;
  context->sax->endElementNs = element_ended;

  // No NOENT and no DTDLOAD: entity references stay in the tree and are
  // expanded above from internal declarations only; NONET keeps the parser
  // off the network. HUGE lifts libxml2's limits on size and depth, which
  // refuse real files; what entities add is bounded by the budget instead.
  // The text is UTF-8 whatever its declaration says.
  const int options = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING;
  ExpansionBudget budget;
  TreeBuilder builder(budget);
  ErrorCapture errors(context.get());
  std::unique_ptr<xmlDoc, DocumentDeleter> document;
  {
    const BudgetInForce budget_in_force(budget);
    const BuilderInForce builder_in_force(builder, context.get());
    document = parse_in_pieces(context.get(), text, options);
  }
  if (!builder.failure().empty()) return {std::nullopt, builder.failure()};
  if (!budget.failure().empty()) return {std::nullopt, budget.failure()};
  const bool well_formed = document && context->wellFormed && context->nsWellFormed && !errors.failed();
  if (!well_formed) {
    return {std::nullopt, errors.failed() ? errors.message() : "the document is not well-formed"};
  }
  if (!builder.root()) return {std::nullopt, "no root element"};
  return {std::move(builder.root()), ""};
}

}  // namespace drovane::xml
