// Serialises runs of this tool on one root file: each holds an advisory
// lock on a file beside it from reading the root file to replacing it, so
// installers started at once all keep their entries. Other vendors'
// installers do not take it.
#pragma once

#include <chrono>
#include <string>

#include "file_system.h"

namespace drovane {

class RootFileLock {
 public:
  enum class Outcome {
    held,
    // The folder forbids making the lock file, so it forbids replacing the
    // root file as well: nothing this run could write needs guarding.
    not_needed,
    timed_out,
    failed,
  };

  // How long a run waits for the others before it gives up.
  static constexpr std::chrono::seconds kWait{5};

  // Waits at most `wait` for the lock beside the file `root_file` stands
  // for (links followed). `error` says why on timed_out and failed.
  Outcome acquire(const std::string& root_file, std::string& error, std::chrono::milliseconds wait = kWait);


 private:
  FileDescriptor fd_;  // closing it releases the lock
};

}  // namespace drovane
