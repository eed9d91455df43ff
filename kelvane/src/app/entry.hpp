#pragma once

// The process entry of kelvane: log file, command line, configuration, then the
// application.

#include <expected>
#include <string>

namespace kelvane {

inline constexpr const char* log_file_path = "/tmp/kelvane.log";

// Opens the log file for appending, refusing anything that is not a regular file
// owned by us (no symbolic link is followed), and empties it. The error is the
// system error's text.
std::expected<int, std::string> open_log_file(const char* path);

// Everything `main` does; returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace kelvane
