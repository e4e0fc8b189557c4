#include "logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

#include "library_state.h"
#include "log.h"
#include "platform.h"
#include "text.h"
#include "poison_lock.h"
#include "utf8.h"

namespace velmora::logging {

namespace fs = std::filesystem;

const std::string_view CONFIG_TEMPLATE =
    "# velmora Configuration File\n"
    "# \n"
    "# Logging Configuration\n"
    "# Supported levels: off, error, warn, info, debug, trace\n"
    "# Default: off (no logging overhead)\n"
    "loglevel = off\n"
    "\n"
    "# Log file path\n"
    "# Default Windows: %LOCALAPPDATA%\\velmora\\velmora.log\n"
    "# Default Linux:  ~/.local/share/velmora/velmora.log\n"
    "# logpath = /path/to/logfile.log\n";

using platform::FilePtr;

struct Logger {
  explicit Logger(FilePtr file) : file(std::in_place, std::move(file)) {}
  PoisonMutex<FilePtr> file;
};

namespace {

// The installed logger's level. It is published after the logger and
// withdrawn before it goes, so a caller that sees a level above off finds
// the logger.
std::atomic<int> g_level{static_cast<int>(Level::Off)};

std::atomic<Logger*>& installed() { return library_state().logger.logger; }

void print_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string now_text() {
  std::tm local = platform::local_time(std::time(nullptr));
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "[%Y-%m-%d][%H:%M:%S]", &local);
  return std::string(buffer, n);
}

// Records of the channel layer go through the library's logger.
void fendrel_sink(fendrel::LogLevel level, std::string_view target, std::string_view message) {
  write(static_cast<Level>(level), target, message);
}

bool install(FilePtr file, Level level) {
  auto logger = std::make_unique<Logger>(std::move(file));
  Logger* expected = nullptr;
  if (!installed().compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  logger.release();
  g_level.store(static_cast<int>(level), std::memory_order_release);
  fendrel::set_log_sink(fendrel_sink, static_cast<fendrel::LogLevel>(level));
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a key line: the text after the first "=" behind the key, up
// to the next "=" or the end; nullopt when there is no "=".
std::optional<std::string_view> value_after_key(std::string_view rest) {
  std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(equals + 1);
  return rest.substr(0, rest.find('='));
}

Level level_from_text(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return Level::Off;
}

// Writes the template as the whole file; the system's error text on failure.
std::optional<std::string> write_template(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path, platform::FileMode::Overwrite);
  if (!opened.file) return opened.error;
  if (std::fwrite(CONFIG_TEMPLATE.data(), 1, CONFIG_TEMPLATE.size(), opened.file.get()) != CONFIG_TEMPLATE.size()) {
    return std::generic_category().message(errno);
  }
  if (std::fclose(opened.file.release()) != 0) return std::generic_category().message(errno);
  return std::nullopt;
}

// The whole file when it is a regular file of at most CONFIG_SIZE_LIMIT
// bytes of UTF-8 text. Only a file too large is named on standard error:
// whoever wrote it may wonder why its settings do nothing.
std::optional<std::string> read_config(const fs::path& path) {
  platform::OpenedFile opened = platform::open_regular_file(path, platform::FileMode::Read);
  if (!opened.file) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while (text.size() <= CONFIG_SIZE_LIMIT && (n = std::fread(buffer, 1, sizeof buffer, opened.file.get())) > 0) {
    text.append(buffer, n);
  }
  if (text.size() > CONFIG_SIZE_LIMIT) {
    print_stderr(format("Warning: Ignoring configuration file {}: larger than {} bytes\n",
                        fendrel::debug_quoted(path_to_utf8(path)), CONFIG_SIZE_LIMIT));
    return std::nullopt;
  }
  if (std::ferror(opened.file.get()) || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<fs::path> config_directory() {
  auto dir = platform::get_env_unicode("USERPROFILE");
  if (!dir) dir = platform::get_env_unicode("HOME");
  if (!dir) return std::nullopt;
  return path_from_utf8(*dir);
}

// The fallback log lies in a folder that every local user can write to,
// where a planted link could point the library at any file the application
// may write.
platform::OpenedFile open_log(const std::string& log_path) {
  const fs::path path = path_from_utf8(log_path);
  const bool shared = path == platform::fallback_log_path();
  return platform::open_regular_file(path, platform::FileMode::Append,
                                     shared ? platform::FinalLink::Refuse : platform::FinalLink::Follow);
}

// The logger stays as the first set-up installed it, whatever the
// configuration says now.
void refuse_second_logger() {
  print_stderr(
      "Error setting up logging: attempted to set a logger after the logging system was already "
      "initialized\n");
}

void run_setup() {
  auto dir = config_directory();
  if (!dir) {
    get_default_log_path();
    return;
  }
  fs::path config_path = *dir / CONFIG_FILE_NAME;
  std::error_code status_error;
  fs::file_status status = fs::status(config_path, status_error);
  if (status_error || !fs::exists(status)) {
    if (auto error = write_template(config_path)) {
      print_stderr(format("Warning: Failed to create configuration file {}: {}\n",
                          fendrel::debug_quoted(path_to_utf8(config_path)), *error));
    }
    get_default_log_path();
    return;
  }
  Config config{Level::Off, get_default_log_path()};
  auto text = read_config(config_path);
  if (!text) return;
  config = parse_config(*text, config);
  if (config.level == Level::Off) return;
  // Refused before the file is opened, so that a log path changed since the
  // logger was installed is not created as an empty file.
  if (installed().load(std::memory_order_acquire)) return refuse_second_logger();
  platform::OpenedFile log = open_log(config.log_path);
  if (!log.file) {
    print_stderr(format("Error creating log file {}: {}\n", config.log_path, log.error));
    return;
  }
  if (!install(std::move(log.file), config.level)) refuse_second_logger();
}

}  // namespace

LoggerSlot::~LoggerSlot() {
  g_level.store(static_cast<int>(Level::Off), std::memory_order_release);
  delete logger.exchange(nullptr, std::memory_order_acq_rel);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool enabled(Level level) noexcept {
  int value = static_cast<int>(level);
  return value > 0 && value <= g_level.load(std::memory_order_acquire);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + target.size() + message.size() + 12);
  line.append(timestamp).append("[").append(target).append("][").append(level_name(level)).append("] ");
  line.append(message).append("\n");
  return line;
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level)) return;
  Logger* logger = installed().load(std::memory_order_acquire);
  if (!logger) return;
  try {
    std::string line = format_line(now_text(), level, target, message);
    auto file = logger->file.lock();
    std::fwrite(line.data(), 1, line.size(), file->get());
    std::fflush(file->get());
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails the caller.
  }
}

Config parse_config(std::string_view text, Config config) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("loglevel")) {
      if (auto value = value_after_key(line.substr(8))) config.level = level_from_text(trim(*value));
    } else if (line.starts_with("logpath")) {
      auto value = value_after_key(line.substr(7));
      if (value && !trim(*value).empty()) config.log_path = std::string(trim(*value));
    }
  }
  return config;
}

std::string get_default_log_path() {
  auto dir = platform::default_log_directory();
  if (!dir) return path_to_utf8(platform::fallback_log_path());
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) {
    print_stderr(format("Warning: Failed to create log directory {}: {}\n", fendrel::debug_quoted(path_to_utf8(*dir)),
                        error.message()));
  }
  return path_to_utf8(*dir / "velmora.log");
}

void setup_logging() noexcept {
  try {
    run_setup();
  } catch (const std::exception& error) {
    print_stderr(format("Error setting up logging: {}\n", error.what()));
  } catch (...) {
    print_stderr("Error setting up logging\n");
  }
}

}  // namespace velmora::logging
