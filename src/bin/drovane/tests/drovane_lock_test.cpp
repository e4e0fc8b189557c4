// Installers that run at the same time: every run that reports success
// keeps its entry, and a run that cannot get its turn says so and changes
// nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "root_file_fixture.h"

namespace drovane_test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::UnorderedElementsAreArray;

constexpr uid_t kOtherUser = 65534;  // an account without privileges; it needs no entry of its own

class LockTest : public RootFileTest {
 protected:
  RunOptions options_for(const std::string& argument) const {
    RunOptions options;
    options.args = {argument};
    options.env = environment();
    options.cwd = work;
    return options;
  }

  fs::path lock_file() const { return root.string() + ".lock"; }

  std::string waiting_line() const {
    return "drovane: waiting up to 60 s for another run to release " + lock_file().string() + "\n";
  }

  std::string busy_message() const {
    return waiting_line() + "drovane: root file " + root.string() + " is busy: another run held the lock on " +
           root.string() + ".lock for longer than 60 s; it was left unchanged\n";
  }

  // Holds the lock as another run of the tool would.
  int hold_lock() const {
    fs::create_directories(root.parent_path());
    const int fd = ::open((root.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }
};

TEST_F(LockTest, InstallsStartedTogetherAllKeepTheirEntries) {
  constexpr int kRuns = 16;
  std::vector<fs::path> programs;
  std::vector<std::string> versions;
  for (int i = 0; i < kRuns; ++i) {
    versions.push_back("1.0." + std::to_string(i));
    programs.push_back(install_program(tmp.path() / ("velmora_" + versions.back())));
  }
  // Each run either succeeds or, when the others kept the lock for longer
  // than its wait (a loaded machine runs them slowly), says that it gave
  // up; which of them give up is the machine's doing. Returns the runs that
  // gave up.
  const auto run_all = [&](const auto& argument_for) {
    std::vector<Running> running;
    for (int i = 0; i < kRuns; ++i) running.push_back(start(programs[i], options_for(argument_for(i))));
    std::vector<int> gave_up;
    for (int i = 0; i < kRuns; ++i) {
      const RunResult result = running[i].finish();
      if (result.status == 10) {
        EXPECT_EQ(result.err, busy_message());
        gave_up.push_back(i);
        continue;
      }
      EXPECT_EQ(result.status, 0) << result.err;
      // A run that waits long enough says so.
      EXPECT_THAT(result.err, AnyOf(Eq(""), Eq(waiting_line())));
    }
    // The first run to take the lock never waits.
    EXPECT_LT(gave_up.size(), size_t{kRuns});
    return gave_up;
  };
  const std::vector<int> not_installed =
      run_all([&](int i) { return "INSTALLFOLDER=/opt/velmora_" + versions[i]; });

  // The entries stand in the order the runs took their turns, which is the
  // order their "Inserted" lines reached the log.
  std::string expected = kDeclaration + kEmptyRootStart + ">";
  std::vector<std::string> inserted;
  std::vector<std::string> expected_inserted;
  for (const std::string& record : records()) {
    if (record.find("INFO Inserted MVCI_PDU_API") != 0) continue;
    inserted.push_back(record);
    const std::string version = record.substr(record.find("API_1_0_") + 4, record.find("' into") - record.find("API_1_0_") - 4);
    std::string dotted = version;
    std::replace(dotted.begin(), dotted.end(), '_', '.');
    expected += "\n" + entry_for(dotted, "/opt/velmora_" + dotted, "  ");
  }
  expected += "\n</MVCI_PDU_API_ROOT>";
  for (int i = 0; i < kRuns; ++i) {
    if (std::find(not_installed.begin(), not_installed.end(), i) != not_installed.end()) continue;
    std::string name = "Orlent_DPDU_API_" + versions[i];
    std::replace(name.begin(), name.end(), '.', '_');
    expected_inserted.push_back("INFO Inserted MVCI_PDU_API with SHORT_NAME '" + name + "' into root.");
  }
  EXPECT_THAT(inserted, UnorderedElementsAreArray(expected_inserted));
  EXPECT_EQ(read_file(root), expected);
  // Each run logs its start, what it found, its entry and the file it
  // wrote; a run that found no file may find the one another run made
  // once its turn comes. A run that gave up logs only its start.
  const size_t installed = size_t{kRuns} - not_installed.size();
  size_t started = 0, found = 0, used_lines = 0;
  for (const std::string& record : records()) {
    started += record.rfind("INFO Drovane started. Install folder: /opt/velmora_1.0.", 0) == 0;
    found += record == located() || record == "INFO Root file does not exist at: " + root.string() + ". Creating empty root.";
    used_lines += record == used();
  }
  EXPECT_EQ(started, size_t{kRuns});
  EXPECT_GE(found, installed);
  EXPECT_EQ(used_lines, installed);
  EXPECT_EQ(records().size(), started + found + inserted.size() + used_lines);

  // A run that gave up is repeated alone, where nothing holds the lock.
  for (const int i : run_all([](int) { return std::string("UNINSTALL"); })) {
    const RunResult alone = run(programs[i], options_for("UNINSTALL"));
    EXPECT_EQ(alone.status, 0) << alone.err;
  }
  EXPECT_EQ(read_file(root), kDeclaration + kEmptyRootStart + " />");
  EXPECT_THAT(folder_listing(), ElementsAre("pdu_api_root.xml", "pdu_api_root.xml.lock"));
}

TEST_F(LockTest, RunWaitsForTheLockAndGivesUpAfterItsWait) {
  const std::string original = "<MVCI_PDU_API_ROOT/>";
  write_file(root, original);
  const int held = hold_lock();

  // Released while the run waits, which it says after a second: it then
  // goes ahead.
  Running waiting = start(program, options_for("INSTALLFOLDER=/opt/velmora_1.2.3"));
  ASSERT_TRUE(waiting.wait_for_error_output(waiting_line()));
  EXPECT_EQ(read_file(root), original);
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  const RunResult waited = waiting.finish();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.err, waiting_line());
  EXPECT_EQ(read_file(root), kDeclaration + "<MVCI_PDU_API_ROOT>\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>");

  // Never released: the run stops with a status of its own and touches
  // nothing.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = read_file(root);
  const size_t logged = records().size();
  const RunResult busy = run(program, options_for("UNINSTALL"));
  EXPECT_EQ(busy.status, 10);
  EXPECT_EQ(busy.err, busy_message());
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(read_file(root), before);
  const auto after = records();
  EXPECT_THAT(std::vector<std::string>(after.begin() + static_cast<long>(logged), after.end()),
              ElementsAre("INFO Drovane started for uninstall"));
  ::close(held);
}

// Another user trying the lock file as `flock -x <lock file> sleep 1000`
// run by them would: opened as `flags` say (flock needs no more than
// reading; O_CREAT makes it with `mode`) and locked, until the object goes.
class LockTriedByAnotherUser {
 public:
  enum Outcome : char { held = 'H', not_opened = 'N', not_locked = 'L', not_that_user = 'U' };

