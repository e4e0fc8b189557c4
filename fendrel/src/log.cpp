#include "log.h"

#include <atomic>

namespace fendrel {

namespace {
std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};
}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) noexcept {
  // Level last: a reader that sees the level also sees the sink.
  g_max_level.store(static_cast<int>(LogLevel::Off), std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
  if (sink) g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
}

namespace detail {

bool log_enabled(LogLevel level) noexcept {
  return level != LogLevel::Off &&
         static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire);
}

void log_write(LogLevel level, std::string_view message) {
  LogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink) sink(level, LOG_TARGET, message);
}

}  // namespace detail
}  // namespace fendrel
