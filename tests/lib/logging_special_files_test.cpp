// The configuration file and the log file are used only when they are
// regular files. A FIFO, a device, a folder or a named pipe in their place
// never makes PDUConstruct wait or read for ever: the log is refused with the
// log-file error line, the configuration is passed over without a word (as
// an unreadable one is), and logging stays off. A configuration larger than
// the bound is refused with a line of its own. Links to the user's own
// files are followed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "logging.h"
#include "platform.h"
#include "temp_home.h"
#include "text.h"
#include "utf8.h"
#include "velmora/pdu_api.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

namespace fs = std::filesystem;
using velmora::logging::CONFIG_SIZE_LIMIT;
using velmora::testing::TempDir;
using velmora::testing::utf8;
using velmora::testing::write_file;

const std::string CHILD_RECORD = "record of the set-up under test";

// What one construction did.
struct SetUpResult {
  bool finished = false;  // false: still busy when the hang detector gave up on it
  std::string failure;    // how it ended when it did not report
  T_PDU_ERROR constructed = ~T_PDU_ERROR{0};
  bool logging_on = false;
  std::string err;  // its standard-error output
};

#ifndef _WIN32

// Far beyond what a construction takes, even under an emulator on a busy
// machine; reached only when a construction waits for something that never
// comes.
constexpr int HANG_BOUND_MS = 60'000;

// A set-up reading an endless file must fail here, not take the machine's
// memory with it.
void limit_memory_of_this_process() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  if (!(statm >> pages)) return;
  const unsigned long long bytes = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (1ull << 30);
  if (bytes > static_cast<unsigned long long>(static_cast<rlim_t>(bytes))) return;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_AS, &limit);
}

// In the child: one construction, its standard error into `err_path`, and a
// report "<code> <logging on>" into `report`.
[[noreturn]] void construct_in_child(int report, const fs::path& err_path) {
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(2);
  limit_memory_of_this_process();
  const T_PDU_ERROR constructed = PDUConstruct(nullptr, nullptr);
  const bool on = velmora::logging::enabled(velmora::logging::Level::Error);
  if (on) VLOG_ERROR("{}", CHILD_RECORD);
  PDUDestruct();
  const std::string text = std::to_string(constructed) + " " + (on ? "1" : "0");
  const bool written = ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::_exit(written ? 0 : 3);
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Constructs in a child process, so that a construction that blocks for
// ever ends as a failure of this test instead of a hung test run.
SetUpResult construct_once() {
  SetUpResult result;
  TempDir scratch;
  const fs::path err_path = scratch / "stderr";
  int report[2];
  if (::pipe(report) != 0) {
    result.failure = "no pipe";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    construct_in_child(report[1], err_path);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    result.failure = "no child process";
    return result;
  }
  pollfd ready{report[0], POLLIN, 0};
  if (::poll(&ready, 1, HANG_BOUND_MS) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    result.failure = "hung";
    return result;
  }
  const std::string text = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.err = velmora::testing::read_file(err_path);
  unsigned code = 0;
  int on = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%u %d", &code, &on) != 2) {
    result.failure = "child ended with status " + std::to_string(status) + ", stderr: " + result.err;
    return result;
  }
  result.finished = true;
  result.constructed = code;
  result.logging_on = on != 0;
  return result;
}

#else

// Nothing here made the open wait before either (a pipe's writes did): in
// this process, where no row may install a logger.
SetUpResult construct_once() {
  SetUpResult result;
  ::testing::internal::CaptureStderr();
  result.constructed = PDUConstruct(nullptr, nullptr);
  result.err = ::testing::internal::GetCapturedStderr();
  result.logging_on = velmora::logging::enabled(velmora::logging::Level::Error);
  PDUDestruct();
  result.finished = true;
  return result;
}

#endif

enum class Outcome {
  LogRefused,      // the log-file error line; logging off
  Silent,          // no message; logging off
  ConfigTooLarge,  // the size line; logging off
  Logging,         // logging on, into the file the log path names
};

struct Paths {
  fs::path config;
  fs::path log;    // the log path when a row names none of its own
  fs::path aside;  // a private folder for the targets of links
};

struct Arranged {
  std::string log_path;         // as the configuration names it
  std::function<void()> after;  // checks and releases what the row made; may be empty
};

struct Row {
  const char* what;
  Outcome outcome;
  std::function<Arranged(const Paths&)> arrange;
};

std::string config_text(const std::string& log_path) { return "loglevel = error\nlogpath = " + log_path + "\n"; }

// A configuration that asks for logging into `log_path`, padded with a
// comment to exactly `size` bytes.
std::string padded_config(const std::string& log_path, std::size_t size) {
  std::string text = config_text(log_path);
  text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
  return text;
}

// Logging into `log_path`, configured in the ordinary file.
Arranged configure(const Paths& paths, const std::string& log_path) {
  write_file(paths.config, config_text(log_path));
  return {log_path, {}};
}

