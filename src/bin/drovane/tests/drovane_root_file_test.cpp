// The root description file as installers meet it: created, extended,
// refused, cleaned up, and never left damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "root_file_fixture.h"

namespace drovane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// As a Windows installer of another implementation leaves it.
const std::string kThirdPartyFile =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<!-- Written by the Acme D-PDU API installer -->\r\n"
    "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"MVCI_PDU_API_ROOT.xsd\" MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n"
    "\t<MVCI_PDU_API>\r\n"
    "\t\t<SHORT_NAME>ACME_PDU_API_3</SHORT_NAME>\r\n"
    "\t\t<DESCRIPTION>Acme &amp; Sons D-PDU API</DESCRIPTION>\r\n"
    "\t\t<SUPPLIER_NAME>Acme</SUPPLIER_NAME>\r\n"
    "\t\t<LIBRARY_FILE URI='file:///C:/Program%20Files/Acme/PDUAPI.dll'/>\r\n"
    "\t\t<MODULE_DESCRIPTION_FILE URI=\"file:///C:\\Program Files\\Acme\\MDF.xml\"/>\r\n"
    "\t\t<CABLE_DESCRIPTION_FILE URI=\"file:///C:\\Program Files\\Acme\\CDF.xml\"></CABLE_DESCRIPTION_FILE>\r\n"
    "\t</MVCI_PDU_API>\r\n"
    "</MVCI_PDU_API_ROOT>\r\n";

// The written form of kThirdPartyFile as a run gives it back. The byte order mark, the carriage
// returns and the original declaration are gone and kDeclaration stands in their place. The
// comment before the root is not written. Tabs become two blanks per level, single-quoted
// attribute values take double quotes, and an element that is empty, with or without an end tag,
// ends in " />". The closing root tag is left off, so that each test can append either our entry
// or the tag alone.
const std::string kThirdPartyWritten =
    kDeclaration +
    "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"MVCI_PDU_API_ROOT.xsd\" MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\n"
    "  <MVCI_PDU_API>\n"
    "    <SHORT_NAME>ACME_PDU_API_3</SHORT_NAME>\n"
    "    <DESCRIPTION>Acme &amp; Sons D-PDU API</DESCRIPTION>\n"
    "    <SUPPLIER_NAME>Acme</SUPPLIER_NAME>\n"
    "    <LIBRARY_FILE URI=\"file:///C:/Program%20Files/Acme/PDUAPI.dll\" />\n"
    "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:\\Program Files\\Acme\\MDF.xml\" />\n"
    "    <CABLE_DESCRIPTION_FILE URI=\"file:///C:\\Program Files\\Acme\\CDF.xml\" />\n"
    "  </MVCI_PDU_API>";

// Three folders below tmp that do not exist yet: the install must make every one of them before it
// can write the file.
TEST_F(RootFileTest, InstallWithoutRootFileCreatesItWithItsFolders) {
  root = tmp.path() / "etc" / "deep" / "er" / "pdu_api_root.xml";
  RunOptions options;
  // A umask of 022 alone would already give 0644; NewRootFileIs0644WhateverTheUmask shows that the
  // mode does not depend on the umask.
  options.umask = 022;
  const RunResult result = install(options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  // kNewRootFile is what an install yields when there was no file at all, compared byte for byte.
  EXPECT_EQ(read_file(root), kNewRootFile);
  // Masking with perms::all keeps only the permission bits, so the comparison is with 0644.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // With no file to find, the "does not exist" line takes the place of located().
  EXPECT_THAT(records(), ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3",
                                     "INFO Root file does not exist at: " + root.string() + ". Creating empty root.",
                                     "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root.",
                                     used()));
  // Only the root file and its lock file remain; a temporary file left behind would show up here.
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));
}

// lstat reports a symbolic link's own mode rather than its target's, and a missing path gives 0.
// Masking with 07777 drops the file type and keeps the setuid, setgid and sticky bits with the
// permission bits: a regular file with st_mode 0100644 gives 0644.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Every D-PDU application reads the root file and only its owner may say
// which libraries they load: a new one is 0644 (its lock file 0600) whatever
// the umask; an existing one keeps its mode.
TEST_F(RootFileTest, NewRootFileIs0644WhateverTheUmask) {
  // From no mask at all to the strictest: with 077 a file made with the process umask would come
  // out 0600.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The whole folder goes, so that every round makes the root file and its lock file anew rather
    // than finding them.
    fs::remove_all(root.parent_path());
    RunOptions options;
    options.umask = mask;
    const RunResult created = install(options);
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(mode_of(root), 0644u);
    // The lock file is 0600 whatever the umask, so only the owner can open it for writing.
    EXPECT_EQ(mode_of(root.string() + ".lock"), 0600u);

    // Modes that an owner has set on an existing file. Each uninstall below rewrites the file even
    // though there is no entry to remove, yet the mode it had must stay.
    for (const mode_t kept : {mode_t{0600}, mode_t{0664}, mode_t{0666}}) {
      ASSERT_EQ(chmod(root.c_str(), kept), 0);
      // The run keeps the umask of this round, so a mode that is kept is not merely what the umask
      // would have allowed anyway.
      ASSERT_EQ(uninstall_with(options).status, 0);
      EXPECT_EQ(mode_of(root), kept);
    }
  }
}

// The first install creates the file; the second finds the entry that the first one put there.
TEST_F(RootFileTest, SecondInstallIsRefusedAndChangesNothing) {
  ASSERT_EQ(install().status, 0);
  struct stat before {};
  // The inode is taken before the refused run, to show afterwards that the file was not replaced
  // at all.
  ASSERT_EQ(stat(root.c_str(), &before), 0);
  const RunResult result = install();
  // Status 5 is the refusal of an entry that already exists; nothing is printed to standard error.
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(root), kNewRootFile);
  struct stat after {};
  ASSERT_EQ(stat(root.c_str(), &after), 0);
  // The same inode means the file was left in place, not rewritten with the same content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  const auto logged = records();
  // Seven records: the four lines of the first install, then the second run's start line,
  // located() at index 5 and the refusal at index 6.
  ASSERT_EQ(logged.size(), 7u);
  EXPECT_EQ(logged[5], located());
  EXPECT_EQ(logged[6], "ERROR MVCI_PDU_API with SHORT_NAME '" + kShortName +
                           "' already exists. Installation cannot proceed.");
}

// The raw file, with its byte order mark, carriage returns, tabs and single quotes.
TEST_F(RootFileTest, InstallBesideAnotherImplementationKeepsItsEntry) {
  write_file(root, kThirdPartyFile);
  const RunResult result = install();
  ASSERT_EQ(result.status, 0) << result.err;
  // The other implementation's entry is kept, in the written form, and ours is appended after it
  // as the root's last child.
  EXPECT_EQ(read_file(root), kThirdPartyWritten + "\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>");
  EXPECT_THAT(records(), ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3", located(),
                                     "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root.",
                                     used()));

  // The uninstall removes ours and nothing else: what stays is the other entry, still in the
  // written form.
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_EQ(read_file(root), kThirdPartyWritten + "\n</MVCI_PDU_API_ROOT>");
  const auto logged = records();
  // Skipping the install's four lines leaves only the lines of the uninstall.
  EXPECT_THAT(std::vector<std::string>(logged.begin() + 4, logged.end()),
              ElementsAre("INFO Drovane started for uninstall", located(),
                          "INFO Removing MVCI_PDU_API with SHORT_NAME '" + kShortName + "'", used()));
}

