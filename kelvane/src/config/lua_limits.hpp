#pragma once

// Lua states that run bounded: an allocator with a cap on the bytes the state holds, and
// an instruction-count hook that raises an error once the deadline of the current run
// has passed; past the deadline the allocator refuses to grow, so that a long C call
// that allocates fails too. Past either bound the running chunk or callback fails like
// any Lua error. Finalizers run without hooks: the states accept none written in Lua
// (see open_safe_libraries).

#include <chrono>
#include <cstddef>
#include <string>

struct lua_State;

namespace kelvane::config::lua {

struct Limits {
    std::chrono::milliseconds time = std::chrono::seconds(3);  // per run
    std::size_t memory = std::size_t{128} << 20;                // bytes held by the state
};

// A new state under `limits` (nullptr when even that allocation fails); close it only
// with `close_limited_state`.
lua_State* new_limited_state(const Limits& limits);
void close_limited_state(lua_State* L);

// Starts a run: its deadline is now plus the time limit.
void start_run(lua_State* L);

// The text of a failed run's error with status `status`: Lua's own text, made to say so
// when the memory cap refused an allocation.
std::string describe_failure(lua_State* L, int status, std::string lua_text);

}  // namespace kelvane::config::lua
