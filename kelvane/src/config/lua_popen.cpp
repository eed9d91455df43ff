#include "config/lua_popen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <lauxlib.h>
#include <lua.h>

#include "config/lua_limits.hpp"
#include "platform/process/process.hpp"
#include "platform/process/reaper.hpp"

namespace kelvane::config::lua {

namespace {

// A pipe to or from a program started by io.popen: a file handle of the io library.
struct Program {
    luaL_Stream stream;  // first, as the library sees the handle
    pid_t pid;
};

// The handle's close: waits for the program's end until the run's deadline, and not at
// all while the state closes; a program still running then is left to run and be reaped
// by process::reaper(), and the run fails with the time-limit error.
// Without a wait, the unwritten data of a handle for writing is dropped.
int close_program(lua_State* L) {
    using Clock = std::chrono::steady_clock;
    auto* p = static_cast<Program*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    const auto deadline = wait_deadline(L);
    if (Clock::now() >= deadline) {
        int fd = fileno(p->stream.f);
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    std::fclose(p->stream.f);
    auto pause = std::chrono::milliseconds(1);
    process::ChildState child;
    for (;;) {
        child = process::poll_child(p->pid);
        if (child.kind == process::ChildState::Kind::Gone) return luaL_fileresult(L, 0, nullptr);
        if (child.ended()) break;
        auto now = Clock::now();
        if (now >= deadline) {
            process::reaper().adopt(p->pid, process::Ending::Wait);
            if (deadline != Clock::time_point::min()) raise_time_limit(L);  // not while closing
            luaL_pushfail(L);
            lua_pushliteral(L, "the program is still running");
            return 2;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    errno = 0;
    return luaL_execresult(L, child.status);
}

}  // namespace

// io.popen(command [, mode]) whose handles close as `close_program` says.
int open_program(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    auto* p = static_cast<Program*>(lua_newuserdatauv(L, sizeof(Program), 0));
    p->stream.f = nullptr;
    p->stream.closef = nullptr;  // a closed handle until the program runs
    p->pid = -1;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    const bool reading = mode[0] == 'r';
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    std::fflush(nullptr);  // as the library's popen: what was written comes first
    // `sh -c command` with every signal at its default disposition and none blocked, no
    // descriptor above 2.
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    const process::Redirect redirect[] = {{reading ? STDOUT_FILENO : STDIN_FILENO, theirs}};
    const std::optional<pid_t> spawned = process::spawn("/bin/sh", argv, redirect);
    int e = spawned ? 0 : errno;
    ::close(theirs);
    const pid_t pid = spawned.value_or(-1);
    if (e == 0) {
        p->stream.f = ::fdopen(ours, mode);
        if (p->stream.f == nullptr) {
            e = errno;
            process::reaper().adopt(pid, process::Ending::Wait);
        }
    }
    if (e != 0) {
        ::close(ours);
        errno = e;
        return luaL_fileresult(L, 0, command);
    }
    p->pid = pid;
    p->stream.closef = close_program;
    return 1;
}

}  // namespace kelvane::config::lua
