#include "root_file.h"

#include <time.h>

#include <climits>
#include <cstdio>

#include "directories.h"
#include "exit_status.h"
#include "file_reading.h"
#include "file_replacement.h"
#include "paths.h"
#include "root_entry.h"
#include "root_file_lock.h"
#include "setup_log.h"
#include "temporary_files.h"
#include "utf8.h"
#include "xml_reader.h"
#include "xml_writer.h"

namespace drovane {
namespace {

// The XML reader takes no more.
constexpr size_t kLargestRootFile = INT_MAX;

MvciPduApiElement install_entry(const RootFileRequest& request) {
  const std::string config_dir =
      request.config_dir.value_or(join_path("/usr/share/velmora", request.version));
  MvciPduApiElement entry;
  entry.short_name = request.short_name;
  entry.description = "D-PDU API implementation for Orlent Hardware";
  entry.library_file = join_path(request.install_folder, "libvelmora.so." + request.version);
  entry.module_description_file = join_path(config_dir, "MDF.xml");
  entry.cable_description_file = join_path(config_dir, "CDF.xml");
  return entry;
}

// The root element of an existing file, or the exit status that ends the run.
std::optional<xml::Element> read_root(const std::string& path, int& status) {
  log_info("Root file located at: " + path);
  std::string text;
  std::string error;
  bool readable = read_file(path, text, error, kLargestRootFile);
  if (readable && !velmora::is_valid_utf8(text)) {
    readable = false;
    error = "file is not valid UTF-8";
  }
  if (!readable) {
    log_error("Failed to read root file at " + path + ": " + error);
    status = exit_status::unreadable_root_file;
    return std::nullopt;
  }
  xml::ReadResult result = xml::read_document(text);
  if (!result.root) {
    log_error("Failed to parse root file at " + path + ": " + result.error);
    status = exit_status::unreadable_root_file;
    return std::nullopt;
  }
  return std::move(result.root);
}

int cannot_write(const std::string& path, const std::string& error) {
  std::fprintf(stderr, "drovane: cannot write root file %s: %s\n", path.c_str(), error.c_str());
  return exit_status::root_file_not_written;
}

// A root file (links followed) that is not a regular file is refused before
// anything is made beside it: opening a FIFO would wait for a writer, and a
// device would be read without end.
std::optional<int> refuse_special_file(const std::string& path) {
  const std::optional<std::string> kind = special_file(path);
  if (!kind) return std::nullopt;
  log_info("Root file located at: " + path);
  log_error("Failed to read root file at " + path + ": " + *kind);
  return exit_status::unreadable_root_file;
}

// Why the lock could not be had; said only when the run ends for it.
struct LockFailure {
  int status;
  std::string error;
};

int stop_for(const std::string& path, const LockFailure& failure) {
  if (failure.status != exit_status::root_file_busy) return cannot_write(path, failure.error);
  std::fprintf(stderr, "drovane: root file %s is busy: %s; it was left unchanged\n", path.c_str(),
               failure.error.c_str());
  return failure.status;
}

// Takes the lock that keeps other runs of this tool from reading the root
// file until this one has replaced it, and clears what killed runs left
// beside the root file. Why it cannot be had otherwise.
std::optional<LockFailure> lock_root(const std::string& path, RootFileLock& lock, const timespec& run_start) {
  std::string error;
  const auto waiting = [&](const std::string& lock_file) {
    std::fprintf(stderr, "drovane: waiting up to %lld s for another run to release %s\n",
                 static_cast<long long>(RootFileLock::kWait.count()), lock_file.c_str());
  };
  switch (lock.acquire(path, error, waiting)) {
    case RootFileLock::Outcome::held:
      remove_leftover_temporary_files(path, run_start);
      return std::nullopt;
    case RootFileLock::Outcome::not_needed:
      return std::nullopt;
    case RootFileLock::Outcome::timed_out:
      return LockFailure{exit_status::root_file_busy, error};
    case RootFileLock::Outcome::failed:
      break;
  }
  return LockFailure{exit_status::root_file_not_written, error};
}

int write_root(const std::string& path, const xml::Element& root) {
  const std::optional<std::string> document = xml::write_document(root);
  std::string error = "the entry holds characters that an XML file cannot carry";
  if (!document || !replace_file(path, *document, error)) return cannot_write(path, error);
  // Qualified: a std::string argument would find std::quoted too.
  log_info("Using root file at: " + drovane::quoted(path));
  return exit_status::ok;
}

int uninstall(const RootFileRequest& request, const timespec& run_start) {
  if (const auto refused = refuse_special_file(request.root_file)) return *refused;
  // Without a root file there is nothing to wait for: the run behaves as if
  // it had come before any install that is under way.
  RootFileLock lock;
  if (file_exists(request.root_file)) {
    if (const auto failure = lock_root(request.root_file, lock, run_start)) {
      return stop_for(request.root_file, *failure);
    }
  }
  if (!file_exists(request.root_file)) {
    log_info("Root file does not exist at: " + request.root_file + " during uninstall. Nothing to remove.");
    return exit_status::ok;
  }
  int status = exit_status::ok;
  std::optional<xml::Element> root = read_root(request.root_file, status);
  if (!root) return status;
  const size_t removed = remove_entries(*root, request.short_name);
  for (size_t i = 0; i < removed; ++i) {
    log_info("Removing MVCI_PDU_API with SHORT_NAME '" + request.short_name + "'");
  }
  if (removed == 0) {
    log_info("MVCI_PDU_API with SHORT_NAME '" + request.short_name + "' not found for removal.");
  }
  return write_root(request.root_file, *root);
}

int install(const RootFileRequest& request, const timespec& run_start) {
  if (const auto refused = refuse_special_file(request.root_file)) return *refused;
  // The lock file lives in the root file's folder, so a new root file's
  // folders are made first; whether the file exists is then decided again
  // under the lock, since another run may have made it meanwhile.
  if (!file_exists(request.root_file)) {
    log_info("Root file does not exist at: " + request.root_file + ". Creating empty root.");
    if (const auto parent = parent_path(request.root_file)) {
      std::string error;
      if (!create_directories(*parent, error)) {
        log_error("Failed to create directories for root file at " + *parent + ": " + error);
        return exit_status::directories_not_created;
      }
    }
  }
  // Without the lock the file is still read, as it may be at any time: an
  // entry already there ends the run as it would have with the lock.
  RootFileLock lock;
  const std::optional<LockFailure> unlocked = lock_root(request.root_file, lock, run_start);
  std::optional<xml::Element> root;
  if (file_exists(request.root_file)) {
    int status = exit_status::ok;
    root = read_root(request.root_file, status);
    if (!root) return status;
  } else {
    root = new_root_element();
  }
  const MvciPduApiElement entry = install_entry(request);
  if (has_entry(*root, entry.short_name)) {
    log_error("MVCI_PDU_API with SHORT_NAME '" + entry.short_name +
              "' already exists. Installation cannot proceed.");
    return exit_status::already_installed;
  }
  if (unlocked) return stop_for(request.root_file, *unlocked);
  root->children.emplace_back(entry.to_element());
  log_info("Inserted MVCI_PDU_API with SHORT_NAME '" + entry.short_name + "' into root.");
  return write_root(request.root_file, *root);
}

}  // namespace

int update_root_file(const RootFileRequest& request) {
  // Temporary files from before this moment are left over from killed runs.
  timespec run_start{};
  (void)::clock_gettime(CLOCK_REALTIME, &run_start);
  return request.mode == Mode::install ? install(request, run_start) : uninstall(request, run_start);
}

}  // namespace drovane
