// Serialises runs of this tool on one root file: each holds an advisory
// lock on a file beside it from reading the root file to replacing it, so
// installers started at once all keep their entries. Other vendors'
// installers do not take it.
//
// Only those who may write the root file can hold the lock: a run of anyone
// else stops before it makes a lock file, the lock is taken on a descriptor
// opened for writing, a lock file this tool makes lets only the classes of
// users open it that may write the root file, and a lock file that belongs
// to a user who may not write the root file is not waited on.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "file_descriptor.h"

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

  // How long a run waits for the others before it gives up: long enough
  // for a run on a large root file.
  static constexpr std::chrono::seconds kWait{60};
  // How long a run waits before it says that it waits.
  static constexpr std::chrono::seconds kQuietWait{1};

  // Waits at most `wait` for the lock beside the file `root_file` stands
  // for (links followed); `waiting` is called with the lock file's path
  // once the run has waited kQuietWait. `error` says why on timed_out and
  // failed; an existing root file that this user cannot open for writing
  // fails at once, with the system's reason alone.
  Outcome acquire(const std::string& root_file, std::string& error,
                  const std::function<void(const std::string&)>& waiting, std::chrono::milliseconds wait = kWait);

 private:
  FileDescriptor fd_;  // closing it releases the lock
};

}  // namespace drovane
