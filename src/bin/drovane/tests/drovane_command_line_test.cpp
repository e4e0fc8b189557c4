// The front of the tool: arguments, the version from the program's folder,
// the environment, the log and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <ctime>
#include <functional>
#include <regex>

#include "harness.h"

namespace drovane_test {
namespace {

using ::testing::ElementsAre;

// Each test runs the built program through the harness; program, root, log, work and tmp come from
// Installation, and a test may point log elsewhere before its runs.
class CommandLineTest : public ::testing::Test, protected Installation {
 protected:
  // Runs the usual program with the fixture's environment, so only the arguments vary.
  RunResult drovane(std::vector<std::string> args) const {
    return drovane_at(program, std::move(args), environment());
  }

  // The working folder is always work, which is why the expectations resolve relative install and
  // config folders against it.
  RunResult drovane_at(const fs::path& at, std::vector<std::string> args,
                       std::map<std::string, std::string> env) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.cwd = work;
    return run(at, options);
  }

  // The installed entry's lines that carry the version and the paths.
  std::string entry_line(const std::string& element) const {
    const std::string content = read_file(root);
    // The first line starting with the element's opening tag, up to its newline; a missing element
    // gives "", and a missing newline gives the rest of the file.
    const size_t start = content.find("<" + element);
    if (start == std::string::npos) return "";
    return content.substr(start, content.find('\n', start) - start);
  }
};

// No argument exits 1, apart from the 2 of an unrecognised argument, and the run stops before
// making the log folder or the root file's folder.
TEST_F(CommandLineTest, NoArgumentWritesUsageAndTouchesNothing) {
  const RunResult result = drovane({});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, usage_line());
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(log.parent_path()));
  EXPECT_FALSE(fs::exists(root.parent_path()));
}

TEST_F(CommandLineTest, ArgumentOfNeitherFormIsAUsageError) {
  // Each of these differs from an accepted form by case, spacing, quotes around the whole
  // INSTALLFOLDER= argument, a missing '=', a quote inside the word, or being empty; all exit 2
  // before any file is made.
  for (const std::string& argument :
       std::vector<std::string>{"install", "uninstall", "UNINSTALLX", "Uninstall", "\"INSTALLFOLDER=/opt/x\"", "INSTALLFOLDER",
        "installfolder=/opt/x", "", " UNINSTALL", "UN\"INSTALL"}) {
    SCOPED_TRACE(argument);
    const RunResult result = drovane({argument});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, usage_line());
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(log.parent_path()));
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST_F(CommandLineTest, UninstallMayBeQuotedAnyNumberOfTimes) {
  // Quotes are stripped from each end separately and in any number, so unbalanced ones still leave
  // UNINSTALL, as the cases with quotes on one side only show.
  for (const std::string& argument : std::vector<std::string>{"UNINSTALL", "\"UNINSTALL\"", "\"\"UNINSTALL\"\"", "\"UNINSTALL", "UNINSTALL\"\"\""}) {
    SCOPED_TRACE(argument);
    // The log folder is removed each time, so the log holds only this case's two records.
    fs::remove_all(log.parent_path());
    const RunResult result = drovane({argument});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(log_records(log),
                ElementsAre("INFO Drovane started for uninstall",
                            "INFO Root file does not exist at: " + root.string() +
                                " during uninstall. Nothing to remove."));
    // Uninstall with no root file neither makes the root file nor its folder.
    EXPECT_FALSE(fs::exists(root.parent_path()));
  }
}

