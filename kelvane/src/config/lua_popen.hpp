#pragma once

// io.popen's programs: `/bin/sh -c command` started and waited for by this program, so
// that closing a handle never waits past the run's deadline, nor at all when the state
// closes (see wait_deadline); a program still running then is left to the reaper.

struct lua_State;

namespace kelvane::config::lua {

// io.popen(command [, mode]), for the safe libraries to install.
int open_program(lua_State* L);

}  // namespace kelvane::config::lua
