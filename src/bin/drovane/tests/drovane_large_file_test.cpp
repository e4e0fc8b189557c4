// Real root files of any size and depth are read and written back whole;
// only what entity references add is bounded. The files are made here, in
// the written form, so the result of a run is known to the byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "root_file_fixture.h"

namespace drovane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Compares without printing files of hundreds of megabytes.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at byte " << at << ": \""
                                       << actual.substr(at, 60) << "\" where \"" << expected.substr(at, 60)
                                       << "\" was expected";
}

// Entries of other vendors' libraries, one level below the root.
std::string vendor_entries(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "\n" + entry_for("9.0." + std::to_string(i), "/opt/vendor", "  ");
  return out;
}

// Two blanks per level, no deeper than 30 levels.
std::string indentation(size_t level) { return std::string(2 * std::min<size_t>(level, 30), ' '); }

// An element nested `depth` levels below the root, in the written form.
std::string deep_element(size_t depth) {
  std::string out;
  for (size_t level = 1; level <= depth; ++level) out += "\n" + indentation(level) + "<LEVEL>";
  out += "deepest</LEVEL>";
  for (size_t level = depth - 1; level >= 1; --level) out += "\n" + indentation(level) + "</LEVEL>";
  return out;
}

std::string root_file(const std::string& children) {
  return kDeclaration + kEmptyRootStart + ">" + children + "\n</MVCI_PDU_API_ROOT>";
}

class LargeFileTest : public RootFileTest {
 protected:
  // Installs into `content`, which is in the written form already: the
  // entry must then follow what was there, every byte of which stays.
  void install_into(const std::string& content) {
    write_file(root, content);
    const RunResult installed = install();
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    const std::string end = "\n</MVCI_PDU_API_ROOT>";
    const std::string appended = "\n" + our_entry("  ") + end;
    const std::string written = read_file(root);
    const size_t kept = content.size() - end.size();
    ASSERT_EQ(written.size(), kept + appended.size());
    EXPECT_EQ(written.compare(0, kept, content, 0, kept), 0) << "the file's content before the entry changed";
    EXPECT_EQ(written.substr(kept), appended);
    EXPECT_THAT(records(),
                ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3", located(),
                            "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root.", used()));
  }

  // The same, and removes the entry again.
  void install_and_remove(const std::string& content, const std::string& children, RunOptions options = {}) {
    write_file(root, content);
    const RunResult installed = install(options);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    EXPECT_TRUE(same_bytes(read_file(root), root_file(children + "\n" + our_entry("  "))));
    const RunResult removed = uninstall_with(options);
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(same_bytes(read_file(root), root_file(children)));
    EXPECT_THAT(records(),
                ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3", located(),
                            "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root.", used(),
                            "INFO Drovane started for uninstall", located(),
                            "INFO Removing MVCI_PDU_API with SHORT_NAME '" + kShortName + "'", used()));
  }
};

TEST_F(LargeFileTest, ManyEntriesWithoutAnyEntity) {
  // Past 1 MB of nodes and past libxml2's 10 MB look-up limit.
  const std::string entries = vendor_entries(26000);
  ASSERT_GT(entries.size(), 10'500'000u);
  install_into(root_file(entries));
}

TEST_F(LargeFileTest, ThousandsOfLevelsDeep) {
  const std::string deep = deep_element(3000);
  install_and_remove(root_file(deep), deep);
}

TEST_F(LargeFileTest, TensOfThousandsOfLevelsDeepAreWrittenSoThatTheyReadBack) {
  // 33,000 levels in 231 KB once were written with indentation growing to
  // 66,000 blanks: 2 GB that no later run could read, so the entry could
  // never be removed again.
  std::string compact = kDeclaration + kEmptyRootStart + ">";
  for (int level = 0; level < 33000; ++level) compact += "<LEVEL>";
  compact += "deepest";
  for (int level = 1; level < 33000; ++level) compact += "</LEVEL>";
  compact += "</LEVEL></MVCI_PDU_API_ROOT>";
  ASSERT_LT(compact.size(), 500'000u);
  RunOptions limited;
  limited.file_size_limit = 16 << 20;
  const std::string deep = deep_element(33000);
  install_and_remove(compact, deep, limited);
  EXPECT_LT(read_file(root).size(), 10 << 20);
}

TEST_F(LargeFileTest, LongChainOfInternalEntities) {
  // Each entity uses the one before: nested deeper than libxml2's default
  // allows, though there is no loop.
  std::string dtd = "<!DOCTYPE MVCI_PDU_API_ROOT [<!ENTITY e0 \"Acme\">";
  std::string expanded = "Acme";
  for (int i = 1; i <= 60; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + "; &amp; " + std::to_string(i) + "\">";
    expanded += " &amp; " + std::to_string(i);
  }
  dtd += "]>";
  ASSERT_GT(dtd.size(), 1000u);
  const std::string content = "<?xml version=\"1.0\"?>\n" + dtd + "\n" + kEmptyRootStart +
                              "><MVCI_PDU_API><SHORT_NAME>&e60;</SHORT_NAME></MVCI_PDU_API></MVCI_PDU_API_ROOT>";
  const std::string written = "\n  <MVCI_PDU_API>\n    <SHORT_NAME>" + expanded + "</SHORT_NAME>\n  </MVCI_PDU_API>";
  install_and_remove(content, written);
}

TEST_F(LargeFileTest, BeyondTwoHundredFiftySixMebibytes) {
  std::string content = kDeclaration + kEmptyRootStart + ">\n  <!-- ";
  content.reserve((257u << 20) + 10000);
  content.append(256u << 20, 'c');
  content += " -->\n  <NOTE>";
  content.append(1u << 20, 't');
  content += "</NOTE>" + vendor_entries(10) + "\n</MVCI_PDU_API_ROOT>";
  install_into(content);
}

TEST_F(LargeFileTest, EntityBombsAreStillRefusedAndLeaveTheFileAlone) {
  std::string laughs = "<!DOCTYPE R [<!ENTITY a0 \"ha\">";
  for (int i = 1; i < 40; ++i) {
    const std::string previous = "&a" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY a" + std::to_string(i) + " \"" + previous + previous + "\">";
  }
  laughs += "]>";
  std::string quadratic = "<!DOCTYPE R [<!ENTITY q \"" + std::string(1 << 20, 'q') + "\">]><R>";
  for (int i = 0; i < 1000; ++i) quadratic += "&q;";
  quadratic += "</R>";
  for (const std::string& bomb : {laughs + "<R>&a39;</R>", laughs + "<R a='&a39;'/>", quadratic}) {
    write_file(root, bomb);
    const RunResult result = install();
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(records().back(),
              "ERROR Failed to parse root file at " + root.string() + ": entity expansion exceeds the limit");
    EXPECT_TRUE(same_bytes(read_file(root), bomb));
  }
}

}  // namespace
}  // namespace drovane_test
