/*
 * Logs a failed read the first time its error appears, then only counts exact repeats and leaves
 * their reporting to tick. A different error first flushes the pending count.
 */
#include "read_error_log.h"

#include <string>

#include "log.h"

namespace fendrel {

namespace {
std::string error_line(const FendrelError& error) { return "Error reading CAN message: " + debug_string(error); }
}  // namespace

void ReadErrorLog::failed(const FendrelError& error, Clock::time_point now) {
  if (any_ && error == last_) {
    ++untold_;
    tick(now);
    return;
  }
  flush();
  log(LogLevel::Error, [&] { return error_line(error); });
  any_ = true;
  last_ = error;
  last_line_ = now;
}

void ReadErrorLog::tell_repeats(Clock::time_point now) {
  log(LogLevel::Error,
      [&] { return error_line(last_) + " (repeated " + std::to_string(untold_) + " more times)"; });
  // Resetting the count and the clock makes the next repeat line wait a full second.
  untold_ = 0;
  last_line_ = now;
}

}  // namespace fendrel
