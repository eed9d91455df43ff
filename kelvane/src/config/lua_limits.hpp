#pragma once

// Lua states that run bounded: an allocator with a cap on the bytes the state holds, and
// an instruction-count hook that raises an error once the deadline of the current run
// has passed; past the deadline the hook raises at every instruction and the allocator
// refuses to grow, so that a long C call that allocates fails too. Past either bound the
// running chunk or callback fails like any Lua error.
//
// Lua runs no hooks in a finalizer, in a message handler called for an error raised
// inside a hook, nor in the `__close` handlers of a coroutine that such an error ended:
// the states accept no finalizer written in Lua (see open_safe_libraries), and
// `install_bounded_functions` replaces the library functions that would run the others
// unbounded.

#include <chrono>
#include <cstddef>
#include <string>

struct lua_State;

namespace kelvane::config::lua {

struct Limits {
    std::chrono::milliseconds time = std::chrono::seconds(3);  // per run
    std::size_t memory = std::size_t{128} << 20;                // bytes held by the state
    // Bytes that Lua may hand over, outside the memory cap: the commands that the
    // orvo.terminal functions queue until the shell takes them; and, each on its own,
    // the sessions with the key bindings that a runtime keeps, and the settings read.
    // The application passes its pseudo-terminals' input limit.
    std::size_t queued = std::size_t{4} << 20;
};

// A new state under `limits` (nullptr when even that allocation fails); close it only
// with `close_limited_state`.
lua_State* new_limited_state(const Limits& limits);
void close_limited_state(lua_State* L);

// The limits of a state made by `new_limited_state`; the defaults for any other state.
const Limits& limits_of(lua_State* L);

// "8 MiB", "100 bytes", for the errors that name a bound.
std::string bytes_text(std::size_t bytes);

// Starts a run: its deadline is now plus the time limit.
void start_run(lua_State* L);

// Until when the current run may wait for something outside Lua (a program's end): its
// deadline; `time_point::min()` while the state closes. For a state not made by
// `new_limited_state`, the default time limit from now.
std::chrono::steady_clock::time_point wait_deadline(lua_State* L);

// Raises the time-limit error, for a C function that waited until the deadline; the
// code that called it fails at every instruction from then on.
[[noreturn]] void raise_time_limit(lua_State* L);

// Replaces, in the opened base, coroutine, string and table libraries of a state made by
// `new_limited_state`:
// - `xpcall`: the message handler runs after the error unwound, as an ordinary call
//   under the time limit (Lua would run it before, without hooks when the time-limit
//   error raised it); it is not called for memory errors, as in Lua, and when it fails,
//   its own error is xpcall's second result;
// - `coroutine.close` and `coroutine.wrap`: a coroutine ended by the time-limit error
//   is not closed, and its pending `__close` handlers never run (Lua would run them
//   without hooks); `close` returns false and the time-limit error;
// - `string.rep`: a result larger than the memory cap fails before any work, and an
//   empty string with an empty separator is returned at once;
// - `table.move`: a long move looks at the clock between slices, so that moving nils
//   over a huge range (which allocates nothing) stops at the deadline;
// - `table.insert` and `table.remove`: the shift looks at the clock the same way, so
//   that a `__len` saying `math.maxinteger` stops at the deadline.
void install_bounded_functions(lua_State* L);

// The text of a failed run's error with status `status`: Lua's own text, made to say so
// when the memory cap refused an allocation.
std::string describe_failure(lua_State* L, int status, std::string lua_text);

}  // namespace kelvane::config::lua
