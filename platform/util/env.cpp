/*
 * Finds the user's home directory from the environment or the user database, and derives the
 * configuration directory from it unless XDG_CONFIG_HOME holds an absolute path.
 */
#include "platform/util/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelvane::util {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    // sysconf returns -1 when there is no fixed limit, so 16384 bytes are used instead; a lookup
    // that fails or finds no entry gives nullopt, with no retry.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && *result->pw_dir != '\0') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
    // Only a value starting with '/' counts, so an empty or relative XDG_CONFIG_HOME falls through
    // to the home directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (auto home = home_dir()) {
        return *home / ".config";
    }
    return std::nullopt;
}

}  // namespace kelvane::util
