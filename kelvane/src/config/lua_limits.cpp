#include "config/lua_limits.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <lauxlib.h>
#include <lua.h>

#include <fmt/format.h>

namespace kelvane::config::lua {

namespace {

using Clock = std::chrono::steady_clock;

// Instructions between two looks at the clock; after the deadline every instruction
// looks, so that a script catching the error with pcall cannot run on.
constexpr int check_every = 100;

// The allocator looks at the clock for every allocation of this many bytes and for
// every so many smaller ones, so that a long C call fails once the deadline passed.
constexpr std::size_t large_allocation = 64 * 1024;
constexpr unsigned small_allocations_per_check = 256;

enum class Refusal : std::uint8_t { None, Memory, Time };

struct Bounds {
    Limits limits;
    lua_State* main = nullptr;
    std::size_t used = 0;
    Refusal refused = Refusal::None;  // the last refusal of the run
    Clock::time_point deadline = Clock::time_point::max();
    unsigned small_allocations = 0;
    bool raising = false;  // the hook is making its error: its allocations pass
};

void check_deadline(lua_State* L, lua_Debug* ar);

void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size);

// The bounds of a state made by `new_limited_state`; nullptr for any other state.
Bounds* bounds_of(lua_State* L) {
    void* ud = nullptr;
    if (lua_getallocf(L, &ud) != allocate) return nullptr;
    return static_cast<Bounds*>(ud);
}

void* allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
    auto& b = *static_cast<Bounds*>(ud);
    if (ptr == nullptr) old_size = 0;  // old_size then holds the kind of object
    if (new_size == 0) {
        std::free(ptr);
        b.used -= old_size;
        return nullptr;
    }
    if (new_size > old_size) {
        std::size_t growth = new_size - old_size;
        if (growth > b.limits.memory - b.used) {
            b.refused = Refusal::Memory;
            return nullptr;
        }
        if (!b.raising && (growth >= large_allocation || ++b.small_allocations >= small_allocations_per_check)) {
            b.small_allocations = 0;
            if (Clock::now() >= b.deadline) {
                b.refused = Refusal::Time;
                // From the next instruction on, the hook raises the time-limit error
                // (lua_sethook may be called from anywhere, signal handlers included).
                if (b.main != nullptr) lua_sethook(b.main, check_deadline, LUA_MASKCOUNT, 1);
                return nullptr;
            }
        }
    }
    void* out = std::realloc(ptr, new_size);
    if (out == nullptr) {
        b.refused = Refusal::None;
        return nullptr;
    }
    b.used = b.used - old_size + new_size;
    return out;
}

std::string seconds_text(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
    return fmt::format("{} ms", time.count());
}

void check_deadline(lua_State* L, lua_Debug* ar) {
    auto& b = *bounds_of(L);
    if (Clock::now() < b.deadline) {
        // A coroutine keeps the count it had when the last run ran out of time.
        if (lua_gethookcount(L) != check_every) lua_sethook(L, check_deadline, LUA_MASKCOUNT, check_every);
        return;
    }
    lua_sethook(L, check_deadline, LUA_MASKCOUNT, 1);
    // The place as Lua's own errors give it (luaL_where sees the hook, not the code).
    std::string where;
    if (lua_getinfo(L, "Sl", ar) != 0 && ar->currentline > 0) {
        where = fmt::format("{}:{}: ", ar->short_src, ar->currentline);
    }
    {
        struct Raising {
            Bounds& b;
            explicit Raising(Bounds& bounds) : b(bounds) { b.raising = true; }
            ~Raising() { b.raising = false; }
        } raising(b);
        lua_pushfstring(L, "%stime limit of %s exceeded", where.c_str(), seconds_text(b.limits.time).c_str());
    }
    lua_error(L);
}

}  // namespace

lua_State* new_limited_state(const Limits& limits) {
    auto* bounds = new (std::nothrow) Bounds{limits};
    if (bounds == nullptr) return nullptr;
    lua_State* L = lua_newstate(allocate, bounds);
    if (L == nullptr) {
        delete bounds;
        return nullptr;
    }
    lua_atpanic(L, [](lua_State* S) -> int {
        // Every call into the state is protected; a panic is a fault of ours.
        std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(S, -1));
        std::abort();
    });
    bounds->main = L;
    lua_sethook(L, check_deadline, LUA_MASKCOUNT, check_every);
    return L;
}

void close_limited_state(lua_State* L) {
    if (L == nullptr) return;
    Bounds* bounds = bounds_of(L);
    lua_close(L);
    delete bounds;
}

const Limits& limits_of(lua_State* L) {
    static const Limits defaults;
    const Bounds* b = bounds_of(L);
    return b != nullptr ? b->limits : defaults;
}

std::string bytes_text(std::size_t bytes) {
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

void start_run(lua_State* L) {
    Bounds* bounds = bounds_of(L);
    if (bounds == nullptr) return;
    auto& b = *bounds;
    b.deadline = Clock::now() + b.limits.time;
    b.refused = Refusal::None;
    lua_sethook(L, check_deadline, LUA_MASKCOUNT, check_every);
}

std::string describe_failure(lua_State* L, int status, std::string lua_text) {
    const Bounds* b = bounds_of(L);
    if (b == nullptr || status != LUA_ERRMEM) return lua_text;
    if (b->refused == Refusal::Memory) {
        return fmt::format("{} (memory limit of {} exceeded)", lua_text, bytes_text(b->limits.memory));
    }
    // An allocation past the deadline: a C call that ran out of time.
    if (b->refused == Refusal::Time) return fmt::format("time limit of {} exceeded", seconds_text(b->limits.time));
    return lua_text;
}

}  // namespace kelvane::config::lua
