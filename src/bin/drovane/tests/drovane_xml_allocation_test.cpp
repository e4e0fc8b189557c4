// What writing a tree allocates, counted by replacing the global allocator
// in this program: a writer whose work grows with the square of the depth
// runs out of its allowance here at once instead of taking gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "xml_reader.h"
#include "xml_writer.h"

namespace {

size_t g_allocated = 0;
size_t g_allowance = SIZE_MAX;

void* allocate(size_t size) {
  g_allocated += size;
  if (g_allocated > g_allowance) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace drovane {
namespace {

// Allocation beyond `allowance` bytes in all fails while it is in force.
class Allowance {
 public:
  explicit Allowance(size_t allowance) {
    g_allocated = 0;
    g_allowance = allowance;
  }
  ~Allowance() { g_allowance = SIZE_MAX; }
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;
  size_t allocated() const { return g_allocated; }
};

// The written form, or nullopt once writing needed more than `allowance`
// bytes; `allocated` tells how many it took.
std::optional<std::string> write_within(const xml::Element& root, size_t allowance, size_t& allocated) {
  std::optional<std::string> written;
  bool exceeded = false;
  {
    const Allowance in_force(allowance);
    try {
      written = xml::write_document(root);
    } catch (const std::bad_alloc&) {
      exceeded = true;
    }
    allocated = in_force.allocated();
  }
  if (exceeded) return std::nullopt;
  return written;
}

TEST(XmlWriterAllocation, NestedNamespaceDeclarationsCostWhatTheyWrite) {
  // 10,000 nested elements, each declaring a prefix of its own (278 KB):
  // copying the declarations in force at every element took 5.6 GB.
  const int depth = 10000;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<p" + std::to_string(i) + ":a xmlns:p" + std::to_string(i) + "='urn:x'>";
  for (int i = depth - 1; i >= 0; --i) doc += "</p" + std::to_string(i) + ":a>";
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;
  size_t allocated = 0;
  const std::optional<std::string> written = write_within(*read.root, 64 * doc.size(), allocated);
  ASSERT_TRUE(written.has_value()) << "allocated " << allocated;
  const std::string last = "\n" + std::string(60, ' ') + "<p9999:a xmlns:p9999=\"urn:x\" />";
  EXPECT_NE(written->find(last), std::string::npos);
  const xml::ReadResult again = xml::read_document(*written);
  ASSERT_TRUE(again.root) << again.error;
  EXPECT_EQ(xml::write_document(*again.root), written);
}

TEST(XmlWriterAllocation, DeepFilesCostWhatTheyWrite) {
  // 33,000 levels in 231 KB: indented without a cap, the written form
  // would be two gigabytes, larger than any reader takes.
  const int depth = 33000;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += "x";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  ASSERT_EQ(doc.size(), 231001u);
  const xml::ReadResult read = xml::read_document(doc);
  ASSERT_TRUE(read.root) << read.error;

  // Each level writes two lines, of at most 60 blanks and a tag.
  const size_t longest = 2 * depth * (60 + std::string("</a>\n").size()) + 100;
  size_t allocated = 0;
  const std::optional<std::string> written = write_within(*read.root, 8 * longest, allocated);
  ASSERT_TRUE(written.has_value()) << "allocated " << allocated;
  EXPECT_LE(written->size(), longest);
  EXPECT_EQ(written->substr(written->size() - 12), "\n  </a>\n</a>");
  const xml::ReadResult again = xml::read_document(*written);
  ASSERT_TRUE(again.root) << again.error;
  EXPECT_EQ(xml::write_document(*again.root), written);
}

}  // namespace
}  // namespace drovane
