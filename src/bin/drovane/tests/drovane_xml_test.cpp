// The reader and writer of the root description file, below the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "root_entry.h"
#include "utf8.h"
#include "xml_reader.h"
#include "xml_writer.h"

namespace drovane {
namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Reads and rewrites in one step, turning a failed read into "READ FAILED: " plus the reason and a
// failed write into "WRITE FAILED", so one EXPECT_EQ against kDeclaration plus the expected body
// also shows which stage broke.
std::string rewrite(const std::string& text) {
  const xml::ReadResult read = xml::read_document(text);
  if (!read.root) return "READ FAILED: " + read.error;
  return xml::write_document(*read.root).value_or("WRITE FAILED");
}

TEST(XmlWriter, LayoutOfNodes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // As these cases show, an element, comment or processing instruction starts a new line indented
  // two blanks per level unless it directly follows text or CDATA. Text and CDATA never get a line
  // break before them, because that would change their content, and an end tag sits on its own
  // line only when the last child is not text or CDATA.
  const Case cases[] = {
      {"<r/>", "<r />"},
      {"<r>text</r>", "<r>text</r>"},
      {"<r><a/><b>x</b></r>", "<r>\n  <a />\n  <b>x</b>\n</r>"},
      {"<r><a><b><c/></b></a></r>", "<r>\n  <a>\n    <b>\n      <c />\n    </b>\n  </a>\n</r>"},
      {"<r>x<a/>y</r>", "<r>x<a />y</r>"},
      {"<r>x<a/><b/></r>", "<r>x<a />\n  <b />\n</r>"},
      {"<r><a/>x</r>", "<r>\n  <a />x</r>"},
      {"<r><![CDATA[c]]><a/></r>", "<r><![CDATA[c]]><a />\n</r>"},
      {"<r><!--x--><?p?></r>", "<r>\n  <!-- x -->\n  <?p?>\n</r>"},
      {"<r>t<!--x--><?p d?></r>", "<r>t<!-- x -->\n  <?p d?>\n</r>"},
      {"<r><!----></r>", "<r>\n  <!--  -->\n</r>"},
      {"<r><!--\tx--></r>", "<r>\n  <!--\tx -->\n</r>"},
      {"<r>&lt;&amp;&gt;\"'</r>", "<r>&lt;&amp;&gt;\"'</r>"},
      {"<r>a&#13;b</r>", "<r>a&#xD;b</r>"},
      {"<r a=\"x&#9;&#10;&#13;y\"/>", "<r a=\"x&#x9;&#xA;&#xD;y\" />"},
      {"<r a=\"x\ty\nz\"/>", "<r a=\"x y z\" />"},
      {"<r xml:lang=\"de\"/>", "<r xml:lang=\"de\" />"},
  };
  // The escaping cases show a carriage return in text written as &#xD;, and tab, newline and
  // carriage return references in attributes written as hex references. Literal tabs and newlines
  // in an attribute come back as blanks, and comment text gains a blank at each end unless it
  // already starts with white space.
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite(c.in), kDeclaration + c.out) << c.in;
  }
}

TEST(XmlWriter, NamespaceDeclarationsComeFirstInPrefixOrderAndAreNotRepeated) {
  // Declarations move ahead of ordinary attributes, sorted by prefix with the default namespace
  // first, and b:x's xmlns:b is dropped because it repeats the binding already in force with the
  // same URI.
  EXPECT_EQ(rewrite("<r z='1' xmlns:b='urn:b' xmlns='urn:d' xmlns:a='urn:a'><b:x xmlns:b='urn:b'/></r>"),
            kDeclaration + "<r xmlns=\"urn:d\" xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" z=\"1\">\n  <b:x />\n</r>");
  // A prefix bound anew, and the default namespace undone, are kept.
  EXPECT_EQ(rewrite("<r xmlns='urn:d' xmlns:b='urn:b'><b:x xmlns:b='urn:other'><y xmlns=''/></b:x></r>"),
            kDeclaration +
                "<r xmlns=\"urn:d\" xmlns:b=\"urn:b\">\n  <b:x xmlns:b=\"urn:other\">\n"
                "    <y xmlns=\"\" />\n  </b:x>\n</r>");
  // Undoing a default namespace when none is in force changes nothing, so the declaration is not
  // written.
  EXPECT_EQ(rewrite("<r><y xmlns=''/></r>"), kDeclaration + "<r>\n  <y />\n</r>");
}