// With no root file there is nothing to remove, so the run succeeds without making the folder or a
// lock file.
TEST_F(RootFileTest, UninstallWithoutRootFileCreatesNothing) {
  const RunResult result = uninstall();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(fs::exists(root.parent_path()));
}

// No entry matches, yet the file is still written back in its normal form: the byte order mark,
// the carriage returns and the tabs are gone.
TEST_F(RootFileTest, UninstallWithoutEntryStillRewritesTheFile) {
  write_file(root, kThirdPartyFile);
  const RunResult result = uninstall();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(root), kThirdPartyWritten + "\n</MVCI_PDU_API_ROOT>");
  // The "not found for removal." line takes the place of a "Removing" line, and the run still ends
  // with used().
  EXPECT_THAT(records(), ElementsAre("INFO Drovane started for uninstall", located(),
                                     "INFO MVCI_PDU_API with SHORT_NAME '" + kShortName + "' not found for removal.",
                                     used()));
}

// The root may have any name, and an entry may be an element of any name, such as OLD_ENTRY here
// with a further child after its SHORT_NAME. Both elements that carry our short name go.
TEST_F(RootFileTest, UninstallRemovesEveryMatchingEntry) {
  write_file(root,
             "<ROOT><MVCI_PDU_API><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></MVCI_PDU_API>"
             "<MVCI_PDU_API><SHORT_NAME>Other</SHORT_NAME></MVCI_PDU_API>"
             "<OLD_ENTRY><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME><X/></OLD_ENTRY></ROOT>");
  ASSERT_EQ(uninstall().status, 0);
  // Only the entry named Other is left, indented in the written form.
  EXPECT_EQ(read_file(root), kDeclaration +
                                 "<ROOT>\n  <MVCI_PDU_API>\n    <SHORT_NAME>Other</SHORT_NAME>\n"
                                 "  </MVCI_PDU_API>\n</ROOT>");
  // Each removed element logs a line of its own, hence the two identical lines below.
  const std::string removing = "INFO Removing MVCI_PDU_API with SHORT_NAME '" + kShortName + "'";
  EXPECT_THAT(records(), ElementsAre("INFO Drovane started for uninstall", located(), removing, removing, used()));
}

// Once both entries are removed, the CDATA sections holding b and c stand next to each other.
TEST_F(RootFileTest, CharacterDataMeetingWhereAnEntryWasRemovedIsJoined) {
  write_file(root,
             "<R>a<![CDATA[b]]><E><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></E><![CDATA[c]]>"
             "<E><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></E>d</R>");
  ASSERT_EQ(uninstall().status, 0);
  // They are written as a single section holding "bc"; the text a and d around them stays as it
  // was.
  const std::string written = kDeclaration + "<R>a<![CDATA[bc]]>d</R>";
  EXPECT_EQ(read_file(root), written);
  // The next run reads it back to the very same bytes.
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_EQ(read_file(root), written);
}

// Each case puts a single child under the root and says whether it counts as our entry. By these
// cases, any element directly under the root counts, whatever its name, and so does a SHORT_NAME
// with any prefix. Its first SHORT_NAME child must start with text that equals the name exactly
// once references are resolved; text that comes after an element inside it does not matter. Blanks
// are not trimmed. CDATA or a comment coming first does not count, and neither does a later
// SHORT_NAME or one nested deeper.
TEST_F(RootFileTest, WhatCountsAsAnEntryWithTheShortName) {
  struct Case {
    const char* name;
    std::string child;
    bool matches;
  };
  const Case cases[] = {
      {"entry", "<MVCI_PDU_API><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></MVCI_PDU_API>", true},
      {"other element name", "<LEGACY><DESCRIPTION/><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></LEGACY>", true},
      {"prefixed SHORT_NAME", "<E xmlns:p='urn:p'><p:SHORT_NAME>Orlent_DPDU_API_1_2_3</p:SHORT_NAME></E>", true},
      {"references", "<E><SHORT_NAME>Orlent&#95;DPDU_API_1_2_3</SHORT_NAME></E>", true},
      {"text before", "<E>text<SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></E>", true},
      {"trailing element", "<E><SHORT_NAME>Orlent_DPDU_API_1_2_3<X/></SHORT_NAME></E>", true},
      {"leading blank", "<E><SHORT_NAME> Orlent_DPDU_API_1_2_3</SHORT_NAME></E>", false},
      {"trailing blank", "<E><SHORT_NAME>Orlent_DPDU_API_1_2_3 </SHORT_NAME></E>", false},
      {"cdata", "<E><SHORT_NAME><![CDATA[Orlent_DPDU_API_1_2_3]]></SHORT_NAME></E>", false},
      {"comment first", "<E><SHORT_NAME><!--x-->Orlent_DPDU_API_1_2_3</SHORT_NAME></E>", false},
      {"second SHORT_NAME",
       "<E><SHORT_NAME>Other</SHORT_NAME><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></E>", false},
      {"empty first SHORT_NAME", "<E><SHORT_NAME/><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></E>", false},
      {"nested deeper", "<E><X><SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME></X></E>", false},
      {"text under root", "Orlent_DPDU_API_1_2_3", false},
      {"root-level SHORT_NAME", "<SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME>", false},
      {"other version", "<E><SHORT_NAME>Orlent_DPDU_API_1_2_4</SHORT_NAME></E>", false},
  };
  // Each case is tried with an install and then, from the same original bytes, with an uninstall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = "<MVCI_PDU_API_ROOT>" + c.child + "</MVCI_PDU_API_ROOT>";
    write_file(root, original);
    const RunResult installed = install();
    // 5 means the child counts as our entry and the install was refused; 0 means our entry was
    // appended beside the child.
    EXPECT_EQ(installed.status, c.matches ? 5 : 0);
    if (c.matches) {
      // A refused install does not even bring the file into its normal form: the bytes stay as
      // written.
      EXPECT_EQ(read_file(root), original);
    }

    // The file is written anew because the install above may have appended an entry to it.
    write_file(root, original);
    ASSERT_EQ(uninstall().status, 0);
    const std::string after = read_file(root);
    if (c.matches) {
      // The matching child is gone and leaves the root empty, which is written as " />".
      EXPECT_EQ(after, kDeclaration + "<MVCI_PDU_API_ROOT />");
      // The line before the last one, since the last is used().
      EXPECT_THAT(records().at(records().size() - 2), StartsWith("INFO Removing MVCI_PDU_API"));
    } else {
      // A child that does not match stays, so the root is never empty here.
      EXPECT_NE(after, kDeclaration + "<MVCI_PDU_API_ROOT />");
      EXPECT_THAT(records().at(records().size() - 2), HasSubstr("not found for removal."));
    }
  }
}

