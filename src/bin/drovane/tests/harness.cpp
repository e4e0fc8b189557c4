/*
 * Starts the built program in a forked child and collects what it printed and how it ended. The
 * child gets piped standard output and error, a built environment, and optionally a working
 * directory, umask, file size limit, read-only bind mount and user id. start hands back a Running
 * that owns the child and both read ends; wait_for_error_output may read standard error early, and
 * finish (run by the destructor when nobody called it) drains both pipes and reaps the child.
 * TempDir and Installation give each test a fresh tree holding a copy of the program, and the
 * remaining helpers read, write and parse that tree's files.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace drovane_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty; mkdtemp replaces the XXXXXX in place and
  // creates the folder.
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/drovane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are swallowed so that the destructor never throws.
  std::error_code ignored;
  // Tests may leave folders read-only; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Symlinked folders are skipped, and the iterator does not follow links. Owner permissions are
    // added when a folder is visited, before increment descends into it, so even a folder without
    // read or execute can be entered and emptied.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

namespace {

// Reads both pipes until both reach end of file, appending to out and err. poll lets a child that
// fills one pipe go on while the other is still open, where reading one pipe to its end first
// could block both sides.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished slot has fd -1, which poll ignores; a hangup sets revents, so the read below
      // sees 0 and closes the slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

Running start(const fs::path& program, const RunOptions& options) {
  // argv[0] is program_name when set, otherwise the program path.
  std::vector<std::string> arguments{options.program_name.value_or(program.string())};
  arguments.insert(arguments.end(), options.args.begin(), options.args.end());
  std::vector<std::string> environment;
  for (const auto& [key, value] : options.env) environment.push_back(key + "=" + value);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ"}) {
    // Only these variables are inherited from the test's own environment, and an entry in
    // options.env wins over them.
    if (const char* value = std::getenv(name); value != nullptr && !options.env.count(name)) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  // argv and envp point into arguments and environment, which stay alive until execve. They are
  // built before fork, so the child only uses what is ready.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program_path = program.string();
  const std::string cwd = options.cwd.string();

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on descriptors 1
  // and 2 do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Setup failures exit with 126 and mount failures with 125, while a failed execve gives 127,
    // so a test can tell from the status which step failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (options.umask) ::umask(*options.umask);
    if (options.file_size_limit) {
      // Unless the signal is wanted, a write past the limit fails with EFBIG
      // instead of killing the program; an ignored signal stays ignored
      // across exec.
      if (!options.file_size_signal) signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limits are equal, so the program cannot raise its own limit.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.read_only_folder) {
      const char* folder = options.read_only_folder->c_str();
      // The new mount namespace is made private first so that the bind mount does not reach other
      // namespaces. The folder is then bound on itself, and a separate remount makes the bind
      // read-only.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        _exit(125);
      }
    }
    if (options.user) {
      // Supplementary groups and the group id are dropped before setuid, because after setuid the
      // process may no longer change them. The group id is the same number as the user id.
      if (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0) _exit(126);
    }
    execve(program_path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Without closing the write ends here, the reads in drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return Running(pid, out_pipe[0], err_pipe[0]);
}

Running::Running(Running&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(other.out_fd_), err_fd_(other.err_fd_), err_(std::move(other.err_)) {}

Running::~Running() {
  if (pid_ > 0) finish();
}

bool Running::wait_for_error_output(const std::string& text) {
  // Each read blocks. The text is searched in everything read so far, so it may span reads.
  while (err_.find(text) == std::string::npos) {
    char buffer[4096];
    const ssize_t n = read(err_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    err_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

RunResult Running::finish() {
  RunResult result;
  // A moved-from or already finished run yields the default result with status -1.
  if (pid_ <= 0) return result;
  // Standard error read earlier by wait_for_error_output comes first, then the rest from drain.
  result.err = std::move(err_);
  drain(out_fd_, err_fd_, result.out, result.err);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A normal exit with 8 gives 8; a child killed by signal 15 gives -15.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

RunResult run(const fs::path& program, const RunOptions& options) { return start(program, options).finish(); }

fs::path install_program(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path target = folder / "drovane";
  // DROVANE_PATH names the built program; a copy already in the folder is replaced.
  fs::copy_file(DROVANE_PATH, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Read whole at once: some tests' files are hundreds of megabytes.
  std::error_code no_size;
  // The buffer is sized from the file size; when the size is unknown it starts empty and all the
  // bytes come through rdbuf below.
  std::string content(static_cast<size_t>(fs::file_size(path, no_size)), '\0');
  if (no_size) content.clear();
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (static_cast<size_t>(in.gcount()) != content.size()) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream rest;
  // This picks up any bytes added after the size was taken.
  rest << in.rdbuf();
  return content + rest.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> log_records(const fs::path& log_file) {
  // Built once and shared by every call.
  static const std::regex line_form(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[drovane\]\[(ERROR|WARN|INFO|DEBUG)\] (.*))");
  std::vector<std::string> records;
  std::string content = read_file(log_file);
  // This record comes before the records of the lines.
  if (!content.empty() && content.back() != '\n') records.push_back("BAD missing final line feed");
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, line_form)) {
      // A line of bracketed date, time, drovane and level fields, then a space and the message,
      // becomes "LEVEL message".
      records.push_back(match[1].str() + " " + match[2].str());
    } else {
      records.push_back("BAD " + line);
    }
  }
  return records;
}

// tmp is declared before work, root, log and program, so it exists when their initializers call
// tmp.path().
Installation::Installation()
    : work(tmp.path() / "work"),
      root(tmp.path() / "etc" / "pdu_api_root.xml"),
      log(tmp.path() / "log" / "drovane.log"),
      program(install_program(tmp.path() / "velmora_1.2.3")) {
  // Only work is created; the root file and log folders are left for the program or the test.
  fs::create_directories(work);
}

std::map<std::string, std::string> Installation::environment() const {
  return {{"PDU_API_ROOT_FILE", root.string()}, {"PDU_API_SETUP_LOG", log.string()}};
}

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "failed: cannot run " + command;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // pclose is nonzero both when the command exits with a nonzero status and when waiting for it
  // fails.
  if (pclose(pipe) != 0) output = "failed: " + output;
  return output;
}

std::string usage_line() { return "Usage: drovane \"INSTALLFOLDER=<install_path>\" | UNINSTALL\n"; }

}  // namespace drovane_test
