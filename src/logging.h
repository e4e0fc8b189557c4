// The library's logger: configured from ".velmora.conf" at PDUConstruct,
// installed at most once per process and never removed.
//
// Log through the macros below. They test the level first and build the
// message only when an installed logger wants it, so a log call costs one
// atomic load while logging is off:
//
//   VLOG_ERROR("No event queue found for hMod: {}, hCLL: {}", h_mod, h_cll);
//   VLOG_TO(logging::Level::Debug, logging::TARGET_EVENT_QUEUE, "...", ...);
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "message_format.h"

namespace velmora::logging {

// Numerically ordered as in the configuration file: off is 0, trace 5.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view TARGET_LIB = "velmora";
inline constexpr std::string_view TARGET_EVENT_QUEUE = "velmora::event_queue";

inline constexpr std::string_view CONFIG_FILE_NAME = ".velmora.conf";

// A larger configuration file is not read (its template is a few hundred
// bytes); standard error says so and logging stays off.
inline constexpr std::size_t CONFIG_SIZE_LIMIT = 64 * 1024;

// The text written into a missing configuration file.
extern const std::string_view CONFIG_TEMPLATE;

// True when a logger is installed and lets records of this level through.
bool enabled(Level level) noexcept;

// Writes one record as one line. Does nothing when no logger is installed
// or the level is filtered out; never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Reads or creates the configuration file and installs the logger it asks
// for. Problems go to standard error; nothing is reported to the caller.
void setup_logging() noexcept;

// The default log file. Creates its directory where the platform's rule has
// one; a failure is printed to standard error and otherwise ignored.
std::string get_default_log_path();

struct Config {
  Level level = Level::Off;
  std::string log_path;
};

// Applies the lines of a configuration text to `config` (the level starts
// off; the path stays unless a line sets a non-empty one).
Config parse_config(std::string_view text, Config config);

// One line as the logger writes it, "\n" included; `timestamp` is the local
// time already formatted as "[%Y-%m-%d][%H:%M:%S]".
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message);

std::string_view level_name(Level level);

struct Logger;

// Owns the installed logger from its installation until the library's end.
struct LoggerSlot {
  LoggerSlot() = default;
  LoggerSlot(const LoggerSlot&) = delete;
  LoggerSlot& operator=(const LoggerSlot&) = delete;
  ~LoggerSlot();
  std::atomic<Logger*> logger{nullptr};
};

}  // namespace velmora::logging

#define VLOG_TO(level, target, ...)                                                        \
  do {                                                                                     \
    if (::velmora::logging::enabled(level))                                                \
      ::velmora::logging::write(level, target, ::velmora::format(__VA_ARGS__));            \
  } while (0)

#define VLOG_ERROR(...) VLOG_TO(::velmora::logging::Level::Error, ::velmora::logging::TARGET_LIB, __VA_ARGS__)
#define VLOG_WARN(...) VLOG_TO(::velmora::logging::Level::Warn, ::velmora::logging::TARGET_LIB, __VA_ARGS__)
#define VLOG_INFO(...) VLOG_TO(::velmora::logging::Level::Info, ::velmora::logging::TARGET_LIB, __VA_ARGS__)
#define VLOG_DEBUG(...) VLOG_TO(::velmora::logging::Level::Debug, ::velmora::logging::TARGET_LIB, __VA_ARGS__)
#define VLOG_TRACE(...) VLOG_TO(::velmora::logging::Level::Trace, ::velmora::logging::TARGET_LIB, __VA_ARGS__)