TEST(XmlWriter, CDataHoldingItsOwnTerminatorIsSplit) {
  xml::Element root;
  root.name = "r";
  root.children.emplace_back(xml::CData{"a]]>b]]>"});
  // Built by hand because no reader yields this text: each "]]>" is cut after "]]", so the
  // sections hold "a]]", ">b]]" and ">" and none contains its own terminator.
  const std::string written = xml::write_document(root).value();
  EXPECT_EQ(written, kDeclaration + "<r><![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]></r>");
  EXPECT_EQ(rewrite(written), written);
}

TEST(XmlWriter, RefusesTextNoXmlFileCanCarry) {
  // The literal is split after "\x01" so the hex escape stops there instead of taking the
  // following b, and "a\0b" needs its length of 3 because a char pointer stops at the NUL.
  for (const std::string& bad : {std::string("a\x01" "b"), std::string("a\0b", 3), std::string("\xff"),
                                std::string("\xef\xbf\xbe")}) {
    xml::Element root = new_root_element();
    root.attributes.push_back({"v", bad});
    // Each bad string must make the write fail, both in an attribute value and as element text,
    // rather than yield a file no reader would take.
    EXPECT_FALSE(xml::write_document(root).has_value());
    xml::Element text_root = text_element("r", bad);
    EXPECT_FALSE(xml::write_document(text_root).has_value());
  }
}

TEST(XmlReader, KeepsOnlyTheRootElementAndMeaningfulText) {
  // The byte order mark, the declaration, comments and instructions outside the root, the DOCTYPE
  // and CRLF line ends all disappear, and the bytes are still read as UTF-8 despite the declared
  // encoding. White space between elements is dropped, so <a> </a> becomes <a />, while text with
  // other characters keeps its newlines.
  EXPECT_EQ(rewrite("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?>\n<!--a--><?p?><!DOCTYPE r>\r\n"
                    "<r>\r\n\t<a> </a>\r\n  <b>\n x \n</b></r><!--z--><?q?>\n"),
            kDeclaration + "<r>\n  <a />\n  <b>\n x \n</b>\n</r>");
  // Multi-byte UTF-8 is written back as bytes, not as character references.
  EXPECT_EQ(rewrite("<r>\xc3\xa9\xf0\x9f\x98\x80</r>"), kDeclaration + "<r>\xc3\xa9\xf0\x9f\x98\x80</r>");
}

TEST(XmlReader, ResolvesReferencesAndJoinsCharacterData) {
  const std::string doc =
      "<!DOCTYPE r [<!ENTITY e \"B\"><!ENTITY sp \" \"><!ENTITY mix \"1<i>2</i>&e;\">]>"
      "<r a='&e;&#x41;&amp;'>a&e;c&#x44;<x>&sp;</x><y>&sp;&e;</y><z>&mix;3</z></r>";
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;
  const xml::Element& r = *read.root;
  // Attribute values have entity and character references resolved, so &e;&#x41;&amp; gives BA&.
  EXPECT_EQ(r.attributes, (std::vector<xml::Attribute>{{"a", "BA&"}}));
  ASSERT_EQ(r.children.size(), 4u);
  // Literal text, an entity's text and a character reference end up in one Text node rather than
  // four.
  EXPECT_EQ(std::get<xml::Text>(r.children[0]).text, "aBcD");
  EXPECT_TRUE(std::get<xml::Element>(r.children[1]).children.empty());  // only white space
  // In y the blank from &sp; survives because the expansion also brings B, so the text is not
  // white space only.
  EXPECT_EQ(std::get<xml::Element>(r.children[2]).children,
            std::vector<xml::Node>{xml::Text{" B"}});
  const auto& z = std::get<xml::Element>(r.children[3]);
  ASSERT_EQ(z.children.size(), 3u);
  EXPECT_EQ(std::get<xml::Text>(z.children[0]).text, "1");
  EXPECT_EQ(std::get<xml::Element>(z.children[1]).name, "i");
  // Markup inside &mix; becomes real children of z, and the entity's trailing B joins the literal
  // 3 after the reference into one Text node.
  EXPECT_EQ(std::get<xml::Text>(z.children[2]).text, "B3");
}

