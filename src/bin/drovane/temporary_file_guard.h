// Removes a half-written temporary file when the process is ended by a
// signal it can catch, so an interrupted run leaves nothing beside the root
// file.
#pragma once

#include <string>

namespace drovane {

class TemporaryFileGuard {
 public:
  // From now until `committed` or destruction, SIGTERM, SIGINT, SIGHUP and
  // SIGXFSZ remove the file before they end the process as they would have.
  // A signal the installer chose to ignore stays ignored.
  explicit TemporaryFileGuard(const std::string& path);
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  // Renames the file over the target with the signals held back, so no
  // handler removes a name that has just become the target's. Returns
  // rename's result; errno is kept.
  int commit(const std::string& target);

 private:
  std::string path_;
};

}  // namespace drovane
