#pragma once

// Each source file names its target once, as the module path, and logs through the macros:
//
//   namespace { constexpr std::string_view log_target = "kelvane::terminal"; }
//   KLOG_DEBUG("resize to {}x{}", cols, rows);
//
// The message is only formatted when the event passes the filter.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvane::log {

enum class Level : int { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);

// Comma-separated directives, each a level ("info") or a target and a level
// ("kelvane::terminal=trace"). A target directive covers the target and its
// sub-modules ("a" covers "a::b" but not "ab"); the longest matching target wins,
// then the bare level; a target matched by nothing logs ERROR only.
class Filter {
public:
    // Only ERROR events pass.
    Filter() = default;

    // Invalid directives are skipped and their text appended to `invalid`.
    static Filter parse(std::string_view directives, std::vector<std::string>* invalid = nullptr);

    // From KELVANE_LOG; invalid directives are reported on standard error.
    static Filter from_env();

    bool enabled(std::string_view target, Level level) const;

private:
    std::vector<std::pair<std::string, Level>> targets_;  // longest first
    Level global_ = Level::Error;
};

// "2026-12-16T03:29:24.123456Z  INFO kelvane::terminal: message\n"
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// Installs the process-wide writer on `fd` (owned from now on). Fails when one is installed.
std::expected<void, std::string> install(int fd, Filter filter);

// Removes the writer and closes its descriptor; for tests and orderly exits.
void uninstall();

bool enabled(std::string_view target, Level level);

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace kelvane::log

#define KLOG_AT(level, ...) ::kelvane::log::log((level), log_target, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG_AT(::kelvane::log::Level::Trace, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(::kelvane::log::Level::Debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(::kelvane::log::Level::Info, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_AT(::kelvane::log::Level::Warn, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_AT(::kelvane::log::Level::Error, __VA_ARGS__)