TEST(XmlReader, KeepsNamesPrefixesAndNamespaces) {
  const xml::ReadResult read =
      xml::read_document("<p:r xmlns:p='urn:p' xmlns='urn:d' p:a='1' b='2'><c/></p:r>");
  ASSERT_TRUE(read.root) << read.error;
  // name holds only the local part, while prefix() and namespace_uri() give the prefix and the URI
  // it is bound to.
  EXPECT_EQ(read.root->name, "r");
  EXPECT_EQ(read.root->prefix(), "p");
  EXPECT_EQ(read.root->namespace_uri(), "urn:p");
  // namespaces() lists only the declarations made on this element, in document order, and they do
  // not appear among the attributes.
  EXPECT_EQ(read.root->namespaces(),
            (std::vector<xml::NamespaceDeclaration>{{"p", "urn:p"}, {"", "urn:d"}}));
  EXPECT_EQ(read.root->attributes, (std::vector<xml::Attribute>{{"p:a", "1"}, {"b", "2"}}));
  const auto& c = std::get<xml::Element>(read.root->children.at(0));
  // c inherits the default namespace from its parent but declares nothing itself.
  EXPECT_EQ(c.namespace_uri(), "urn:d");
  EXPECT_TRUE(c.namespaces().empty());
}

TEST(XmlReader, NamespaceNamesKeepTheirAmpersands) {
  const xml::ReadResult read = xml::read_document("<r xmlns:a='urn:x&amp;y'><a:b/></r>");
  ASSERT_TRUE(read.root) << read.error;
  EXPECT_EQ(read.root->namespaces(), (std::vector<xml::NamespaceDeclaration>{{"a", "urn:x&y"}}));
  EXPECT_EQ(std::get<xml::Element>(read.root->children.at(0)).namespace_uri(), "urn:x&y");
  // &#38; reads the same as &amp;, and the writer escapes the ampersand again, so both spellings
  // are written as &amp;.
  const std::string written = rewrite("<r xmlns:a='urn:x&#38;y'><a:b/></r>");
  EXPECT_EQ(written, kDeclaration + "<r xmlns:a=\"urn:x&amp;y\">\n  <a:b />\n</r>");
  EXPECT_EQ(rewrite(written), written);

  // A namespace declaration whose value comes through an entity reference is refused outright.
  EXPECT_FALSE(xml::read_document("<!DOCTYPE r [<!ENTITY u 'urn:u'>]><r xmlns:a='&u;'/>").root);
}

TEST(XmlReader, PrefixesInsideEntityContentAreRefused) {
  // libxml2 resolves no prefix inside entity content when it leaves the
  // references in place; such a tree would be written with prefixes bound
  // to nothing.
  for (const std::string& doc : std::vector<std::string>{
           "<!DOCTYPE r [<!ENTITY e '<p:x/>'>]><r xmlns:p='urn:p'>&e;</r>",
           "<!DOCTYPE r [<!ENTITY e '<p:x/>'>]><r><a xmlns:p='urn:p'>&e;</a><b>&e;</b></r>",
           "<!DOCTYPE r [<!ENTITY e '<x p:a=\"1\"/>'>]><r xmlns:p='urn:p'>&e;</r>",
           "<!DOCTYPE r [<!ENTITY e '<x a=\"1\"/>'>]><r xmlns='urn:d'>&e;</r>"}) {
    const xml::ReadResult read = xml::read_document(doc);
    // When such a document is read anyway, the failure message shows the written form, with its
    // prefixes bound to nothing.
    EXPECT_FALSE(read.root) << doc << "\n" << (read.root ? xml::write_document(*read.root).value_or("") : "");
  }
  // Colons that are not part of names are fine inside entity content: in attribute values,
  // comments, CDATA and text.
  EXPECT_EQ(rewrite("<!DOCTYPE r [<!ENTITY e '<x a=\"b:c\"><!--d:e--><![CDATA[f:g]]>h:i</x>'>]><r>&e;</r>"),
            kDeclaration + "<r>\n  <x a=\"b:c\">\n    <!-- d:e --><![CDATA[f:g]]>h:i</x>\n</r>");
}

