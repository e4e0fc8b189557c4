// Paths as the root file and the files beside it are named: their folder,
// their parent, the file a link stands for, a name the folder can hold.
#pragma once

#include <optional>
#include <string>

namespace drovane {

// The folder part of a path with its trailing "/", or "" for a bare name.
std::string folder_of(const std::string& path);

// The parent folder of a path ("" for a bare file name); nullopt for "/"
// and the empty path, which have none.
std::optional<std::string> parent_path(const std::string& path);

// The file a path stands for once every symbolic link on it has been
// followed. A dangling link gives the file it names, which a write then
// creates. nullopt (with the reason) for a loop of links.
std::optional<std::string> resolve_links(const std::string& path, std::string& error);

// `name` followed by `suffix`, shortened where the pair would outgrow the
// longest file name the folder allows. The result is always the same for the
// same name, so every run agrees on it.
std::string name_that_fits(const std::string& folder, const std::string& name, const std::string& suffix);

}  // namespace drovane