// Each case is a file that cannot be read or cannot be parsed. Both runs must stop with status 3
// and log why, and the file is left byte for byte as it was.
TEST_F(RootFileTest, UnreadableOrMalformedRootFileIsLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    const char* kind;  // which failure is logged
    const char* reason = "";  // what the logged reason ends with
  };
  // "]]>" where the first chunk libxml2 is handed ends.
  const std::string cut_cdata_end = "<MVCI_PDU_API_ROOT>" + std::string(65534 - 19, 'x') + "]]></MVCI_PDU_API_ROOT>";
  // "read" covers the files whose bytes are not UTF-8, so no parsing starts; every other failure
  // is a "parse" one. Where a case gives no reason, EndsWith("") holds for any line, so only the
  // prefix and some text after it are checked.
  const Case cases[] = {
      {"empty", "", "parse", "Document is empty"},
      {"declaration only", "<?xml version=\"1.0\"?>\n", "parse", "Document is empty"},
      {"comment only", "<!-- nothing -->", "parse", "Document is empty"},
      {"text only", "hello world", "parse", "Start tag expected, '<' not found"},
      {"unterminated CDATA", "<MVCI_PDU_API_ROOT><![CDATA[abc", "parse", "CData section not finished"},
      {"CDATA end in text", "<MVCI_PDU_API_ROOT>a]]>b</MVCI_PDU_API_ROOT>", "parse",
       "Sequence ']]>' not allowed in content"},
      {"CDATA end in text across chunks", cut_cdata_end, "parse", "Sequence ']]>' not allowed in content"},
      {"unclosed", "<MVCI_PDU_API_ROOT><MVCI_PDU_API>", "parse", "Premature end of data in tag MVCI_PDU_API"},
      {"two roots", "<MVCI_PDU_API_ROOT/><MVCI_PDU_API_ROOT/>", "parse"},
      {"undeclared prefix", "<MVCI_PDU_API_ROOT><p:X/></MVCI_PDU_API_ROOT>", "parse"},
      {"undeclared entity", "<MVCI_PDU_API_ROOT>&nothing;</MVCI_PDU_API_ROOT>", "parse"},
      {"external entity",
       "<!DOCTYPE R [<!ENTITY secret SYSTEM \"" + std::string("/etc/hostname") + "\">]><R>&secret;</R>", "parse"},
      {"external subset", "<!DOCTYPE R SYSTEM \"/etc/hostname\"><R>&x;</R>", "parse"},
      {"not UTF-8", "<R>Gr\xfc\xdf" "e</R>", "read"},
      {"UTF-16", std::string("\xff\xfe<\0R\0/\0>\0", 10), "read"},
      {"NUL character", std::string("<R>\0</R>", 8), "parse"},
  };
  // Install and uninstall must both refuse, because either one would write the file if it got that
  // far.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
      write_file(root, c.content);
      const RunResult result = drovane(argument);
      // Status 3 for either kind of failure, and nothing on standard error: the reason goes only
      // to the log.
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(read_file(root), c.content);
      const auto logged = records();
      // located() comes right before the error, so the file was found first and only then failed.
      EXPECT_EQ(logged.at(logged.size() - 2), located());
      const std::string prefix = std::string("ERROR Failed to ") + c.kind + " root file at " + root.string() + ": ";
      EXPECT_THAT(logged.back(), StartsWith(prefix));
      // Some reason follows the prefix, even in the cases that name none.
      EXPECT_GT(logged.back().size(), prefix.size());
      EXPECT_THAT(logged.back(), ::testing::EndsWith(c.reason));
    }
  }
}

// A folder where the root file belongs cannot be read as a file.
TEST_F(RootFileTest, DirectoryInPlaceOfTheRootFileCannotBeRead) {
  fs::create_directories(root);
  EXPECT_EQ(install().status, 3);
  EXPECT_EQ(records().back(), "ERROR Failed to read root file at " + root.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(root));
  // The listing shows the folder itself and no lock file, so the run stopped before it made one.
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml"));
}

// a0 holds 32 characters and each further entity doubles the one before it, so a29 would expand to
// 32 × 2^29 = 2^34 bytes, which is 16 GiB.
TEST_F(RootFileTest, EntityExpansionIsBounded) {
  std::string bomb = "<!DOCTYPE R [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  for (int i = 1; i < 30; ++i) {
    bomb += "<!ENTITY a" + std::to_string(i) + " \"&a" + std::to_string(i - 1) + ";&a" + std::to_string(i - 1) + ";\">";
  }
  bomb += "]><R>&a29;</R>";
  write_file(root, bomb);
  // An uninstall would rewrite the file if it parsed, so status 3 together with the unchanged
  // bytes shows that it stopped at parsing.
  EXPECT_EQ(uninstall().status, 3);
  EXPECT_THAT(records().back(), StartsWith("ERROR Failed to parse root file at "));
  EXPECT_EQ(read_file(root), bomb);
}

// The declared encoding is not applied to the bytes: the attribute name's bytes come back as they
// were read, under kDeclaration. The document type declaration, which has no subset, is not
// written.
TEST_F(RootFileTest, RootElementOfAnyNameTakesTheEntry) {
  write_file(root, "<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE Wurzel><Wurzel Grö\xc3\x9f" "e='1'/>");
  ASSERT_EQ(install().status, 0);
  // The self-closing root is opened to take the entry, and its single-quoted attribute value is
  // written with double quotes.
  EXPECT_EQ(read_file(root), kDeclaration + "<Wurzel Grö\xc3\x9f" "e=\"1\">\n" + our_entry("  ") + "\n</Wurzel>");
}

// Nothing matches here, so the uninstall only parses the document and writes it back in its normal
// form.
TEST_F(RootFileTest, DocumentContentIsWrittenBackInItsNormalForm) {
  write_file(root,
             "<?xml version=\"1.0\"?>\n<!--before--><?before pi?>\n"
             "<!DOCTYPE R [<!ENTITY co \"Orlent &amp; Co\">]>\n"
             "<R a=\"&amp;&lt;&gt;&quot;&apos;&#10;&#13;&#9;\" xmlns=\"urn:d\" xmlns:b=\"urn:b\">\n"
             "  <!--inside-->\n"
             "  <!--  spaced  -->\n"
             "  <?target  some data?>\n"
             "  <?bare?>\n"
             "  <b:X xmlns:b=\"urn:b\" xmlns:c=\"urn:c\"><c:Y/></b:X>\n"
             "  <T> padded &co; text </T>\n"
             "  <M>one<E/>two<!--c--><![CDATA[<raw>&]]>three</M>\n"
             "  <Empty></Empty>\n"
             "</R>\n<!--after-->");
  // The normal form, as this output shows: the comments and processing instructions outside the
  // root are dropped, and so is the document type declaration, whose entity is expanded with its
  // &amp; escaped again. Namespace declarations come before the other attributes, and character
  // references in attribute values are written in hexadecimal. A comment gains a blank on each
  // side only where it has none. Blanks between a target and its data shrink to one. A namespace
  // declaration repeated from an ancestor goes. Mixed content stays on one line, while
  // element-only content is indented.
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_EQ(read_file(root),
            kDeclaration +
                "<R xmlns=\"urn:d\" xmlns:b=\"urn:b\" a=\"&amp;&lt;&gt;&quot;&apos;&#xA;&#xD;&#x9;\">\n"
                "  <!-- inside -->\n"
                "  <!--  spaced  -->\n"
                "  <?target some data?>\n"
                "  <?bare?>\n"
                "  <b:X xmlns:c=\"urn:c\">\n"
                "    <c:Y />\n"
                "  </b:X>\n"
                "  <T> padded Orlent &amp; Co text </T>\n"
                "  <M>one<E />two<!-- c --><![CDATA[<raw>&]]>three</M>\n"
                "  <Empty />\n"
                "</R>");
}