TEST(XmlReader, NeverReadsExternalEntities) {
  char path[] = "/tmp/drovane-entity-XXXXXX";
  // mkstemp replaces the XXXXXX with a unique name, so the file holds only the known content
  // written next.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string secret = "SECRET-CONTENT";
  ASSERT_EQ(write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  close(fd);
  // The four ways of reaching the file are a general entity by path, the same by file URL, a
  // parameter entity and an external DTD subset.
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + std::string(path) + "\">]><r>&s;</r>",
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + std::string(path) + "\">]><r a='x'>&s;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + std::string(path) + "\">%p;]><r/>",
      "<!DOCTYPE r SYSTEM \"" + std::string(path) + "\"><r/>",
  };
  for (const std::string& doc : docs) {
    const xml::ReadResult read = xml::read_document(doc);
    // Either outcome is accepted, but the file's content must show up neither in the tree nor in
    // the error text.
    if (read.root) {
      const std::string written = xml::write_document(*read.root).value_or("");
      EXPECT_EQ(written.find(secret), std::string::npos) << doc;
    } else {
      EXPECT_EQ(read.error.find(secret), std::string::npos) << doc;
    }
  }
  // The plain general entity must be refused, not merely expanded to nothing.
  EXPECT_FALSE(xml::read_document(docs[0]).root);
  unlink(path);
}

TEST(XmlReader, RejectsWhatIsNotOneWellFormedDocument) {
  // Among these are an unbound prefix, a duplicate attribute, and two prefixes bound to the same
  // URI that give two attributes the same expanded name.
  for (const std::string& doc : std::vector<std::string>{"", "<?xml version='1.0'?>", "<r>", "<r/><r/>", "<r/>x", "<a:r/>",
                                "<r a='1' a='2'/>", "<r xmlns:a='u' xmlns:b='u' a:x='1' b:x='2'/>",
                                "<r>&undefined;</r>", "<r>&#0;</r>", "<r></s>"}) {
    const xml::ReadResult read = xml::read_document(doc);
    EXPECT_FALSE(read.root) << doc;
    EXPECT_FALSE(read.error.empty()) << doc;
    // Errors are one line, so they can be shown or logged as a single line.
    EXPECT_EQ(read.error.find('\n'), std::string::npos) << read.error;
  }
}

// A document that ends early is refused with the reason where it ends,
// not with what libxml2 says of any document it was still waiting on.
TEST(XmlReader, ErrorNamesWhatIsWrong) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "Document is empty"},
      {"\xEF\xBB\xBF", "Document is empty"},
      {" \r\n\t", "Document is empty"},
      {"<?xml version='1.0'?>\n", "Document is empty"},
      {"<!-- nothing -->", "Document is empty"},
      {"hello world", "Start tag expected, '<' not found"},
      {"x", "Start tag expected, '<' not found"},
      {"<!--c--> x", "Start tag expected, '<' not found"},
      {"<r><![CDATA[abc", "CData section not finished"},
      {"<r><![CDATA[" + std::string(100000, 'c'), "CData section not finished"},
      {"<r><e>", "Premature end of data in tag e"},
      {"<r>text", "Premature end of data in tag r"},
      {"<!DOCTYPE r [", "DOCTYPE improperly terminated"},
      {"<r/>x", "Extra content at the end of the document"},
      {"<r/><r/>", "Extra content at the end of the document"},
      {"<r><!-- c", "Comment not terminated"},
  };
  for (const Case& c : cases) {
    const xml::ReadResult read = xml::read_document(c.doc);
    EXPECT_FALSE(read.root) << c.doc.substr(0, 40);
    // After the line and column.
    const size_t blank = read.error.find(' ');
    // If the error held no blank, npos + 1 would wrap round to 0 and the whole message would be
    // compared.
    EXPECT_EQ(read.error.substr(blank + 1), c.error) << c.doc.substr(0, 40);
  }
}

