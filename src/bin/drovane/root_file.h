// Adding the library's entry to the root description file, or removing it.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"

namespace drovane {

struct RootFileRequest {
  Mode mode;
  std::string root_file;
  std::string short_name;
  // The values the entry's paths are made of (install only).
  std::string install_folder;
  std::string version;
  std::optional<std::string> config_dir;  // PDU_API_CONFIG_DIR when set
};

// Logs each step and returns the exit status of the run.
int update_root_file(const RootFileRequest& request);

}  // namespace drovane
