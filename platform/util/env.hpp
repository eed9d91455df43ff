#pragma once

// The user's home and XDG configuration directories.

#include <filesystem>
#include <optional>

namespace kelvane::util {

// The home directory: "HOME" when set and not empty, else the user database entry.
std::optional<std::filesystem::path> home_dir();

// The XDG configuration directory: "XDG_CONFIG_HOME" when it is an absolute path,
// else the home directory joined with ".config"; absent when there is no home.
std::optional<std::filesystem::path> config_dir();

}  // namespace kelvane::util