// "]]>" may not stand in text. libxml2 is handed the text in chunks (64 KiB,
// growing by an eighth of what it was handed once that is larger), and
// where it reads a file itself it reads 4000 bytes at a time; the sequence
// is refused wherever either boundary falls in or next to it, in a run of text, at the start of a
// text and after more "]". It stays allowed in attribute values, comments
// and at the end of a CDATA section.
TEST(XmlReader, CDataEndInTextIsRefusedWhereverItFalls) {
  std::vector<size_t> boundaries;
  // Boundaries fall at 65536, 131072, … 524288, and after that the step is an eighth of the
  // position, giving 589824, 663552 and so on while below 1200 KiB. Adding the 4000-byte steps up
  // to 136000 makes 49 boundaries in all.
  for (size_t at = 65536; at < (1200u << 10); at += std::max<size_t>(65536, at / 8)) boundaries.push_back(at);
  for (size_t at = 4000; at <= 136000; at += 4000) boundaries.push_back(at);
  size_t refused = 0;
  for (const size_t boundary : boundaries) {
    // Six start positions per boundary, from four bytes before it to one byte after, put the
    // boundary before, inside and after the three-byte sequence.
    for (size_t at = boundary - 4; at <= boundary + 1; ++at) {
      // Each document holds "]]>" from byte `at` on.
      const std::string docs[] = {
          "<r>" + std::string(at - 3, 'x') + "]]>x</r>",
          "<r>" + std::string(at - 7, 'x') + "<e/>]]></r>",
          "<r>" + std::string(at - 5, 'x') + "]]]]>x</r>",
      };
      for (const std::string& doc : docs) {
        ASSERT_EQ(doc.find("]]>"), at);
        const xml::ReadResult read = xml::read_document(doc);
        EXPECT_FALSE(read.root) << "at " << at;
        EXPECT_NE(read.error.find("Sequence ']]>' not allowed in content"), std::string::npos)
            << "at " << at << ": " << read.error;
        refused += !read.root;
      }
    }
  }
  // Each boundary gives 6 positions times 3 documents, all of which must have been refused.
  EXPECT_EQ(refused, boundaries.size() * 6 * 3);

  for (size_t at = 65530; at < 65540; ++at) {
    // The same sequence near the first 64 KiB boundary stays legal in an attribute value, in a
    // comment, and where it closes a CDATA section.
    const std::string docs[] = {
        "<r a='" + std::string(at - 6, 'x') + "]]>'/>",
        "<r><!--" + std::string(at - 7, 'x') + "]]>--></r>",
        "<r><![CDATA[" + std::string(at - 12, 'x') + "]]></r>",
    };
    for (const std::string& doc : docs) EXPECT_TRUE(xml::read_document(doc).root) << "at " << at;
  }
}

// Nesting of `depth` elements named a, innermost holding `inner`.
std::string nested(int depth, const std::string& inner) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += inner;
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

// Counts the steps down the first child while it is an element, stopping at a leaf or at a first
// child that is not an element. For nested(100000, "x") the innermost a holds text, so the count
// is 99999.
int depth_of(const xml::Element& root) {
  int depth = 0;
  for (const xml::Element* e = &root; !e->children.empty(); ++depth) {
    e = std::get_if<xml::Element>(&e->children.front());
    if (e == nullptr) break;
  }
  return depth;
}

// Two blanks per level, no deeper than 30 levels.
std::string indentation(int depth) { return std::string(2 * std::min(depth, 30), ' '); }

TEST(XmlWriter, IndentationStopsGrowingAtThirtyLevels) {
  const int depth = 33;
  std::string expected = kDeclaration;
  // Levels 30, 31 and 32 and the b inside them all share the 60-blank indentation.
  for (int i = 0; i < depth; ++i) expected += indentation(i) + "<a>\n";
  expected += indentation(depth) + "<b />";
  for (int i = depth - 1; i >= 0; --i) expected += "\n" + indentation(i) + "</a>";
  ASSERT_EQ(indentation(depth).size(), 60u);
  const std::string written = rewrite(nested(depth, "<b/>"));
  EXPECT_EQ(written, expected);
  // Reading the written form and writing it again must give the same bytes.
  EXPECT_EQ(rewrite(written), written);
}

