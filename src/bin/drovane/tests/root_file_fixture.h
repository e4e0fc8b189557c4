// Runs of the built program against one root file, as an installer makes
// them, with the root file's expected contents.
#pragma once

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace drovane_test {

inline const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
inline const std::string kShortName = "Orlent_DPDU_API_1_2_3";

// The entry an install of `version` from `folder` writes, at one depth.
inline std::string entry_for(const std::string& version, const std::string& folder, const std::string& indent) {
  std::string short_name = "Orlent_DPDU_API_" + version;
  std::replace(short_name.begin(), short_name.end(), '.', '_');
  return indent + "<MVCI_PDU_API>\n" +
         indent + "  <SHORT_NAME>" + short_name + "</SHORT_NAME>\n" +
         indent + "  <DESCRIPTION>D-PDU API implementation for Orlent Hardware</DESCRIPTION>\n" +
         indent + "  <SUPPLIER_NAME>Orlent AB</SUPPLIER_NAME>\n" +
         indent + "  <LIBRARY_FILE URI=\"file://" + folder + "/libvelmora.so." + version + "\" />\n" +
         indent + "  <MODULE_DESCRIPTION_FILE URI=\"file:///usr/share/velmora/" + version + "/MDF.xml\" />\n" +
         indent + "  <CABLE_DESCRIPTION_FILE URI=\"file:///usr/share/velmora/" + version + "/CDF.xml\" />\n" +
         indent + "</MVCI_PDU_API>";
}

inline std::string our_entry(const std::string& indent) { return entry_for("1.2.3", "/opt/velmora_1.2.3", indent); }

inline const std::string kEmptyRootStart =
    "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "MVCI_PART2_STANDARD_VERSION=\"2.2.0\"";

inline const std::string kNewRootFile =
    kDeclaration + kEmptyRootStart + ">\n" + our_entry("  ") + "\n</MVCI_PDU_API_ROOT>";

class RootFileTest : public ::testing::Test, protected Installation {
 protected:
  RunResult drovane(const std::string& argument, RunOptions options = {}) const {
    options.args = {argument};
    options.env.merge(environment());
    options.cwd = work;
    return run(program, options);
  }
  RunResult install(RunOptions options = {}) const {
    return drovane("INSTALLFOLDER=/opt/velmora_1.2.3", std::move(options));
  }
  RunResult uninstall() const { return drovane("UNINSTALL"); }
  RunResult uninstall_with(RunOptions options) const { return drovane("UNINSTALL", std::move(options)); }

  std::vector<std::string> records() const { return log_records(log); }

  // An install and an uninstall by a user who may not write the root file:
  // each stops with status 8, saying so, before it writes anything.
  void expect_both_refused(const RunOptions& as_user) const {
    for (const char* argument : {"INSTALLFOLDER=/opt/velmora_1.2.3", "UNINSTALL"}) {
      SCOPED_TRACE(argument);
      const RunResult refused = drovane(argument, as_user);
      ASSERT_NE(refused.status, 126) << "cannot run as the unprivileged user";
      EXPECT_EQ(refused.status, 8);
      EXPECT_EQ(refused.err, "drovane: cannot write root file " + root.string() + ": Permission denied\n");
      EXPECT_NE(records().back(), used());
    }
  }

  // Lets runs as other users reach the tree and write the log.
  void open_to_other_users() const {
    fs::permissions(tmp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(log.parent_path());
    fs::permissions(log.parent_path(), fs::perms::all);
    if (fs::exists(log)) {
      fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
  }
  std::string used() const { return "INFO Using root file at: \"" + root.string() + "\""; }
  std::string located() const { return "INFO Root file located at: " + root.string(); }

  // Files in the root file's folder: a replaced file leaves no stray copy,
  // only the lock file that runs share.
  std::vector<std::string> folder_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts an uninstall and sends it the signal as soon as `watch` (an
  // inotify descriptor watching the root file's folder for IN_CREATE) sees
  // its temporary file made. A run that finished first has status 0.
  RunResult signalled_while_writing(int watch, int signal_number) const {
    RunOptions options;
    options.args = {"UNINSTALL"};
    options.env = environment();
    options.cwd = work;
    Running running = start(program, options);
    const std::string temporary = "." + root.filename().string() + ".";
    alignas(inotify_event) char events[4096];
    for (bool seen = false; !seen;) {
      const ssize_t n = read(watch, events, sizeof events);
      if (n <= 0) {
        ADD_FAILURE() << "cannot watch the root file's folder";
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string(event->name).starts_with(temporary)) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    kill(running.pid(), signal_number);
    return running.finish();
  }
};

}  // namespace drovane_test
