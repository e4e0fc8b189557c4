// The reader thread's log of failed reads. A device that is gone fails every
// read the same way; logging each of them would fill the log with one line
// twenty times a second for as long as the channel stays on the bus. So an
// error is logged when it first comes, and its repeats are counted and
// logged at most once a second, with their number.
#pragma once

#include <chrono>
#include <cstdint>

#include "fendrel_dll.h"

namespace fendrel {

class ReadErrorLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto REPEAT_INTERVAL = std::chrono::seconds(1);

  // A read failed with `error` at `now`.
  void failed(const FendrelError& error, Clock::time_point now);
  bool has_untold() const noexcept { return untold_ != 0; }
  // Logs the repeats not told yet once a second has passed since the last
  // line, also when the error has stopped coming.
  void tick(Clock::time_point now) {
    if (untold_ != 0 && now - last_line_ >= REPEAT_INTERVAL) tell_repeats(now);
  }
  // Logs the repeats not told yet, at once (the reader is ending).
  void flush() {
    if (untold_ != 0) tell_repeats(last_line_);
  }

 private:
  void tell_repeats(Clock::time_point now);

  bool any_ = false;
  FendrelError last_;
  uint64_t untold_ = 0;  // repeats of last_ since its last line
  Clock::time_point last_line_{};
};

}  // namespace fendrel
