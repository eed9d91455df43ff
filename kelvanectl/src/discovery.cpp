/*
 * Finds kelvane instances by their socket files in the runtime directory and by the focus marker,
 * and chooses the targets of a request. A process counts as running when kill with signal 0
 * reaches it. list_instances deletes the socket files of processes that are gone while it lists.
 * select_targets tries the focused process first and then the listed ones, handing each candidate
 * to the caller's try_target.
 */
#include "kelvanectl/src/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelvane_ipc/fd.hpp"
#include "kelvane_ipc/runtime.hpp"
#include "platform/util/utf8.hpp"

namespace kelvanectl {
namespace {

// Running means a signal would reach the process. Gone means the system reports no such process
// (ESRCH). NotAProcess covers ids that cannot name one process and any other kill failure.
enum class Liveness { Running, Gone, NotAProcess };

Liveness liveness(std::uint32_t pid) {
    auto id = static_cast<pid_t>(pid);
    // The cast turns ids above INT32_MAX into negatives, e.g. 4294967295 becomes -1, which kill
    // would read as every process. These ids and 0 are refused before kill is called.
    if (id <= 0) {
        return Liveness::NotAProcess;
    }
    // errno is only read when kill failed. EPERM means the process exists but another user owns
    // it, so it still counts as running.
    if (::kill(id, 0) == 0 || errno == EPERM) {
        return Liveness::Running;
    }
    // Other errors are not taken as proof that the process is gone, so its socket file is kept.
    return errno == ESRCH ? Liveness::Gone : Liveness::NotAProcess;
}

}  // namespace

std::filesystem::path runtime_dir() { return kelvane_ipc::runtime_dir(); }

bool is_running(std::uint32_t pid) { return liveness(pid) == Liveness::Running; }

// A missing or unreadable runtime directory gives an empty list; the directory is not created
// here.
std::vector<std::uint32_t> list_instances() {
    std::vector<std::uint32_t> out;
    auto dir_path = runtime_dir();
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
        return out;
    }
    // dir_fd lets fstatat and unlinkat work relative to the opened directory instead of resolving
    // the path again.
    int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Names that parse_socket_file_name rejects are skipped, so other files in the directory
        // are never touched.
        auto pid = kelvane_ipc::parse_socket_file_name(entry->d_name);
        if (!pid) {
            continue;
        }
        switch (liveness(*pid)) {
            case Liveness::Running:
                out.push_back(*pid);
                break;
            case Liveness::Gone: {
                struct stat st {};
                // Only a socket owned by the effective user is deleted. AT_SYMLINK_NOFOLLOW checks
                // the entry itself, not a symlink's target. A failing unlink is ignored.
                if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
                    st.st_uid == ::geteuid()) {
                    ::unlinkat(dir_fd, entry->d_name, 0);  // another client may have done it first
                }
                break;
            }
            case Liveness::NotAProcess:
                break;
        }
    }
    ::closedir(dir);
    return out;
}

// O_NOFOLLOW refuses a marker that is a symlink. O_NONBLOCK keeps the open from waiting when the
// marker is a FIFO.
std::optional<std::uint32_t> get_focused_pid() {
    auto path = runtime_dir() / kelvane_ipc::focus_marker_name;
    kelvane_ipc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    // A process id with some white space fits easily; anything longer is no marker.
    char buf[256];
    std::string text;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        // A marker of more than 256 bytes in total is rejected. The check runs after each append,
        // so text never holds more than 512 bytes.
        if (text.size() > sizeof(buf)) {
            return std::nullopt;
        }
    }
    if (!kelvane::util::is_valid_utf8(text)) {
        return std::nullopt;
    }
    constexpr std::string_view space = " \t\r\n\v\f";
    // Surrounding white space is trimmed, e.g. " 42\n" gives "42". An empty file, or one with only
    // white space, names no process.
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return std::nullopt;
    }
    auto last = text.find_last_not_of(space);
    auto pid = kelvane_ipc::parse_pid(std::string_view(text).substr(first, last - first + 1));
    // A marker naming a dead process is ignored, and the caller falls back to the listed
    // instances.
    if (!pid || !is_running(*pid)) {
        return std::nullopt;
    }
    return pid;
}

// --all takes every listed instance without calling try_target. --window is only checked with
// kill, so a live process with no listener is still returned.
std::expected<std::vector<std::uint32_t>, std::string> select_targets(
    const Cli& cli, const std::function<bool(std::uint32_t)>& try_target) {
    if (cli.all) {
        auto all = list_instances();
        if (all.empty()) {
            return std::unexpected("No kelvane instances running");
        }
        return all;
    }
    if (cli.window) {
        if (!is_running(*cli.window)) {
            return std::unexpected("No kelvane instance with PID " + std::to_string(*cli.window));
        }
        return std::vector<std::uint32_t>{*cli.window};
    }
    // try_target performs the exchange itself; the returned vector only reports which pid
    // answered.
    auto focused = get_focused_pid();
    if (focused && try_target(*focused)) {
        return std::vector<std::uint32_t>{*focused};
    }
    for (auto pid : list_instances()) {
        // This skips the focused pid, which was already tried; when there is no marker, the
        // comparison with an empty optional is always true.
        if (pid != focused && try_target(pid)) {
            return std::vector<std::uint32_t>{pid};
        }
    }
    return std::unexpected("No kelvane instances running");
}

}  // namespace kelvanectl