// The root path is a symbolic link to a vendor's file with mode 0640.
TEST_F(RootFileTest, ExistingFileKeepsPermissionsAndLinks) {
  const fs::path real = tmp.path() / "vendor" / "root.xml";
  write_file(real, "<MVCI_PDU_API_ROOT/>");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(root.parent_path());
  fs::create_symlink(real, root);
  // The link stays a link; the new content goes to the file it points to.
  ASSERT_EQ(install().status, 0);
  EXPECT_TRUE(fs::is_symlink(root));
  EXPECT_EQ(read_file(real), kDeclaration + "<MVCI_PDU_API_ROOT>\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>");
  // The target keeps its own 0640 rather than getting the 0644 of a new file.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The lock goes with the file really written, wherever it is named from.
  std::vector<std::string> names;
  // The lock file stands beside the target, and none is made beside the link.
  for (const auto& entry : fs::directory_iterator(real.parent_path())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, UnorderedElementsAre("root.xml", "root.xml.lock"));
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml"));
}

// A plain file sits where a folder of the root path must be, so the folders cannot be made.
TEST_F(RootFileTest, FoldersThatCannotBeMadeEndTheInstall) {
  write_file(tmp.path() / "plain", "not a folder");
  root = tmp.path() / "plain" / "pdu_api_root.xml";
  const RunResult result = install();
  // Status 4 is the failure to make folders; the log names the path that is in the way, with the
  // system's reason.
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(records().back(), "ERROR Failed to create directories for root file at " +
                                  (tmp.path() / "plain").string() + ": File exists");
  // The file that is in the way is not touched.
  EXPECT_EQ(read_file(tmp.path() / "plain"), "not a folder");

  // For an uninstall the same path just means there is no root file, so it succeeds with nothing
  // to remove.
  EXPECT_EQ(uninstall().status, 0);
  EXPECT_EQ(records().back(),
            "INFO Root file does not exist at: " + root.string() + " during uninstall. Nothing to remove.");
}

// A replacement that fails part-way must leave the old file as it was: here
// the new content outgrows the file size limit while it is written.
TEST_F(RootFileTest, FailedWriteLeavesTheOldFileWhole) {
  // The rewritten file still holds the 8192-character comment, so it cannot fit into 4096 bytes.
  const std::string original =
      "<MVCI_PDU_API_ROOT><!--" + std::string(8192, 'x') + "--></MVCI_PDU_API_ROOT>";
  write_file(root, original);
  RunOptions options;
  // The run may write no file past 4096 bytes, so the replacement fails part-way; the original was
  // written by the test and is read without trouble.
  options.file_size_limit = 4096;
  const RunResult result = install(options);
  // A write failure gives a status above the refusal's 5 and is reported on standard error.
  EXPECT_GT(result.status, 5);
  EXPECT_THAT(result.err, HasSubstr("cannot write root file " + root.string()));
  EXPECT_EQ(read_file(root), original);
  // Neither a temporary file nor a truncated root file is left, only the root file and its lock.
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));
  // The log ends with the insertion, which happens in memory: without a used() line, no write took
  // place.
  EXPECT_THAT(records(), ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3", located(),
                                     "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root."));
}