TEST(XmlWriter, EveryLevelDeclaringAPrefixIsWrittenWithItsOwnDeclaration) {
  // Each element binds a prefix of its own and one shared prefix anew, and
  // repeats a binding already in force, which is not written again.
  const int depth = 10000;
  std::string doc;
  std::string expected = kDeclaration;
  for (int i = 0; i < depth; ++i) {
    const std::string n = std::to_string(i);
    doc += "<p" + n + ":a xmlns:p" + n + "='urn:" + n + "' xmlns:s='urn:s" + n + "'" +
           (i > 0 ? " xmlns:p0='urn:0'" : "") + " s:v='" + n + "'>";
    // The expected form leaves out xmlns:p0 after the first level, since it repeats a binding in
    // force, but keeps each new binding of s, followed by s:v.
    expected += (i > 0 ? "\n" : "") + indentation(i) + "<p" + n + ":a xmlns:p" + n + "=\"urn:" + n +
                "\" xmlns:s=\"urn:s" + n + "\" s:v=\"" + n + "\">";
  }
  doc += "x";
  expected += "x";
  for (int i = depth - 1; i >= 0; --i) {
    doc += "</p" + std::to_string(i) + ":a>";
    // The innermost end tag follows its text on the same line, and every outer one goes on a new
    // indented line.
    expected += (i < depth - 1 ? "\n" + indentation(i) : "") + "</p" + std::to_string(i) + ":a>";
  }
  const std::string written = rewrite(doc);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the two sizes and the first 400
  // bytes instead of both multi-megabyte strings.
  EXPECT_TRUE(written == expected) << "sizes " << written.size() << " and " << expected.size() << "\n"
                                   << written.substr(0, 400);
  EXPECT_TRUE(rewrite(written) == written);
}

TEST(XmlReader, DocumentsOfAnyDepthAreReadAndWritten) {
  // Far deeper than any call stack would take one call per level.
  const xml::ReadResult deep = xml::read_document(nested(100000, "x"));
  ASSERT_TRUE(deep.root) << deep.error;
  EXPECT_EQ(depth_of(*deep.root), 99999);

  // Written in full: every level on a line of its own, indented for it
  // down to the deepest indented level.
  const int depth = 3000;
  std::string expected = kDeclaration;
  // No newline follows the innermost opening tag, since "x</a>" comes right after it.
  for (int i = 0; i < depth; ++i) expected += indentation(i) + "<a>" + (i + 1 < depth ? "\n" : "");
  expected += "x</a>";
  for (int i = depth - 2; i >= 0; --i) expected += "\n" + indentation(i) + "</a>";
  EXPECT_EQ(rewrite(nested(depth, "x")), expected);

  // Entity content adds its own depth to the document's.
  std::string doc = "<!DOCTYPE a [<!ENTITY d \"" + nested(200, "") + "\"><!ENTITY e \"&d;&d;\">]>";
  doc += nested(300, "&e;");
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;
  // The 300 document levels give 299 steps, and the first copy of d adds 200 more, ending at its
  // empty innermost element: 499.
  EXPECT_EQ(depth_of(*read.root), 300 + 200 - 1);
  const std::string written = xml::write_document(*read.root).value_or("");
  EXPECT_EQ(rewrite(written), written);
}

TEST(XmlReader, LargeDocumentsWithoutEntitiesAreRead) {
  // Beyond libxml2's own limits on one text (10 MB) and on the input it
  // looks at, and with more nodes than an expansion budget would allow.
  const std::string big(12 * 1024 * 1024, 'x');
  std::string many = "<r>";
  for (int i = 0; i < 100000; ++i) many += "<e n='" + std::to_string(i) + "'>t</e>";
  many += "</r>";
  const std::string docs[] = {"<r>" + big + "</r>", "<r><!--" + big + "--></r>", "<r a='" + big + "'/>",
                              "<r><![CDATA[" + big + "]]></r>"};
  for (const std::string& doc : docs) {
    const xml::ReadResult read = xml::read_document(doc);
    ASSERT_TRUE(read.root) << read.error;
    const std::string written = xml::write_document(*read.root).value_or("");
    EXPECT_NE(written.find(big), std::string::npos);
  }
  const xml::ReadResult read = xml::read_document(many);
  ASSERT_TRUE(read.root) << read.error;
  ASSERT_EQ(read.root->children.size(), 100000u);
  EXPECT_EQ(std::get<xml::Element>(read.root->children.back()).attributes.at(0).value, "99999");
}

