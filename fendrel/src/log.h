// The channel layer's own logging hook. The layer does not own a logger: the
// program that uses it installs a sink once it has one. Until then, and for
// records above the installed level, nothing is formatted at all.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fendrel {

// Numerically ordered like the library's configuration (off is 0).
enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives one record: its level, its target ("fendrel") and the message.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs (or, with nullptr, removes) the sink and the most verbose level it
// wants. May be called from any thread at any time.
void set_log_sink(LogSink sink, LogLevel max_level) noexcept;

// The target of every record of this layer.
inline constexpr std::string_view LOG_TARGET = "fendrel";

namespace detail {
bool log_enabled(LogLevel level) noexcept;
void log_write(LogLevel level, std::string_view message);
}  // namespace detail

// Logs the text that make_message() returns; make_message runs only when a
// sink wants records of this level.
template <class MakeMessage>
void log(LogLevel level, MakeMessage&& make_message) {
  if (!detail::log_enabled(level)) return;
  detail::log_write(level, std::forward<MakeMessage>(make_message)());
}

}  // namespace fendrel