// As root, the run is made as user 65534, so that the permission bits bind it as well; as any
// other user they bind already.
TEST_F(RootFileTest, FolderWithoutWriteAccessLeavesTheOldFileWhole) {
  std::optional<uid_t> user;
  if (geteuid() == 0) {
    user = 65534;  // nobody: permission bits bind it
  }
  // Others may pass through and list tmp, so the unprivileged user can reach the root folder and
  // the log folder.
  fs::permissions(tmp.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec,
                  fs::perm_options::add);
  fs::create_directories(log.parent_path());
  // Anyone may write the log folder, so the run can log even as another user.
  fs::permissions(log.parent_path(), fs::perms::all);
  const std::string original = "<MVCI_PDU_API_ROOT/>";
  write_file(root, original);
  // Everyone, the owner too, may read and pass through the root folder but not write it, so
  // neither a temporary file nor a lock file can be made there.
  fs::permissions(root.parent_path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  RunOptions options;
  options.user = user;
  const RunResult result = install(options);
  // 126 is the status that ends the test when the run cannot be started as the other user.
  if (result.status == 126) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_GT(result.status, 5);
  EXPECT_THAT(result.err, HasSubstr("cannot write root file"));
  EXPECT_EQ(read_file(root), original);
  // No lock file could be made, so the root file stands alone.
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml"));
  // The success line is never logged.
  EXPECT_NE(records().back(), used());
}

// A BEL character cannot appear in an XML 1.0 document, so an entry with this path is refused
// before anything is written.
TEST_F(RootFileTest, PathsThatNoXmlFileCanCarryAreRefused) {
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  const RunResult refused = drovane("INSTALLFOLDER=/opt/bell\x07");
  EXPECT_GT(refused.status, 5);
  EXPECT_THAT(refused.err, HasSubstr("cannot write root file"));
  EXPECT_EQ(read_file(root), "<MVCI_PDU_API_ROOT/>");

  // A tab is allowed, and is written so that it survives the next reading.
  ASSERT_EQ(drovane("INSTALLFOLDER=/opt/a\tb").status, 0);
  // A literal tab in an attribute value would become a blank when the file is read back, so it is
  // written as &#x9;.
  EXPECT_THAT(read_file(root), HasSubstr("<LIBRARY_FILE URI=\"file:///opt/a&#x9;b/libvelmora.so.1.2.3\" />"));
  ASSERT_EQ(uninstall().status, 0);
  // The uninstall finds the entry, tab and all, and leaves the root empty.
  EXPECT_EQ(read_file(root), kDeclaration + "<MVCI_PDU_API_ROOT />");
}

// The folder name holds a double quote, a backslash followed by the letter n, and a tab.
TEST_F(RootFileTest, FinalLogLineQuotesThePath) {
  root = tmp.path() / "we\"ird\\na\tme" / "root.xml";
  ASSERT_EQ(install().status, 0);
  // In the final line the quote, the backslash and the tab are escaped: we"ird\na<tab>me becomes
  // we\"ird\\na\tme inside double quotes.
  std::string expected = (tmp.path() / "we\\\"ird\\\\na\\tme" / "root.xml").string();
  EXPECT_EQ(records().back(), "INFO Using root file at: \"" + expected + "\"");
  // The earlier "does not exist" line carries the path unescaped.
  EXPECT_EQ(records().at(1), "INFO Root file does not exist at: " + root.string() + ". Creating empty root.");
}

// The rename that replaces the root file needs only the folder's write
// permission; a user who may not write the file itself must not get to
// replace it (and own it) through a group-writable folder.
TEST_F(RootFileTest, UserWhoMayNotWriteTheRootFileCannotReplaceIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files of another owner and run as an unprivileged user";
  constexpr uid_t kUser = 65534;  // an account without privileges; it needs no entry of its own
  open_to_other_users();
  // A lock file the user may open, as an administrator may have left it:
  // the root file's own permissions still bind.
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  // Run as root with a strict umask, this uninstall only makes the lock file, which comes out
  // 0600.
  RunOptions strict;
  strict.umask = 077;
  ASSERT_EQ(uninstall_with(strict).status, 0);
  const std::string original = read_file(root);
  open_to_other_users();
  const fs::path lock_file = root.string() + ".lock";
  // The lock file is then opened to everyone (0666), so taking the lock is no obstacle to the
  // user.
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  // The folder's group is the user's, with group write, so the user may make files in it and
  // rename them over the root file.
  ASSERT_EQ(chown(root.parent_path().c_str(), 0, kUser), 0);
  fs::permissions(root.parent_path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                          fs::perms::others_exec);
  // The root file belongs to root:root with 0644, so the user may read it but not write it.
  ASSERT_EQ(chown(root.c_str(), 0, 0), 0);
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  RunOptions as_user;
  as_user.user = kUser;
  // Both an install and an uninstall are run as the user.
  expect_both_refused(as_user);
  EXPECT_EQ(read_file(root), original);
  struct stat status {};
  ASSERT_EQ(stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  // The owner and the mode are unchanged, so no file made by the user took the root file's place.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The install still reads the file, to say whether its entry is there;
  // neither run goes further.
  const auto logged = records();
  // The first four lines belong to the uninstall run by root. The user's install gets as far as
  // reading the file, and the user's uninstall only logs its start.
  EXPECT_THAT(std::vector<std::string>(logged.begin() + 4, logged.end()),
              ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3", located(),
                          "INFO Drovane started for uninstall"));
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));

  // Once the file's group may write it, the user may replace it; the file
  // keeps its mode and its group, so the rest of the group still may.
  ASSERT_EQ(chown(root.c_str(), 0, kUser), 0);
  // Now the root file's group, the user's own, may write it.
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read);
  const RunResult allowed = install(as_user);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // The user replaced the file, with our entry added.
  EXPECT_EQ(read_file(root), kDeclaration + "<MVCI_PDU_API_ROOT>\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>");
  ASSERT_EQ(stat(root.c_str(), &status), 0);
  // The new file keeps the old group and the 0664 mode, so the other members of the group may
  // still write it after the user has.
  EXPECT_EQ(status.st_gid, kUser);
  EXPECT_EQ(status.st_mode & 07777, 0664u);

  // A lock file the user cannot open is still the one the others hold: the
  // run does not go on without it.
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write);
  // The lock file is now 0600 and owned by root, so the user cannot open it.
  const std::string before = read_file(root);
  const RunResult unlockable = drovane("UNINSTALL", as_user);
  // Status 8 ends the run: it does not go on without the lock the others take, and the file stays
  // as it was.
  EXPECT_EQ(unlockable.status, 8);
  EXPECT_EQ(unlockable.err, "drovane: cannot write root file " + root.string() + ": lock file " +
                                lock_file.string() + " cannot be opened for writing: Permission denied\n");
  EXPECT_EQ(read_file(root), before);
}

// File names from 240 up to 255 characters. With 255, appending ".lock" would give 260 characters,
// so the names the run makes must be kept within what the folder allows.
TEST_F(RootFileTest, LongestFileNamesTheFolderAllows) {
  for (const size_t length : {size_t{240}, size_t{248}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE(length);
    // Each length gets a folder of its own, so no file of an earlier round appears in the listing.
    root = tmp.path() / ("n" + std::to_string(length)) / std::string(length, 'r');
    ASSERT_EQ(install().status, 0) << length;
    EXPECT_EQ(read_file(root), kNewRootFile);
    const RunResult removed = uninstall();
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(read_file(root), kDeclaration + kEmptyRootStart + " />");
    EXPECT_EQ(records().back(), used());
    // The root file and its lock file; nothing left over.
    const auto names = folder_listing();
    // Exactly two names, so no temporary file was left.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], root.filename());
    EXPECT_TRUE(names[1].ends_with(".lock")) << names[1];
    // The lock file's name ends in ".lock" and still fits in 255 characters.
    EXPECT_LE(names[1].size(), 255u);
  }
}

// The root path is a symbolic link whose final target does not exist yet; its folder does.
TEST_F(RootFileTest, DanglingLinkIsWrittenThroughAndCreatesItsTarget) {
  struct Case {
    const char* name;
    // Relative targets are resolved against the folder of the link that names them.
    std::vector<std::string> chain;  // link targets, the last one missing
  };
  const Case cases[] = {
      {"relative", {"../real/root.xml"}},
      {"absolute", {(tmp.path() / "real" / "root.xml").string()}},
      {"chain", {"second.xml", "../real/root.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with both folders new, so no link or target is left from an earlier case.
    fs::remove_all(root.parent_path());
    fs::remove_all(tmp.path() / "real");
    fs::create_directories(root.parent_path());
    fs::create_directories(tmp.path() / "real");
    fs::path link = root;
    for (const std::string& target : c.chain) {
      fs::create_symlink(target, link);
      // With an absolute target, operator/ returns that target, so the same step serves both
      // kinds. In "chain", root links to second.xml beside it, and that one links on to
      // ../real/root.xml.
      link = link.parent_path() / target;
    }
    const fs::path target = tmp.path() / "real" / "root.xml";
    // The log is counted only where it exists, because before the first round no run has made it;
    // only the lines of this round are compared.
    const size_t logged = fs::exists(log) ? records().size() : 0;
    const RunResult result = install();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(root));
    EXPECT_EQ(read_file(target), kNewRootFile);
    const auto logged_now = records();
    // A link whose target is missing counts as no file: the install creates the target through the
    // link.
    EXPECT_THAT(std::vector<std::string>(logged_now.begin() + static_cast<long>(logged), logged_now.end()),
                ElementsAre("INFO Drovane started. Install folder: /opt/velmora_1.2.3",
                            "INFO Root file does not exist at: " + root.string() + ". Creating empty root.",
                            "INFO Inserted MVCI_PDU_API with SHORT_NAME '" + kShortName + "' into root.", used()));
    ASSERT_EQ(uninstall().status, 0);
    // The uninstall too writes through the link and leaves it a link.
    EXPECT_TRUE(fs::is_symlink(root));
    EXPECT_EQ(read_file(target), kDeclaration + kEmptyRootStart + " />");
  }
}

// A run ended by a signal while it writes leaves no temporary file beside
// the root file, and the root file as it was.
TEST_F(RootFileTest, RunKilledWhileWritingLeavesNothingBehind) {
  // The file size limit stops the write deterministically.
  const std::string small = "<MVCI_PDU_API_ROOT><!--" + std::string(8192, 'x') + "--></MVCI_PDU_API_ROOT>";
  // The file is larger than the 4096-byte limit, so rewriting it must cross that limit.
  write_file(root, small);
  RunOptions limited;
  limited.file_size_limit = 4096;
  // Crossing the limit now raises SIGXFSZ instead of failing the write, and the status is minus
  // that signal's number.
  limited.file_size_signal = true;
  EXPECT_EQ(install(limited).status, -SIGXFSZ);
  EXPECT_EQ(read_file(root), small);
  // Even a run ended by SIGXFSZ leaves no temporary file, and the root file stays as it was.
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));

  // The others arrive from outside, as soon as the temporary file appears;
  // a file large enough keeps the run writing for a while.
  const std::string large = kDeclaration + "<MVCI_PDU_API_ROOT><!-- " + std::string(24 << 20, 'x') + " --></MVCI_PDU_API_ROOT>";
  // The 24 MiB comment keeps the run writing long enough for a signal to reach it.
  write_file(root, large);
  // The watch reports each file created in the root folder, so the signal can be sent as soon as
  // the temporary file appears.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, root.parent_path().c_str(), IN_CREATE), 0);
  // Three signals that can be caught; SIGKILL is left to
  // LeftoversOfKilledRunsAreRemovedAndNothingElse.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    bool killed = false;
    // At most five tries. A run that ends with 0 wrote its entry before the signal came, so the
    // file is restored and the run tried again.
    for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
      const RunResult result = signalled_while_writing(watch, signal_number);
      if (result.status == 0) {
        write_file(root, large);  // it finished first; try again
        continue;
      }
      killed = true;
      EXPECT_EQ(result.status, -signal_number);
      // The run ended by the signal leaves neither a temporary file nor a changed root file.
      EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));
      EXPECT_EQ(read_file(root), large);
    }
    EXPECT_TRUE(killed) << "every run finished before the signal came";
  }
  close(watch);
}