TEST_F(CommandLineTest, ArgumentsAfterTheFirstAreIgnored) {
  // Only the first argument chooses the action; whatever bytes a later one holds, the run goes on.
  EXPECT_EQ(drovane({"UNINSTALL", "extra"}).status, 0);
  EXPECT_EQ(drovane({"UNINSTALL", "\xff\xfe"}).status, 0);
  // INSTALLFOLDER= first wins over a later UNINSTALL, so this run installs and makes the root file
  // with the entry.
  EXPECT_EQ(drovane({"INSTALLFOLDER=/opt/x", "UNINSTALL"}).status, 0);
  EXPECT_EQ(entry_line("LIBRARY_FILE"), "<LIBRARY_FILE URI=\"file:///opt/x/libvelmora.so.1.2.3\" />");
  EXPECT_THAT(log_records(log),
              ElementsAre("INFO Drovane started for uninstall",
                          "INFO Root file does not exist at: " + root.string() + " during uninstall. Nothing to remove.",
                          "INFO Drovane started for uninstall",
                          "INFO Root file does not exist at: " + root.string() + " during uninstall. Nothing to remove.",
                          "INFO Drovane started. Install folder: /opt/x",
                          "INFO Root file does not exist at: " + root.string() + ". Creating empty root.",
                          "INFO Inserted MVCI_PDU_API with SHORT_NAME 'Orlent_DPDU_API_1_2_3' into root.",
                          "INFO Using root file at: \"" + root.string() + "\""));
}

