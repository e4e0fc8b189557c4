// Removes a half-written temporary file when the process is ended by a
// signal it can catch, so an interrupted run leaves nothing beside the root
// file.
#pragma once

#include <string>

namespace drovane {

class TemporaryFileGuard {
 public:
  TemporaryFileGuard() = default;
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  // Makes a new file from the pattern, as mkostemp does (its name replaces
  // the pattern), and guards it: from then until `commit` or destruction,
  // SIGTERM, SIGINT, SIGHUP and SIGXFSZ remove the file before they end the
  // process as they would have. Both happen with those signals held back,
  // so none can come in between. A signal the installer chose to ignore
  // stays ignored. The descriptor, or -1 with errno set.
  int create(std::string& pattern);

  // Renames the file over the target with the signals held back, so no
  // handler removes a name that has just become the target's. Returns
  // rename's result; errno is kept.
  int commit(const std::string& target);

 private:
  std::string path_;
};

}  // namespace drovane