// A root file, links followed, that is not a regular file is refused at
// once: nothing waits on a FIFO, reads a device without end, or makes a lock
// file beside it.
TEST_F(RootFileTest, RootFileThatIsNotARegularFileIsRefusedAtOnce) {
  // Targets that are made outside the root folder, so the test can show that nothing is made
  // beside them either.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root.parent_path());
  // Kept outside the cases so that the loop can close the socket once its case is done; -1 means
  // no socket is open.
  int socket_fd = -1;
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(root.c_str(), 0666), 0); }, "Is a FIFO"},
      {"link to a FIFO elsewhere",
       [&] {
         ASSERT_EQ(mkfifo((elsewhere / "fifo").c_str(), 0666), 0);
         fs::create_symlink(elsewhere / "fifo", root);
       },
       "Is a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", root); }, "Is a character device"},
      {"link to /dev/null", [&] { fs::create_symlink("/dev/null", root); }, "Is a character device"},
      {"socket",
       [&] {
         socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // strcpy also copies the terminating NUL, so the path must be shorter than sun_path.
         ASSERT_LT(root.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, root.c_str());
         ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       },
       "Is a socket"},
      {"link to a folder",
       [&] {
         fs::create_directories(elsewhere / "folder");
         fs::create_symlink(elsewhere / "folder", root);
       },
       "Is a directory"},
  };
  // A lock file made beside a link's target would appear as /dev/null.lock. Whether one existed
  // before is recorded, so that the test only checks that none has come into being.
  const bool null_lock_before = fs::exists("/dev/null.lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The contents of elsewhere before the runs, compared afterwards to show that nothing was made
    // beside a target.
    std::vector<fs::path> around;
    for (const auto& entry : fs::directory_iterator(elsewhere)) around.push_back(entry.path());
    for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
      SCOPED_TRACE(argument);
      const RunResult result = drovane(argument);
      EXPECT_EQ(result.status, 3);
      EXPECT_EQ(result.err, "");
      const auto logged = records();
      EXPECT_EQ(logged.at(logged.size() - 2), located());
      // Status 3 and a read error named after the file type; every kind is refused before any
      // reading.
      EXPECT_EQ(logged.back(), "ERROR Failed to read root file at " + root.string() + ": " + c.reason);
    }
    // No lock file is made beside the link either.
    EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml"));
    std::vector<fs::path> around_after;
    for (const auto& entry : fs::directory_iterator(elsewhere)) around_after.push_back(entry.path());
    EXPECT_THAT(around_after, ::testing::UnorderedElementsAreArray(around));
    // std::exchange sets socket_fd back to -1, so a later case does not close it a second time.
    if (socket_fd >= 0) close(std::exchange(socket_fd, -1));
    // Removes the FIFO, the socket or the link itself; for the link to a folder, the folder it
    // points to stays.
    fs::remove(root);
  }
  EXPECT_EQ(fs::exists("/dev/null.lock"), null_lock_before);
}

// Reading stops at the size the XML reader takes; a larger file is not read
// at all (this one is sparse, so it costs no disk).
TEST_F(RootFileTest, RootFileLargerThanTheReaderTakesIsNotRead) {
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  // A sparse file of 1 << 31 = 2,147,483,648 bytes, one more than a 32-bit int can count.
  fs::resize_file(root, uintmax_t{1} << 31);
  const RunResult result = uninstall();
  EXPECT_EQ(result.status, 3);
  // The size alone decides it: the run refuses before reading, and the file keeps its size.
  EXPECT_EQ(records().back(), "ERROR Failed to read root file at " + root.string() + ": File too large");
  EXPECT_EQ(fs::file_size(root), uintmax_t{1} << 31);
}

// --absolute-names keeps getfacl from printing a note about the leading slash, and --numeric gives
// ids rather than names. Standard error is merged, so that an error shows up in the comparison
// too.
std::string acl_of(const fs::path& path) {
  return command_output("getfacl --absolute-names --numeric '" + path.string() + "' 2>&1");
}

