/*
 * Logs through one process-wide sink, a file descriptor and a filter guarded by a mutex. install
 * sets the sink once, uninstall closes and resets it, and enabled and write both read it under the
 * lock. Filter::parse reads comma-separated directives. A bare level sets the global minimum;
 * target=level sets the minimum for that target and for targets below it after "::". Each line is
 * a UTC timestamp with microseconds, the level padded to five characters, the target and the
 * message.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace kelvane::log {
namespace {

struct Sink {
    std::mutex mutex;
    int fd = -1;
    Filter filter;
};

Sink& sink() {
    // A function-local static, built on first use, so its construction is thread-safe.
    static Sink s;
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    // Compared in lower case, so "WARN", "Warn" and "warn" all parse.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

bool covers(std::string_view directive, std::string_view target) {
    // "platform::gpu" covers "platform::gpu" and "platform::gpu::shm" but not "platform::gpux".
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "?";
}

Filter Filter::parse(std::string_view directives, std::vector<std::string>* invalid) {
    Filter f;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view item = trim(directives.substr(0, comma));
        // Without another comma the rest is consumed, which ends the loop after this item.
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                f.global_ = *level;
                continue;
            }
        } else {
            auto target = trim(item.substr(0, eq));
            auto level = parse_level(trim(item.substr(eq + 1)));
            if (level && valid_target(target)) {
                // A later directive for the same target replaces the earlier one.
                std::erase_if(f.targets_, [&](const auto& d) { return d.first == target; });
                f.targets_.emplace_back(std::string(target), *level);
                continue;
            }
        }
        // An item lands here when it is a bare word that is not a level, or when its target or
        // level is bad; it is reported, not fatal.
        if (invalid != nullptr) invalid->emplace_back(item);
    }
    // Longest targets first, so the first match in enabled() is the most specific one.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

Filter Filter::from_env() {
    const char* directives = std::getenv("KELVANE_LOG");
    if (directives == nullptr) return Filter{};
    std::vector<std::string> invalid;
    Filter f = parse(directives, &invalid);
    for (const auto& d : invalid) {
        std::fprintf(stderr, "ignoring invalid KELVANE_LOG directive '%s'\n", d.c_str());
    }
    return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
    // Off is only a threshold, never a message's level.
    if (level == Level::Off) return false;
    for (const auto& [name, min] : targets_) {
        if (covers(name, target)) return level >= min;
    }
    return level >= global_;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so times before the epoch are corrected: us = -1 gives secs
    // 0 and frac -1, which become -1 and 999999, that is 23:59:59.999999 on the day before.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, level_name(level), target, message);
}

std::expected<void, std::string> install(int fd, Filter filter) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // A second install is refused and the given fd is left untouched.
    if (s.fd >= 0) {
        return std::unexpected(std::string("a global subscriber is already installed"));
    }
    s.fd = fd;
    s.filter = std::move(filter);
    return {};
}

void uninstall() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // From install on the sink owns the fd, so uninstall closes it.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.filter = Filter{};
}

bool enabled(std::string_view target, Level level) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    return s.fd >= 0 && s.filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message) {
    // Formatted before the lock is taken, so formatting never holds the mutex.
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) return;
    std::string_view rest = line;
    // Loops over partial writes and retries on EINTR; any other error drops the rest of the line.
    // The lock keeps lines from different threads from interleaving.
    while (!rest.empty()) {
        ssize_t n = ::write(s.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace kelvane::log
