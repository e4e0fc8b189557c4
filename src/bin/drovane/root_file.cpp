#include "root_file.h"

#include <cstdio>

#include "exit_status.h"
#include "file_system.h"
#include "root_entry.h"
#include "root_file_lock.h"
#include "setup_log.h"
#include "utf8.h"
#include "xml_reader.h"
#include "xml_writer.h"

namespace drovane {
namespace {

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
  bool readable = read_file(path, text, error);
  if (readable && !is_valid_utf8(text)) {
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

// Takes the lock that keeps other runs of this tool from reading the root
// file until this one has replaced it. The status that ends the run when it
// cannot be had.
std::optional<int> lock_root(const std::string& path, RootFileLock& lock) {
  std::string error;
  switch (lock.acquire(path, error)) {
    case RootFileLock::Outcome::held:
    case RootFileLock::Outcome::not_needed:
      return std::nullopt;
    case RootFileLock::Outcome::timed_out:
      std::fprintf(stderr, "drovane: root file %s is busy: %s; it was left unchanged\n", path.c_str(),
                   error.c_str());
      return exit_status::root_file_busy;
    case RootFileLock::Outcome::failed:
      break;
  }
  return cannot_write(path, error);
}

int write_root(const std::string& path, const xml::Element& root) {
  const std::optional<std::string> document = xml::write_document(root);
  std::string error = "the entry holds characters that an XML file cannot carry";
  if (!document || !replace_file(path, *document, error)) return cannot_write(path, error);
  log_info("Using root file at: " + quoted(path));
  return exit_status::ok;
}

int uninstall(const RootFileRequest& request) {
  // Without a root file there is nothing to wait for: the run behaves as if
  // it had come before any install that is under way.
  RootFileLock lock;
  if (file_exists(request.root_file)) {
    if (const auto stop = lock_root(request.root_file, lock)) return *stop;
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

int install(const RootFileRequest& request) {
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
  RootFileLock lock;
  if (const auto stop = lock_root(request.root_file, lock)) return *stop;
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
  root->children.emplace_back(entry.to_element());
  log_info("Inserted MVCI_PDU_API with SHORT_NAME '" + entry.short_name + "' into root.");
  return write_root(request.root_file, *root);
}

}  // namespace

int update_root_file(const RootFileRequest& request) {
  return request.mode == Mode::install ? install(request) : uninstall(request);
}

}  // namespace drovane