void check(const Row& row, const Paths& paths, const Arranged& arranged, const SetUpResult& result) {
  ASSERT_TRUE(result.finished) << result.failure;
  EXPECT_EQ(result.constructed, PDU_STATUS_NOERROR);
  EXPECT_EQ(result.logging_on, row.outcome == Outcome::Logging);
  switch (row.outcome) {
    case Outcome::LogRefused: {
      const std::string prefix = "Error creating log file " + arranged.log_path + ": ";
      EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
      EXPECT_GT(result.err.size(), prefix.size() + 1) << "the system's reason follows";
      EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
      break;
    }
    case Outcome::Silent:
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(fs::exists(paths.log));
      break;
    case Outcome::ConfigTooLarge:
      EXPECT_EQ(result.err, "Warning: Ignoring configuration file " + fendrel::debug_quoted(utf8(paths.config)) +
                                ": larger than 65536 bytes\n");
      EXPECT_FALSE(fs::exists(paths.log));
      break;
    case Outcome::Logging: {
      EXPECT_EQ(result.err, "");
      const auto lines = velmora::testing::read_log(velmora::path_from_utf8(arranged.log_path));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (velmora::testing::LogLine{"velmora", "ERROR", CHILD_RECORD}));
      break;
    }
  }
}

// Rows alike on every platform.
std::vector<Row> rows_of_every_platform() {
  return {
      {"log: folder", Outcome::LogRefused,
       [](const Paths& p) {
         fs::create_directory(p.log);
         return configure(p, utf8(p.log));
       }},
      {"configuration: folder", Outcome::Silent,
       [](const Paths& p) {
         fs::create_directory(p.config);
         return Arranged{utf8(p.log), {}};
       }},
      {"configuration: one byte over the bound", Outcome::ConfigTooLarge,
       [](const Paths& p) {
         write_file(p.config, padded_config(utf8(p.log), CONFIG_SIZE_LIMIT + 1));
         return Arranged{utf8(p.log), {}};
       }},
  };
}

void run_rows(std::vector<Row> rows) {
  for (Row& row : rows_of_every_platform()) rows.push_back(std::move(row));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir home, aside;
    velmora::testing::use_as_home(home.path());
    const Paths paths{home / ".velmora.conf", home / "v.log", aside.path()};
    const Arranged arranged = row.arrange(paths);
    const SetUpResult result = construct_once();
    check(row, paths, arranged, result);
    if (arranged.after) arranged.after();
  }
}

#ifndef _WIN32

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

TEST(SpecialFiles, OnlyRegularFilesAreUsed) {
  run_rows({
      {"log: FIFO without a reader", Outcome::LogRefused,
       [](const Paths& p) {
         make_fifo(p.log);
         return configure(p, utf8(p.log));
       }},
      {"log: FIFO whose reader never reads", Outcome::LogRefused,
       [](const Paths& p) {
         make_fifo(p.log);
         const int reader = ::open(p.log.c_str(), O_RDONLY | O_NONBLOCK);
         EXPECT_GE(reader, 0);
         Arranged arranged = configure(p, utf8(p.log));
         arranged.after = [reader] {
           char byte = 0;
           EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
           ::close(reader);
         };
         return arranged;
       }},
      {"log: link to /dev/null", Outcome::LogRefused,
       [](const Paths& p) {
         fs::create_symlink("/dev/null", p.log);
         return configure(p, utf8(p.log));
       }},
      {"log: /dev/null itself", Outcome::LogRefused, [](const Paths& p) { return configure(p, "/dev/null"); }},
      {"log: link to a file of the user", Outcome::Logging,
       [](const Paths& p) {
         write_file(p.aside / "mine.log", "");
         fs::create_symlink(p.aside / "mine.log", p.log);
         return configure(p, utf8(p.log));
       }},
      {"configuration: FIFO without a writer", Outcome::Silent,
       [](const Paths& p) {
         make_fifo(p.config);
         return Arranged{utf8(p.log), {}};
       }},
      {"configuration: link to /dev/zero", Outcome::Silent,
       [](const Paths& p) {
         fs::create_symlink("/dev/zero", p.config);
         return Arranged{utf8(p.log), {}};
       }},
      {"configuration: link to a file of the user", Outcome::Logging,
       [](const Paths& p) {
         write_file(p.aside / "conf", config_text(utf8(p.log)));
         fs::create_symlink(p.aside / "conf", p.config);
         return Arranged{utf8(p.log), {}};
       }},
      {"configuration: exactly the bound", Outcome::Logging,
       [](const Paths& p) {
         write_file(p.config, padded_config(utf8(p.log), CONFIG_SIZE_LIMIT));
         return Arranged{utf8(p.log), {}};
       }},
  });
}

#else

// A server end that takes connections and never reads; removed with the
// row's checks.
struct PipeServer {
  HANDLE handle;
  std::string name;
};

PipeServer serve_pipe() {
  static int counter = 0;
  std::string name = "\\\\.\\pipe\\velmora-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(counter++);
  HANDLE handle = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  return {handle, name};
}

TEST(SpecialFiles, OnlyRegularFilesAreUsed) {
  run_rows({
      {"log: NUL", Outcome::LogRefused, [](const Paths& p) { return configure(p, "NUL"); }},
      {"log: CON", Outcome::LogRefused, [](const Paths& p) { return configure(p, "CON"); }},
      {"log: named pipe with a server", Outcome::LogRefused,
       [](const Paths& p) {
         const PipeServer server = serve_pipe();
         Arranged arranged = configure(p, server.name);
         arranged.after = [server] {
           DWORD available = 0;  // stays 0 while no client is connected
           PeekNamedPipe(server.handle, nullptr, 0, nullptr, &available, nullptr);
           EXPECT_EQ(available, 0u) << "nothing was written into the pipe";
           CloseHandle(server.handle);
         };
         return arranged;
       }},
      {"log: named pipe nobody serves", Outcome::LogRefused,
       [](const Paths& p) { return configure(p, "\\\\.\\pipe\\velmora-test-nobody-serves-this"); }},
  });
}

#endif

}  // namespace
