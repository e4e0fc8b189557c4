// Runs the built drovane as an installer would: copied into a folder whose
// name carries the version, in a temporary tree, with its environment set.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drovane_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunOptions {
  std::vector<std::string> args;                // after the program name
  std::optional<std::string> program_name;      // argv[0]; the program path by default
  std::map<std::string, std::string> env;       // the whole environment (sanitizer options are added)
  fs::path cwd;                                 // working directory; unchanged when empty
  std::optional<mode_t> umask;
  std::optional<rlim_t> file_size_limit;        // bytes any one file may grow to
  bool file_size_signal = false;                // let SIGXFSZ end the program at the limit
  std::optional<uid_t> user;                    // run as this user and group id
  // Seen read-only by the program, as on a read-only file system: a bind
  // mount in a mount namespace of its own (needs root).
  std::optional<fs::path> read_only_folder;
};

struct RunResult {
  int status = -1;  // exit status; -signal when killed
  std::string out;
  std::string err;
};

// A run started and not yet waited for; finish() collects it.
class Running {
 public:
  Running(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  ~Running();
  Running(Running&& other) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running& operator=(Running&&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard error until it holds `text`; false when it ended first.
  bool wait_for_error_output(const std::string& text);
  RunResult finish();

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::string err_;  // what wait_for_error_output has read so far
};

Running start(const fs::path& program, const RunOptions& options);
RunResult run(const fs::path& program, const RunOptions& options);

// Copies the built program into `folder` (created) and returns its path.
fs::path install_program(const fs::path& folder);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// The log's records as "LEVEL message"; a line not in the log format shows
// up as "BAD <line>" so that a comparison names it.
std::vector<std::string> log_records(const fs::path& log_file);

std::string usage_line();

// What a shell command line printed; "failed: " and its output when it did
// not succeed.
std::string command_output(const std::string& command);

// A temporary tree with the program installed in velmora_1.2.3, a working
// folder, and a root file and log file that do not exist yet.
struct Installation {
  Installation();

  // PDU_API_ROOT_FILE and PDU_API_SETUP_LOG naming the two files.
  std::map<std::string, std::string> environment() const;

  TempDir tmp;
  fs::path work;
  fs::path root;
  fs::path log;
  fs::path program;
};

}  // namespace drovane_test
