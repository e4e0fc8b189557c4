// Installers that run at the same time: every run that reports success
// keeps its entry, and a run that cannot get its turn says so and changes
// nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "root_file_fixture.h"

namespace drovane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class LockTest : public RootFileTest {
 protected:
  RunOptions options_for(const std::string& argument) const {
    RunOptions options;
    options.args = {argument};
    options.env = environment();
    options.cwd = work;
    return options;
  }

  std::string busy_message() const {
    return "drovane: root file " + root.string() + " is busy: another run held the lock on " + root.string() +
           ".lock for longer than 5 s; it was left unchanged\n";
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
      EXPECT_EQ(result.err, "");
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

  // Released while the run waits: it then goes ahead.
  Running waiting = start(program, options_for("INSTALLFOLDER=/opt/velmora_1.2.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(read_file(root), original);
  ASSERT_EQ(::flock(held, LOCK_UN), 0);
  const RunResult waited = waiting.finish();
  EXPECT_EQ(waited.status, 0) << waited.err;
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

}  // namespace
}  // namespace drovane_test