TEST(XmlReader, LargeDocumentsAreReadTheSameWhereverTheirPartsFall) {
  // libxml2 is handed a large document in pieces: every kind of node and
  // reference is cut somewhere by a piece's end.
  const std::string dtd = "<!DOCTYPE r [<!ENTITY x \"<i>&#233;</i>X\"><!ENTITY v \"&#233;v\">]>";
  const std::string part =
      "<e a='&v;&amp;&#65;' xmlns:p='urn:p'>t&x;<![CDATA[c]]><!--m--><?p d?>\n <p:f p:b='1'/>&lt;</e>\n";
  const xml::ReadResult single = xml::read_document(dtd + "<r>" + part + "</r>");
  ASSERT_TRUE(single.root) << single.error;
  ASSERT_EQ(single.root->children.size(), 1u);
  const xml::Node& expected = single.root->children.front();

  std::string doc = dtd + "<r>";
  size_t count = 0;
  // Parts are added until the document reaches 2200 KiB, so piece ends fall inside many different
  // parts.
  for (; doc.size() < 2200u * 1024; ++count) doc += part;
  doc += "</r>";
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;
  ASSERT_EQ(read.root->children.size(), count);
  // Every part must give a node equal to the one read from a document holding that part alone.
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(read.root->children[i] == expected) << "part " << i;
}

std::string laughs(const std::string& leaf, int levels) {
  // Each entity after a0 holds four references to the one before, so a(levels-1) stands for
  // 4^(levels-1) copies of leaf.
  std::string dtd = "<!ENTITY a0 \"" + leaf + "\">";
  for (int i = 1; i < levels; ++i) {
    const std::string previous = "&a" + std::to_string(i - 1) + ";";
    dtd += "<!ENTITY a" + std::to_string(i) + " \"" + previous + previous + previous + previous + "\">";
  }
  return dtd;
}