  LockTriedByAnotherUser(const fs::path& lock_file, int flags, uid_t user = kOtherUser, mode_t mode = 0600) {
    const std::string path = lock_file.string();
    int report[2];
    int release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);
      char outcome = not_that_user;
      if (setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0) {
        ::umask(0);
        const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
        outcome = fd < 0 ? not_opened : flock(fd, LOCK_EX | LOCK_NB) == 0 ? held : not_locked;
      }
      (void)!write(report[1], &outcome, 1);
      char ignored;
      (void)!read(release[0], &ignored, 1);  // returns once the test lets go
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    release_ = release[1];
    if (read(report[0], &outcome_, 1) != 1) outcome_ = not_that_user;
    close(report[0]);
  }
  ~LockTriedByAnotherUser() {
    close(release_);
    waitpid(pid_, nullptr, 0);
  }
  LockTriedByAnotherUser(const LockTriedByAnotherUser&) = delete;
  LockTriedByAnotherUser& operator=(const LockTriedByAnotherUser&) = delete;

  char outcome() const { return outcome_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  char outcome_ = not_that_user;
};

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A user who may only read the root file must not be able to hold up every
// installer: the lock file a run makes opens only for those who may write
// the root file, whatever the umask.
TEST_F(LockTest, OnlyThoseWhoMayWriteTheRootFileCanHoldTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(tmp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  ASSERT_EQ(chmod(root.c_str(), 0644), 0);
  ASSERT_EQ(chmod(root.parent_path().c_str(), 0755), 0);
  RunOptions careless = options_for("INSTALLFOLDER=/opt/velmora_1.2.3");
  careless.umask = 0;
  ASSERT_EQ(run(program, careless).status, 0);
  struct stat status {};
  ASSERT_EQ(stat(lock_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  {
    const LockTriedByAnotherUser reader(lock_file(), O_RDONLY);
    ASSERT_NE(reader.outcome(), LockTriedByAnotherUser::not_that_user);
    EXPECT_EQ(reader.outcome(), LockTriedByAnotherUser::not_opened);
    const RunResult result = run(program, options_for("UNINSTALL"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }

  // Those whom the root file's group lets write it may open a new lock
  // file, and only they.
  fs::remove(lock_file());
  ASSERT_EQ(chown(root.c_str(), 0, kOtherUser), 0);
  ASSERT_EQ(chmod(root.c_str(), 0664), 0);
  RunOptions strict = options_for("INSTALLFOLDER=/opt/velmora_1.2.3");
  strict.umask = 077;
  ASSERT_EQ(run(program, strict).status, 0);
  ASSERT_EQ(stat(lock_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, kOtherUser);
  const LockTriedByAnotherUser writer(lock_file(), O_WRONLY);
  EXPECT_EQ(writer.outcome(), LockTriedByAnotherUser::held);
}

// In a folder that anyone may write, anyone may make the lock file and
// hold it. One that belongs to a user who may not write the root file is no
// lock of this tool's: a run says whose it is at once and stops. One of a
// user who may write the root file (its group's members where the group may
// write it, those its ACL lets write it) is waited on as ever.
TEST_F(LockTest, LockFileOfAUserWhoMayNotWriteTheRootFileIsNotWaitedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kDaemon = 1;       // group 1
  constexpr uid_t kSync = 4;         // group 65534
  constexpr uid_t kNoSuchUser = 54321;
  constexpr gid_t kRootGroup = 65534;
  open_to_other_users();
  const fs::path folder = root.parent_path();
  struct Case {
    const char* name;
    uid_t holder;
    mode_t root_mode;
    const char* acl;                       // added to the root file's, as setfacl takes it
    std::optional<uid_t> runner;           // root when not set
    bool held = true;                      // whether the holder keeps it locked
    const char* owner_named = nullptr;     // refused, naming this owner; waited on when not set
  };
  const Case cases[] = {
      {"a user outside the root file's group", kDaemon, 0664, nullptr, std::nullopt, true, "daemon (uid 1)"},
      {"a user the system does not know", kNoSuchUser, 0664, nullptr, std::nullopt, true, "uid 54321"},
      {"a member of a group that may not write", kSync, 0644, nullptr, std::nullopt, true, "sync (uid 4)"},
      {"not held, and closed to the runner", kDaemon, 0664, nullptr, kOtherUser, false, "daemon (uid 1)"},
      {"a member of the root file's group", kSync, 0664, nullptr, std::nullopt},
      {"a user the root file's ACL lets write it", kDaemon, 0644, "u:1:rw", std::nullopt},
      {"a member of a group the ACL lets write it", kSync, 0644, "g:65534:rw", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    write_file(root, "<MVCI_PDU_API_ROOT/>");
    ASSERT_EQ(chown(root.c_str(), 0, kRootGroup), 0);
    ASSERT_EQ(chmod(root.c_str(), c.root_mode), 0);
    if (c.acl != nullptr) {
      const std::string added = command_output("setfacl -m " + std::string(c.acl) + " '" + root.string() + "' 2>&1");
      if (!added.empty()) GTEST_SKIP() << "the test folder's file system takes no ACLs: " << added;
    }
    open_to_other_users();
    const std::string original = read_file(root);
    std::optional<LockTriedByAnotherUser> holder;
    holder.emplace(lock_file(), O_RDONLY | O_CREAT, c.holder);
    ASSERT_EQ(holder->outcome(), LockTriedByAnotherUser::held);
    if (!c.held) holder.reset();
    RunOptions options = options_for("UNINSTALL");
    options.user = c.runner;

    if (c.owner_named != nullptr) {
      const RunResult refused = run(program, options);
      EXPECT_EQ(refused.status, 8);
      EXPECT_EQ(refused.err, "drovane: cannot write root file " + root.string() + ": lock file " +
                                 lock_file().string() + " belongs to " + c.owner_named +
                                 ", who may not write the root file\n");
      EXPECT_EQ(read_file(root), original);
    } else {
      Running waiting = start(program, options);
      ASSERT_TRUE(waiting.wait_for_error_output(waiting_line()));
      EXPECT_EQ(read_file(root), original);
      holder.reset();
      const RunResult waited = waiting.finish();
      EXPECT_EQ(waited.status, 0) << waited.err;
      EXPECT_EQ(waited.err, waiting_line());
      EXPECT_EQ(read_file(root), kDeclaration + "<MVCI_PDU_API_ROOT />");
    }
  }
}

TEST_F(LockTest, ExistingLockFileKeepsItsModeOwnerAndGroup) {
  write_file(root, "<MVCI_PDU_API_ROOT/>");
  write_file(lock_file(), "");
  ASSERT_EQ(chmod(lock_file().c_str(), 0620), 0);
  struct stat before {};
  ASSERT_EQ(stat(lock_file().c_str(), &before), 0);
  const RunResult result = run(program, options_for("INSTALLFOLDER=/opt/velmora_1.2.3"));
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat after {};
  ASSERT_EQ(stat(lock_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Whatever sits where the lock file belongs and is not a regular file of
// its own stops a run that would write, and is left as it was; a private
// file hard-linked there keeps its mode.
TEST_F(LockTest, LockFileOfAnotherShapeStopsTheRun) {
  const fs::path secret = tmp.path() / "secret";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(elsewhere, lock_file()); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(lock_file().c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(lock_file()); }},
      {"hard link", [&] { fs::create_hard_link(secret, lock_file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root, kNewRootFile);
    write_file(secret, "private\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    c.plant();
    const mode_t planted_mode = mode_of(lock_file());

    const RunResult uninstalled = run(program, options_for("UNINSTALL"));
    EXPECT_EQ(uninstalled.status, 8);
    EXPECT_EQ(uninstalled.err, "drovane: cannot write root file " + root.string() + ": lock file " +
                                   lock_file().string() + " is not a regular file with a single link\n");
    // An install that finds its entry there needs no lock to say so.
    const RunResult installed = run(program, options_for("INSTALLFOLDER=/opt/velmora_1.2.3"));
    EXPECT_EQ(installed.status, 5);
    EXPECT_EQ(installed.err, "");
    EXPECT_EQ(records().back(),
              "ERROR MVCI_PDU_API with SHORT_NAME '" + kShortName + "' already exists. Installation cannot proceed.");

    EXPECT_EQ(read_file(root), kNewRootFile);
    EXPECT_EQ(mode_of(lock_file()), planted_mode);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(read_file(secret), "private\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    fs::remove(lock_file());
  }
}

// With the folder read-only, no lock file can be opened for writing or
// made; an install whose entry is there still says so.
TEST_F(LockTest, EntryAlreadyPresentOnAReadOnlyFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the folder read-only";
  write_file(root, kNewRootFile);
  for (const bool lock_file_exists : {true, false}) {
    SCOPED_TRACE(lock_file_exists ? "with a lock file" : "without a lock file");
    if (lock_file_exists) {
      write_file(lock_file(), "");
    } else {
      fs::remove(lock_file());
    }
    RunOptions install = options_for("INSTALLFOLDER=/opt/velmora_1.2.3");
    install.read_only_folder = root.parent_path();
    const RunResult installed = run(program, install);
    if (installed.status == 125) GTEST_SKIP() << "cannot mount the folder read-only here";
    EXPECT_EQ(installed.status, 5) << installed.err;
    EXPECT_EQ(installed.err, "");
    EXPECT_EQ(records().back(),
              "ERROR MVCI_PDU_API with SHORT_NAME '" + kShortName + "' already exists. Installation cannot proceed.");

    RunOptions uninstall = options_for("UNINSTALL");
    uninstall.read_only_folder = root.parent_path();
    const RunResult uninstalled = run(program, uninstall);
    EXPECT_EQ(uninstalled.status, 8);
    EXPECT_THAT(uninstalled.err, ::testing::HasSubstr("Read-only file system"));
    EXPECT_EQ(read_file(root), kNewRootFile);
    EXPECT_EQ(fs::exists(lock_file()), lock_file_exists);
  }
}

}  // namespace
}  // namespace drovane_test
