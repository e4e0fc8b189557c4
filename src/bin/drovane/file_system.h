// The file operations of one run: directories for new files, reading the
// root file whole and replacing it without ever leaving it half-written.
#pragma once

#include <optional>
#include <string>

namespace drovane {

// The parent folder of a path ("" for a bare file name); nullopt for "/"
// and the empty path, which have none.
std::optional<std::string> parent_path(const std::string& path);

// Creates the folder and every missing parent (0777 less the umask). An
// empty path needs nothing. False with the system's reason otherwise.
bool create_directories(const std::string& path, std::string& error);

bool file_exists(const std::string& path);

bool read_file(const std::string& path, std::string& content, std::string& error);

// Writes the content to a new file beside the target, flushes it to disk and
// renames it over the target, so the target holds either its old or its new
// content, never a mix. A symbolic link is written through, not replaced.
// An existing file keeps its permission bits (and owner, where allowed); a
// new one gets 0666 less the umask.
bool replace_file(const std::string& path, const std::string& content, std::string& error);

}  // namespace drovane