// The new file takes the old one's place with what the old one had: owner
// and group, mode, ACL and extended attributes.
TEST_F(RootFileTest, ReplacementKeepsOwnerModeAclAndExtendedAttributes) {
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  ASSERT_EQ(chmod(root.c_str(), 0644), 0);
  constexpr char kName[] = "user.velmora.test";
  constexpr char kValue[] = "kept";
  // The value is 4 bytes, without its terminating NUL.
  if (setxattr(root.c_str(), kName, kValue, sizeof kValue - 1, 0) != 0) {
    GTEST_SKIP() << "the test folder's file system takes no user extended attributes: " << strerror(errno);
  }
  // setfacl prints nothing when it succeeds; any output means the file system takes no ACLs.
  const std::string acl_added = command_output("setfacl -m u:65534:rw '" + root.string() + "' 2>&1");
  if (!acl_added.empty()) GTEST_SKIP() << "the test folder's file system takes no ACLs: " << acl_added;
  // As root, the owner and the group are set to 1 and 65534, which a file made by the run would
  // not get by itself.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(root.c_str(), 1, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(root.c_str(), &before), 0);
  const std::string acl_before = acl_of(root);
  // The entry for user 65534 appears in getfacl's output.
  ASSERT_THAT(acl_before, HasSubstr("user:65534:rw-"));

  for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
    SCOPED_TRACE(argument);
    const RunResult result = drovane(argument);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(records().back(), used());
    struct stat after {};
    ASSERT_EQ(stat(root.c_str(), &after), 0);
    // The run made a new file, so the mode, the owners, the ACL and the attribute all had to be
    // carried over to it.
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(acl_of(root), acl_before);
    // getxattr writes the 4 bytes without a NUL; the zero-filled buffer ends the string for STREQ.
    char value[16] = {};
    EXPECT_EQ(getxattr(root.c_str(), kName, value, sizeof value), static_cast<ssize_t>(sizeof kValue - 1));
    EXPECT_STREQ(value, kValue);
    // The uninstall is compared with the file the install made.
    before = after;
  }
}

// A folder's default ACL reaches every file made in it: the new file
// carries exactly the old one's ACL, none where it had none, and a new root
// file none at all.
TEST_F(RootFileTest, FoldersDefaultAclDoesNotReachTheRootFile) {
  const fs::path folder = root.parent_path();
  fs::create_directories(folder);
  // A default ACL on the folder that gives uid and gid 65534 read and write to every file made in
  // it.
  const std::string default_added = command_output("setfacl -d -m u:65534:rw,g:65534:rw '" + folder.string() + "' 2>&1");
  if (!default_added.empty()) GTEST_SKIP() << "the test folder's file system takes no ACLs: " << default_added;
  struct Case {
    const char* name;
    const char* acl;  // the old file's own ACL, as setfacl takes it; nullptr for no old file
  };
  // An empty ACL string means an old file with nothing beyond its mode; nullptr means there is no
  // old file, so the run makes a new one.
  const Case cases[] = {{"no ACL", ""}, {"an ACL of its own", "u:1:r"}, {"no root file", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root);
    std::string acl_before;
    if (c.acl != nullptr) {
      write_file(root, "<MVCI_PDU_API_ROOT/>");
      // write_file made the file in the folder, so the folder's default ACL reached it; -b takes
      // that away again.
      ASSERT_EQ(command_output("setfacl -b '" + root.string() + "' 2>&1"), "");
      // A nonempty string adds the case's own ACL entry.
      if (*c.acl != 0) {
        ASSERT_EQ(command_output("setfacl -m " + std::string(c.acl) + " '" + root.string() + "' 2>&1"), "");
      }
      ASSERT_EQ(chmod(root.c_str(), 0664), 0);
      acl_before = acl_of(root);
      // Neither entry of the folder's default ACL is left on the old file.
      ASSERT_THAT(acl_before, Not(HasSubstr(":65534:")));
    }
    for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
      SCOPED_TRACE(argument);
      const RunResult result = drovane(argument);
      ASSERT_EQ(result.status, 0) << result.err;
      const std::string acl_after = acl_of(root);
      // Neither install nor uninstall lets the folder's entries onto the file the run made.
      EXPECT_THAT(acl_after, Not(HasSubstr(":65534:")));
      if (c.acl != nullptr) {
        EXPECT_EQ(acl_after, acl_before);
        EXPECT_EQ(mode_of(root), 0664u);
      } else {
        // A file without an ACL has no system.posix_acl_access attribute, and getxattr returns -1.
        EXPECT_EQ(getxattr(root.c_str(), "system.posix_acl_access", nullptr, 0), -1);
        // A new file with no ACL is 0644, as in NewRootFileIs0644WhateverTheUmask.
        EXPECT_EQ(mode_of(root), 0644u);
      }
    }
  }
}

// A file made in a setgid folder takes the folder's group: the new root
// file is given the old one's owner and group back, whoever runs.
TEST_F(RootFileTest, SetgidFolderDoesNotGiveTheRootFileItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up groups and run as an unprivileged user";
  constexpr uid_t kUser = 65534;  // whose own group is 65534
  constexpr gid_t kFolderGroup = 1;
  const fs::path folder = root.parent_path();
  fs::create_directories(folder);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    std::optional<uid_t> runner;
  };
  const Case cases[] = {
      {"root's file, run by root", 0, 0, std::nullopt},
      {"the user's own file, run by the user", kUser, kUser, kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root);
    fs::remove(root.string() + ".lock");
    // With the setgid bit in 02775, each file made in the folder takes the folder's group, 1,
    // rather than the group of the process that makes it.
    ASSERT_EQ(chown(folder.c_str(), c.owner, kFolderGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
    write_file(root, "<MVCI_PDU_API_ROOT/>");
    // The root file's group differs from the folder's, so any file that picks up group 1 shows up
    // below.
    ASSERT_EQ(chown(root.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(root.c_str(), 0664), 0);
    RunOptions options;
    options.user = c.runner;
    for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
      SCOPED_TRACE(argument);
      open_to_other_users();
      const RunResult result = drovane(argument, options);
      ASSERT_EQ(result.status, 0) << result.err;
      // The lock file, made anew in this case's first run, is checked as well as the root file.
      for (const fs::path& file : {root, fs::path(root.string() + ".lock")}) {
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.owner) << file;
        EXPECT_EQ(status.st_gid, c.group) << file;
      }
      // The group-writable mode stays too.
      EXPECT_EQ(mode_of(root), 0664u);
    }
  }
}

// In a folder where a user may make files but may not write the root file,
// that user's runs stop before they make anything there: the root file's
// writers find no lock file of the user's in their way.
TEST_F(RootFileTest, UserWhoMayNotWriteTheRootFileLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files of another owner and run as an unprivileged user";
  constexpr uid_t kUser = 65534;
  open_to_other_users();
  const fs::path folder = root.parent_path();
  struct Case {
    const char* name;
    gid_t folder_group;
    mode_t folder_mode;
  };
  // Two folders where the user may make files: one writable by the user's group, and one that
  // anyone may write, with the sticky bit.
  const Case cases[] = {
      {"group-writable folder", kUser, 0775},
      {"world-writable sticky folder", 0, 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    write_file(root, "<MVCI_PDU_API_ROOT/>");
    ASSERT_EQ(chown(folder.c_str(), 0, c.folder_group), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    // The file is root's, made by the test, and 0644: the user may read it but not write it.
    ASSERT_EQ(chmod(root.c_str(), 0644), 0);
    open_to_other_users();
    RunOptions as_user;
    as_user.user = kUser;
    expect_both_refused(as_user);
    // Neither a lock file nor a temporary file of the user's is left.
    EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml"));
    // The root file's own writer goes on as if the user had never run.
    const RunResult installed = install();
    // Nothing the user's runs did stands in the writer's way: no waiting, no message.
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    EXPECT_EQ(read_file(root), kDeclaration + "<MVCI_PDU_API_ROOT>\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>");
    EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));
  }
}

