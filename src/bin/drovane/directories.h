// The folders a new file needs.
#pragma once

#include <sys/types.h>

#include <string>

namespace drovane {

// Creates the folder and every missing parent (`mode` less the umask). An
// empty path needs nothing. False with the system's reason otherwise.
bool create_directories(const std::string& path, std::string& error, mode_t mode = 0777);

}  // namespace drovane
