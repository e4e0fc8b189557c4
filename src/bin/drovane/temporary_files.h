// The new file that takes a file's place is made beside it under a name of
// its own pattern. A run killed by a signal it cannot catch (SIGKILL) leaves
// such a file behind; a later run removes it.
#pragma once

#include <time.h>

#include <string>

namespace drovane {

// The mkostemp pattern beside `target` (links already followed): hidden,
// marked as this tool's (".<name>.drovane-tmp.XXXXXX"), and cut short where
// the folder's limit on names requires it.
std::string temporary_file_pattern(const std::string& target);

// Removes the files of that pattern beside the file `path` stands for (links
// followed) that this user owns and that were last written before
// `run_start`: regular files with one link only. Other users' files, other
// names and newer files are left alone. Only a run that holds the lock may
// call it, so that no other run is writing one of them.
void remove_leftover_temporary_files(const std::string& path, const timespec& run_start);

}  // namespace drovane