TEST(XmlReader, EntityExpansionIsBoundedWhereverItHappens) {
  const std::string bomb = laughs("laugh", 20);  // 5 * 4^19 characters
  // One 1 MiB entity: a hundred uses add up to 100 MiB from a document of barely over 1 MiB.
  const std::string quadratic = "<!ENTITY q \"" + std::string(1 << 20, 'q') + "\">";
  std::string hundred_uses;
  for (int i = 0; i < 100; ++i) hundred_uses += "&q;";
  struct Case {
    const char* name;
    std::string doc;
  };
  const Case cases[] = {
      {"element content", "<!DOCTYPE r [" + bomb + "]><r>&a19;</r>"},
      {"attribute value", "<!DOCTYPE r [" + bomb + "]><r a='&a19;'/>"},
      {"default attribute value", "<!DOCTYPE r [" + bomb + "<!ATTLIST r a CDATA '&a19;'>]><r/>"},
      {"entity used once deep inside", "<!DOCTYPE r [" + bomb + "<!ENTITY w \"<x>&a19;</x>\">]><r>&w;</r>"},
      {"undeclared leaf", "<!DOCTYPE r SYSTEM 'none' [" + laughs("&nowhere;", 20) + "]><r>&a19;</r>"},
      {"one large entity used often", "<!DOCTYPE r [" + quadratic + "]><r>" + hundred_uses + "</r>"},
      {"used often in an attribute", "<!DOCTYPE r [" + quadratic + "]><r a='" + hundred_uses + "'/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::ReadResult read = xml::read_document(c.doc);
    EXPECT_FALSE(read.root);
    // The error must be this exact message, whatever place the expansion happens in.
    EXPECT_EQ(read.error, "entity expansion exceeds the limit");
  }
}

TEST(XmlReader, EntitiesWithinTheBudgetAreExpanded) {
  // A long chain of entities each using the one before, and a modest
  // entity used many times.
  std::string doc = "<!DOCTYPE r [<!ENTITY c0 \"c\">";
  for (int i = 1; i < 300; ++i) {
    doc += "<!ENTITY c" + std::to_string(i) + " \"&c" + std::to_string(i - 1) + ";c\">";
  }
  // c299 expands to 300 c characters, and a thousand uses of the 1000-byte k give a million bytes.
  // The limit lets this through while refusing a hundred uses of a 1 MiB entity.
  doc += "<!ENTITY k \"" + std::string(1000, 'k') + "\">]><r a='&c299;'><t>&c299;</t><u>";
  for (int i = 0; i < 1000; ++i) doc += "&k;";
  doc += "</u></r>";
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;
  EXPECT_EQ(read.root->attributes.at(0).value, std::string(300, 'c'));
  const auto& t = std::get<xml::Element>(read.root->children.at(0));
  EXPECT_EQ(std::get<xml::Text>(t.children.at(0)).text, std::string(300, 'c'));
  const auto& u = std::get<xml::Element>(read.root->children.at(1));
  EXPECT_EQ(std::get<xml::Text>(u.children.at(0)).text, std::string(1000 * 1000, 'k'));
}

TEST(XmlReader, EntityLoopsAreRefused) {
  // Loops through two entities, through an element and inside an attribute value must each fail
  // with a reason.
  for (const std::string& doc : std::vector<std::string>{
           "<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>",
           "<!DOCTYPE r [<!ENTITY a \"<x>&a;</x>\">]><r>&a;</r>",
           "<!DOCTYPE r [<!ENTITY a \"x&a;\">]><r a='&a;'/>",
       }) {
    const xml::ReadResult read = xml::read_document(doc);
    EXPECT_FALSE(read.root) << doc;
    EXPECT_FALSE(read.error.empty()) << doc;
  }
}

TEST(XmlRoundTrip, WrittenFormIsAFixedPoint) {
  const std::string docs[] = {
      "<r>a<!--c-->b<![CDATA[x]]><![CDATA[y]]>c<?p  d ?></r>",
      "<r><a>  lead</a><b>trail  </b><c>\n</c>\n<d>&#13;&#10;</d></r>",
      "<r a='&#9;&#10;&#13; &lt;&quot;&apos;'/>",
      "<!DOCTYPE r [<!ENTITY e \"<x>t</x>\">]><r>&e;&e;text&e;</r>",
      "<r xmlns='urn:d'><x xmlns='urn:d'/><y xmlns=''><z xmlns='urn:d'/></y></r>",
      "<r><!-- a - b --><!--x- --></r>",
      "<r><![CDATA[a]]> <![CDATA[b]]>\n<![CDATA[c]]></r>",
      "<!DOCTYPE r [<!ENTITY e \"<![CDATA[e]]>\">]><r><![CDATA[a]]>&e;<![CDATA[b]]></r>",
  };
  for (const std::string& doc : docs) {
    const std::string once = rewrite(doc);
    // rfind with a start position of 0 checks that the output begins with the declaration.
    ASSERT_EQ(once.rfind(kDeclaration, 0), 0u) << once;
    EXPECT_EQ(rewrite(once), once) << doc;
  }
}

TEST(RootEntry, EntryElementForAnInstall) {
  MvciPduApiElement entry{"Orlent_DPDU_API_1_2_3", "D", "/opt/v/libvelmora.so.1.2.3", "/c/MDF.xml", "/c/CDF.xml"};
  xml::Element root = new_root_element();
  root.children.emplace_back(entry.to_element());
  EXPECT_TRUE(has_entry(root, "Orlent_DPDU_API_1_2_3"));
  // has_entry matches the whole short name, so a name that is a prefix of the entry does not
  // count.
  EXPECT_FALSE(has_entry(root, "Orlent_DPDU_API_1_2"));
  EXPECT_EQ(xml::write_document(root).value(),
            kDeclaration +
                "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\n"
                "  <MVCI_PDU_API>\n"
                "    <SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME>\n"
                "    <DESCRIPTION>D</DESCRIPTION>\n"
                "    <SUPPLIER_NAME>Orlent AB</SUPPLIER_NAME>\n"
                "    <LIBRARY_FILE URI=\"file:///opt/v/libvelmora.so.1.2.3\" />\n"
                "    <MODULE_DESCRIPTION_FILE URI=\"file:///c/MDF.xml\" />\n"
                "    <CABLE_DESCRIPTION_FILE URI=\"file:///c/CDF.xml\" />\n"
                "  </MVCI_PDU_API>\n"
                "</MVCI_PDU_API_ROOT>");
  // remove_entries reports how many entries it removed, and the root is left with no children.
  EXPECT_EQ(remove_entries(root, "Orlent_DPDU_API_1_2_3"), 1u);
  EXPECT_TRUE(root.children.empty());
}

TEST(Utf8, StrictDecoding) {
  EXPECT_TRUE(velmora::is_valid_utf8(""));
  EXPECT_TRUE(velmora::is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"));
  // The length of 1 is needed, since a char pointer literal would end before the NUL, and the NUL
  // byte itself is valid UTF-8.
  EXPECT_TRUE(velmora::is_valid_utf8(std::string("\0", 1)));
  // Among these are lone continuation bytes, cut-off sequences, overlong forms, surrogates, values
  // past the Unicode range and bytes that UTF-8 never uses.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf8\x88\x80\x80\x80", "\xe2\x82", "a\xffz"}) {
    EXPECT_FALSE(velmora::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace drovane