// Runs killed by a signal that cannot be caught leave their temporary file
// behind; the next run removes such files of its own that are older than
// itself, and nothing else.
TEST_F(RootFileTest, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  // 24 MiB, so the run is still writing when SIGKILL comes.
  const std::string large =
      kDeclaration + "<MVCI_PDU_API_ROOT><!-- " + std::string(24 << 20, 'x') + " --></MVCI_PDU_API_ROOT>";
  write_file(root, large);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, root.parent_path().c_str(), IN_CREATE), 0);
  std::vector<std::string> killed_leftover;
  // Repeated until a run is actually killed while it writes, at most five times.
  for (int attempt = 0; attempt < 5 && killed_leftover.empty(); ++attempt) {
    // SIGKILL cannot be caught, so the temporary file stays behind.
    const RunResult result = signalled_while_writing(watch, SIGKILL);
    if (result.status == 0) {
      write_file(root, large);  // it finished first; try again
      continue;
    }
    EXPECT_EQ(result.status, -SIGKILL);
    for (const std::string& name : folder_listing()) {
      // Every name with the prefix the temporary files use.
      if (name.starts_with(".pdu_api_root.xml.")) killed_leftover.push_back(name);
    }
    // Named as only this tool names its files, and no longer than the
    // folder allows.
    ASSERT_EQ(killed_leftover.size(), 1u);
    // The root file's name after a dot, then ".drovane-tmp." and six letters or digits.
    EXPECT_THAT(killed_leftover[0], ::testing::MatchesRegex("\\.pdu_api_root\\.xml\\.drovane-tmp\\.[A-Za-z0-9]{6}"));
  }
  close(watch);
  ASSERT_EQ(killed_leftover.size(), 1u) << "no run was killed while it wrote";
  EXPECT_EQ(read_file(root), large);

  const fs::path folder = root.parent_path();
  // The file's modification time is set `age` hours in the past; a negative age puts it in the
  // future, so it is newer than the run.
  const auto plant = [&](const std::string& name, std::chrono::hours age) {
    write_file(folder / name, "left\n");
    const auto when = fs::file_time_type::clock::now() - age;
    fs::last_write_time(folder / name, when);
  };
  const std::string ours = ".pdu_api_root.xml.drovane-tmp.";
  // The only one of these to go: the right name, older than the run, a regular file with a single
  // link.
  plant(ours + "Old123", std::chrono::hours(1));   // removed
  plant(ours + "New456", -std::chrono::hours(1));  // newer than the run
  // Not six letters or digits after the prefix: too short, a hyphen, seven characters.
  plant(ours + "bak", std::chrono::hours(1));
  plant(ours + "Ab-123", std::chrono::hours(1));
  plant(ours + "Abc1234", std::chrono::hours(1));
  // No leading dot, or the name of another root file.
  plant("pdu_api_root.xml.drovane-tmp.Abc123", std::chrono::hours(1));
  plant(".other.xml.drovane-tmp.Abc123", std::chrono::hours(1));
  // An administrator's copies, named as temporary files once were.
  plant(".pdu_api_root.xml.backup", std::chrono::hours(1));
  plant(".pdu_api_root.xml.old001", std::chrono::hours(1));
  plant(".pdu_api_root.xml.Abc123", std::chrono::hours(1));
  plant("mine", std::chrono::hours(1));
  // A hard link gives the file two links, so it is kept, and so is "mine" itself.
  fs::create_hard_link(folder / "mine", folder / (ours + "Hrd123"));
  // A symbolic link with the right name is kept as well.
  fs::create_symlink("mine", folder / (ours + "Lnk123"));
  std::vector<std::string> kept = {".other.xml.drovane-tmp.Abc123", ".pdu_api_root.xml.Abc123",
                                   ".pdu_api_root.xml.backup", ".pdu_api_root.xml.old001", ours + "Ab-123",
                                   ours + "Abc1234", ours + "Hrd123", ours + "Lnk123", ours + "New456", ours + "bak",
                                   "mine", "pdu_api_root.xml", "pdu_api_root.xml.drovane-tmp.Abc123",
                                   "pdu_api_root.xml.lock"};
  // As root, a file of the right name and age that belongs to user 65534 is kept too, because it
  // is not the runner's.
  if (geteuid() == 0) {
    plant(ours + "Oth789", std::chrono::hours(1));
    ASSERT_EQ(chown((folder / (ours + "Oth789")).c_str(), 65534, 65534), 0);
    kept.push_back(ours + "Oth789");
  }
  // Sorted, as folder_listing is compared in order here.
  std::sort(kept.begin(), kept.end());

  // A small root file, so this run is not killed and ends normally.
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  const RunResult result = uninstall();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(folder_listing(), ElementsAreArray(kept));
}

// Entity references may nest 512 deep, in content and in attribute values
// alike; one more is refused in both with the same reason.
TEST_F(RootFileTest, EntityReferencesNestFiveHundredTwelveDeep) {
  // e1 is "deep", and every further entity refers to the one before it, so a reference to e`depth`
  // nests `depth` levels.
  const auto chain = [](int depth, bool in_attribute) {
    std::string doc = "<!DOCTYPE R [<!ENTITY e1 \"deep\">";
    for (int i = 2; i <= depth; ++i) {
      doc += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    }
    const std::string top = "&e" + std::to_string(depth) + ";";
    return doc + "]>" + (in_attribute ? "<R a=\"" + top + "\"/>" : "<R><X>" + top + "</X></R>");
  };
  for (const bool in_attribute : {false, true}) {
    SCOPED_TRACE(in_attribute ? "attribute" : "content");
    // At 512 levels the file is accepted and written with the reference expanded.
    write_file(root, chain(512, in_attribute));
    const RunResult accepted = uninstall();
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(read_file(root), kDeclaration + (in_attribute ? "<R a=\"deep\" />" : "<R>\n  <X>deep</X>\n</R>"));

    // One level more is refused in content and in an attribute value alike, with the same reason,
    // and the file is left as it was.
    const std::string deeper = chain(513, in_attribute);
    write_file(root, deeper);
    EXPECT_EQ(uninstall().status, 3);
    EXPECT_EQ(records().back(),
              "ERROR Failed to parse root file at " + root.string() + ": entity references nested too deeply");
    EXPECT_EQ(read_file(root), deeper);
  }
}

}  // namespace
}  // namespace drovane_test