TEST_F(CommandLineTest, InstallFolderLosesOnlyItsOuterQuotes) {
  struct Case {
    std::string argument;
    std::string folder;
    std::string uri;
  };
  // Only outer quotes go; an inner one stays and is written as &quot; in the URI. A trailing slash
  // disappears from the URI only, and a relative or empty folder is made absolute against work in
  // the URI while the log keeps the argument as given.
  const Case cases[] = {
      {"INSTALLFOLDER=\"/opt/x\"", "/opt/x", "file:///opt/x/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=\"\"/opt/x\"\"\"", "/opt/x", "file:///opt/x/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=/opt/my \"x\"", "/opt/my \"x", "file:///opt/my &quot;x/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=/opt/x/", "/opt/x/", "file:///opt/x/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=opt/x", "opt/x", "file://" + work.string() + "/opt/x/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=", "", "file://" + work.string() + "/libvelmora.so.1.2.3"},
      {"INSTALLFOLDER=\"\"", "", "file://" + work.string() + "/libvelmora.so.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    fs::remove_all(log.parent_path());
    // Both folders are removed, so record 0 of the log is this case's start line and the root file
    // holds only this case's entry.
    fs::remove_all(root.parent_path());
    const RunResult result = drovane({c.argument});
    // ASSERT, since entry_line reads a root file that a failed run may not have made.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(log_records(log).at(0), "INFO Drovane started. Install folder: " + c.folder);
    EXPECT_EQ(entry_line("LIBRARY_FILE"), "<LIBRARY_FILE URI=\"" + c.uri + "\" />");
  }
}

TEST_F(CommandLineTest, VersionComesFromTheProgramsFolderName) {
  struct Case {
    std::string folder;
    std::string short_name;
    std::string library;
    std::string config_dir;
  };
  // The version follows either prefix used here; dots become underscores in the short name while a
  // suffix such as -rc1 is kept. Any other folder name, including a capitalised prefix, gives
  // 0.0.1, and an empty version leaves each name ending at its separator.
  const Case cases[] = {
      {"velmora_1.2.3", "Orlent_DPDU_API_1_2_3", "libvelmora.so.1.2.3", "/usr/share/velmora/1.2.3/"},
      {"D-PDU-API-1.2.3", "Orlent_DPDU_API_1_2_3", "libvelmora.so.1.2.3", "/usr/share/velmora/1.2.3/"},
      {"velmora_2.0.1-rc1", "Orlent_DPDU_API_2_0_1-rc1", "libvelmora.so.2.0.1-rc1", "/usr/share/velmora/2.0.1-rc1/"},
      {"bin", "Orlent_DPDU_API_0_0_1", "libvelmora.so.0.0.1", "/usr/share/velmora/0.0.1/"},
      {"Velmora_1.2.3", "Orlent_DPDU_API_0_0_1", "libvelmora.so.0.0.1", "/usr/share/velmora/0.0.1/"},
      {"velmora_", "Orlent_DPDU_API_", "libvelmora.so.", "/usr/share/velmora/"},
      {"D-PDU-API-", "Orlent_DPDU_API_", "libvelmora.so.", "/usr/share/velmora/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(root.parent_path());
    // The program is run from a folder of the case's name, so the version is read from where the
    // program lies.
    const fs::path at = install_program(tmp.path() / "programs" / c.folder);
    const RunResult result = drovane_at(at, {"INSTALLFOLDER=/opt/v"}, environment());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entry_line("SHORT_NAME"), "<SHORT_NAME>" + c.short_name + "</SHORT_NAME>");
    EXPECT_EQ(entry_line("LIBRARY_FILE"), "<LIBRARY_FILE URI=\"file:///opt/v/" + c.library + "\" />");
    EXPECT_EQ(entry_line("MODULE_DESCRIPTION_FILE"),
              "<MODULE_DESCRIPTION_FILE URI=\"file://" + c.config_dir + "MDF.xml\" />");
    EXPECT_EQ(entry_line("CABLE_DESCRIPTION_FILE"),
              "<CABLE_DESCRIPTION_FILE URI=\"file://" + c.config_dir + "CDF.xml\" />");
  }
}

TEST_F(CommandLineTest, VersionFollowsSymbolicLinksToTheProgram) {
  // A folder named bin alone would give 0.0.1, so a 1.2.3 short name shows the link was followed
  // to the program's own folder.
  const fs::path link_folder = tmp.path() / "bin";
  fs::create_directories(link_folder);
  fs::create_symlink(program, link_folder / "drovane");
  ASSERT_EQ(drovane_at(link_folder / "drovane", {"INSTALLFOLDER=/opt/v"}, environment()).status, 0);
  EXPECT_EQ(entry_line("SHORT_NAME"), "<SHORT_NAME>Orlent_DPDU_API_1_2_3</SHORT_NAME>");

  // Uninstall finds the entry by the same short name.
  ASSERT_EQ(drovane_at(link_folder / "drovane", {"UNINSTALL"}, environment()).status, 0);
  // The last record of an uninstall that changed the root file names the file as used.
  EXPECT_EQ(log_records(log).back(), "INFO Using root file at: \"" + root.string() + "\"");
  // The search text matches the entry's own opening or closing tag but not the root element's tag,
  // where the name goes on with _ROOT.
  EXPECT_EQ(read_file(root).find("MVCI_PDU_API>"), std::string::npos);
}

TEST_F(CommandLineTest, ConfigDirectoryFromTheEnvironmentIsUsedAsGiven) {
  struct Case {
    std::string value;
    std::string mdf;
  };
  // The value is used as given: a trailing slash does not double in the URI, relative and empty
  // values resolve against work, and a value that fails the UTF-8 check falls back to the
  // version's default folder.
  const Case cases[] = {
      {"/etc/mvci", "file:///etc/mvci/MDF.xml"},
      {"/etc/mvci/", "file:///etc/mvci/MDF.xml"},
      {"conf", "file://" + work.string() + "/conf/MDF.xml"},
      {"", "file://" + work.string() + "/MDF.xml"},
      {"\xff/mvci", "file:///usr/share/velmora/1.2.3/MDF.xml"},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(root.parent_path());
    auto env = environment();
    env["PDU_API_CONFIG_DIR"] = c.value;
    ASSERT_EQ(drovane_at(program, {"INSTALLFOLDER=/opt/v"}, env).status, 0);
    EXPECT_EQ(entry_line("MODULE_DESCRIPTION_FILE"), "<MODULE_DESCRIPTION_FILE URI=\"" + c.mdf + "\" />");
    std::string cdf = c.mdf;
    cdf.replace(cdf.size() - 7, 3, "CDF");
    EXPECT_EQ(entry_line("CABLE_DESCRIPTION_FILE"), "<CABLE_DESCRIPTION_FILE URI=\"" + cdf + "\" />");
  }
}

TEST_F(CommandLineTest, LogFolderIsCreatedAndRunsAppend) {
  // Three missing folder levels are made for the log, and each of the three runs appends after the
  // one before.
  log = tmp.path() / "a" / "b" / "c" / "drovane.log";
  ASSERT_EQ(drovane({"UNINSTALL"}).status, 0);
  ASSERT_EQ(drovane({"INSTALLFOLDER=/opt/v"}).status, 0);
  ASSERT_EQ(drovane({"UNINSTALL"}).status, 0);
  const std::string missing = "INFO Root file does not exist at: " + root.string();
  const std::string used = "INFO Using root file at: \"" + root.string() + "\"";
  // The third run finds the root file the second made and removes its entry, so the log ends with
  // the entry's removal and the file's use.
  EXPECT_THAT(log_records(log),
              ElementsAre("INFO Drovane started for uninstall", missing + " during uninstall. Nothing to remove.",
                          "INFO Drovane started. Install folder: /opt/v", missing + ". Creating empty root.",
                          "INFO Inserted MVCI_PDU_API with SHORT_NAME 'Orlent_DPDU_API_1_2_3' into root.", used,
                          "INFO Drovane started for uninstall", "INFO Root file located at: " + root.string(),
                          "INFO Removing MVCI_PDU_API with SHORT_NAME 'Orlent_DPDU_API_1_2_3'", used));
}

// Takes /tmp/velmora, the default log folder, over for one test and puts
// back what was there.
class DefaultLogFolder {
 public:
  // symlink_status sees even a dangling link at the path; whatever is there is renamed aside, and
  // usable_ is false only when that rename failed, in which case the test skips.
  explicit DefaultLogFolder(const fs::path& aside) : aside_(aside) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(kFolder))) {
      fs::rename(kFolder, aside_, error);
      moved_ = !error;
      usable_ = moved_;
    } else {
      usable_ = true;
    }
  }
  // Removes what the test left at the default folder, then renames the moved original back when
  // there was one.
  ~DefaultLogFolder() {
    std::error_code ignored;
    fs::remove_all(kFolder, ignored);
    if (moved_) fs::rename(aside_, kFolder, ignored);
  }
  DefaultLogFolder(const DefaultLogFolder&) = delete;
  DefaultLogFolder& operator=(const DefaultLogFolder&) = delete;

  bool usable() const { return usable_; }
  static inline const fs::path kFolder = "/tmp/velmora";
  static inline const fs::path kLog = kFolder / "drovane.log";

 private:
  fs::path aside_;
  bool moved_ = false;
  bool usable_ = false;
};

