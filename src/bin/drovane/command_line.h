// What the installer hands the tool: the first argument, the folder the
// program lives in, and the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovane {

enum class Mode { install, uninstall };

struct Arguments {
  Mode mode;
  std::string install_folder;  // install only
};

// The first argument; nullopt when it is of neither form (a usage error).
std::optional<Arguments> parse_first_argument(std::string_view argument);

// The version carried in the name of the folder that holds the program.
std::string version_from_folder(std::optional<std::string_view> folder_name);

// Name of the folder holding the running program, links resolved; nullopt
// when it cannot be had or is not UTF-8.
std::optional<std::string> program_folder_name();

std::string short_name_from_version(std::string_view version);

// Value of an environment variable that is set and valid UTF-8.
std::optional<std::string> environment(const char* name);

// Joins with one "/" unless `first` is empty or already ends with one.
std::string join_path(const std::string& first, const std::string& second);

// Path in double quotes with backslash escapes, as the final log line shows it.
std::string quoted(std::string_view path);

}  // namespace drovane