// The default log lives in the shared /tmp. Whatever another user planted
// there (a link, a FIFO, a folder they may write) must neither make the tool
// append where it should not nor hold it up.
TEST_F(CommandLineTest, DefaultLogIsUsedOnlyInAFolderNoOneElseMayWrite) {
  // The original folder is kept inside the fixture's tmp while the test owns /tmp/velmora.
  const DefaultLogFolder folder(tmp.path() / "velmora.aside");
  if (!folder.usable()) GTEST_SKIP() << "/tmp/velmora cannot be set aside";
  auto env = environment();
  // Without PDU_API_SETUP_LOG the tool takes the default log in /tmp.
  env.erase("PDU_API_SETUP_LOG");
  // As a careless installer would run it, unless told otherwise.
  const auto drovane_default = [&](const std::string& argument, mode_t umask = 0) {
    RunOptions options;
    options.args = {argument};
    options.env = env;
    options.cwd = work;
    options.umask = umask;
    return run(program, options);
  };
  const fs::perms kReadableByAll = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read;

  // Made by the tool itself: the folder and the log writable by their owner
  // alone, whatever the umask.
  const RunResult first = drovane_default("UNINSTALL");
  ASSERT_EQ(first.status, 0) << first.err;
  // Folder 0755 and log 0644, each writable by its owner alone, even though this run had umask 0.
  EXPECT_EQ(fs::status(DefaultLogFolder::kFolder).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(fs::status(DefaultLogFolder::kLog).permissions() & fs::perms::all, kReadableByAll);
  EXPECT_THAT(log_records(DefaultLogFolder::kLog),
              ElementsAre("INFO Drovane started for uninstall",
                          "INFO Root file does not exist at: " + root.string() + " during uninstall. Nothing to remove."));

  // A file the planted link points to; its content must stay unchanged in every case.
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "precious\n");
  const std::string cannot_open = "drovane: cannot open log file " + DefaultLogFolder::kLog.string() + ": ";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  // Keeps a FIFO's read end open across the run, so the non-blocking open succeeds and the
  // regular-file check is what refuses; it is closed after each run.
  int reader = -1;
  // A link, dangling or not, fails the O_NOFOLLOW open; a FIFO with no reader fails the
  // non-blocking open for writing; the folder cases fail the folder checks before any open.
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(victim, DefaultLogFolder::kLog); }, "Too many levels of symbolic links"},
      {"link to a missing file", [&] { fs::create_symlink(tmp.path() / "missing", DefaultLogFolder::kLog); },
       "Too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(DefaultLogFolder::kLog.c_str(), 0666), 0); }, "No such device or address"},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(mkfifo(DefaultLogFolder::kLog.c_str(), 0666), 0);
         reader = open(DefaultLogFolder::kLog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "not a regular file"},
      {"folder writable by its group",
       [&] { fs::permissions(DefaultLogFolder::kFolder, fs::perms::group_write, fs::perm_options::add); },
       "log folder /tmp/velmora may be written by other users"},
      {"folder writable by all", [&] { fs::permissions(DefaultLogFolder::kFolder, fs::perms::all); },
       "log folder /tmp/velmora may be written by other users"},
      {"sticky folder writable by all",
       [&] { fs::permissions(DefaultLogFolder::kFolder, fs::perms::all | fs::perms::sticky_bit); },
       "log folder /tmp/velmora may be written by other users"},
      {"folder of another user", [&] { ASSERT_EQ(chown(DefaultLogFolder::kFolder.c_str(), geteuid() + 1, getegid()), 0); },
       "log folder /tmp/velmora is not a folder owned by this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(DefaultLogFolder::kLog);
    // Each case starts from a 0755 folder owned by this user, undoing what the previous case
    // planted.
    fs::permissions(DefaultLogFolder::kFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(chown(DefaultLogFolder::kFolder.c_str(), geteuid(), getegid()), 0);
    write_file(DefaultLogFolder::kLog, "");
    // Cases that plant a link or FIFO need the name free, while folder cases keep the empty log so
    // only the folder check can refuse.
    if (std::string(c.name).find("folder") == std::string::npos) fs::remove(DefaultLogFolder::kLog);
    c.plant();
    // An install is tried so that the refusal can be seen leaving no root file behind.
    const RunResult result = drovane_default("INSTALLFOLDER=/opt/x");
    if (reader >= 0) close(std::exchange(reader, -1));
    // Every case exits 7 with the log path and the system's or the folder check's reason on
    // stderr.
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.err, cannot_open + c.reason + "\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(fs::exists(root));
  }

  // Back in order, the log is used again.
  fs::remove(DefaultLogFolder::kLog);
  ASSERT_EQ(chown(DefaultLogFolder::kFolder.c_str(), geteuid(), getegid()), 0);
  fs::permissions(DefaultLogFolder::kFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  // The log was removed, so this run makes it anew under umask 077; it still ends 0644 because the
  // mode is set after it is made.
  EXPECT_EQ(drovane_default("UNINSTALL", 077).status, 0);
  EXPECT_EQ(log_records(DefaultLogFolder::kLog).size(), 2u);
  EXPECT_EQ(fs::status(DefaultLogFolder::kLog).permissions() & fs::perms::all, kReadableByAll);
}

TEST_F(CommandLineTest, LogLinesCarryTheLocalTime) {
  // before and after bracket the run; the stamp has whole seconds, hence the one-second slack on
  // each side.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(drovane({"UNINSTALL"}).status, 0);
  const std::time_t after = std::time(nullptr);
  const std::string first_line = read_file(log).substr(0, read_file(log).find('\n'));
  std::smatch match;
  const std::regex stamp(R"(\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[drovane\]\[INFO\] .*)");
  ASSERT_TRUE(std::regex_match(first_line, match, stamp)) << first_line;
  std::tm local{};
  local.tm_year = std::stoi(match[1]) - 1900;
  local.tm_mon = std::stoi(match[2]) - 1;
  local.tm_mday = std::stoi(match[3]);
  local.tm_hour = std::stoi(match[4]);
  local.tm_min = std::stoi(match[5]);
  local.tm_sec = std::stoi(match[6]);
  // -1 lets mktime decide whether daylight saving applied, as localtime_r did when the stamp was
  // written.
  local.tm_isdst = -1;
  const std::time_t logged = std::mktime(&local);
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after + 1);
}

TEST_F(CommandLineTest, LogFileThatCannotBeOpenedStopsBeforeTheRootFile) {
  const std::string original = "<MVCI_PDU_API_ROOT/>";
  write_file(root, original);
  // A folder's path and an empty name each fail to open as a log file, for install and uninstall
  // alike.
  for (const std::string& unusable : {tmp.path().string(), std::string()}) {
    SCOPED_TRACE(unusable);
    auto env = environment();
    env["PDU_API_SETUP_LOG"] = unusable;
    for (const char* argument : {"INSTALLFOLDER=/opt/v", "UNINSTALL"}) {
      const RunResult result = drovane_at(program, {argument}, env);
      EXPECT_NE(result.status, 0);
      // Each fails with a status above 5 and a log-file message, and the root file keeps its exact
      // content.
      EXPECT_GT(result.status, 5);
      EXPECT_NE(result.err.find("log file"), std::string::npos) << result.err;
      EXPECT_EQ(read_file(root), original);
    }
  }
}

TEST_F(CommandLineTest, ArgumentsThatAreNotUtf8StopTheRun) {
  RunOptions options;
  options.env = environment();
  options.cwd = work;
  // A bad byte inside the install folder or inside a quoted UNINSTALL is reported as its own
  // error, not as a usage error.
  const std::vector<std::vector<std::string>> argument_lists = {{"INSTALLFOLDER=/opt/\xff"}, {"\"UNINSTALL\xc0\""}};
  for (const auto& args : argument_lists) {
    options.args = args;
    const RunResult result = run(program, options);
    EXPECT_GT(result.status, 5);
    EXPECT_NE(result.err, "");
    EXPECT_NE(result.err, usage_line());
  }
  options.args = {"UNINSTALL"};
  options.program_name = "drovane\xed\xa0\x80";  // an encoded surrogate
  // The program's own name is checked as well, before the log folder or the root file is made.
  const RunResult result = run(program, options);
  EXPECT_GT(result.status, 5);
  EXPECT_NE(result.err, "");
  EXPECT_FALSE(fs::exists(log.parent_path()));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(CommandLineTest, EmptyRootFileVariableNamesNoFile) {
  auto env = environment();
  // An empty value is used as the root file's path, not replaced by a default, so uninstall
  // reports an empty path.
  env["PDU_API_ROOT_FILE"] = "";
  const RunResult result = drovane_at(program, {"UNINSTALL"}, env);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(log_records(log), ElementsAre("INFO Drovane started for uninstall",
                                            "INFO Root file does not exist at:  during uninstall. Nothing to remove."));

  // An install has no file to write; it leaves nothing behind either, not
  // even a lock file in the working folder.
  const RunResult install = drovane_at(program, {"INSTALLFOLDER=/opt/x"}, env);
  // Install exits 8 with the system's reason for opening an empty path.
  EXPECT_EQ(install.status, 8);
  EXPECT_EQ(install.err, "drovane: cannot write root file : No such file or directory\n");
  // The working folder stays empty: neither a lock file nor a temporary file was made there.
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace drovane_test
