#include "config/lua_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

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
    bool closing = false;
};

// A coroutine's mark in its extra space: the hook's time-limit error was raised in it.
// Such an error leaves Lua's hooks off in a coroutine that it ends (no protected call
// inside the coroutine restores them), so its `__close` handlers would run unbounded.
char stopped_mark;

void*& thread_mark(lua_State* L) { return *static_cast<void**>(lua_getextraspace(L)); }

bool stopped_by_limit(lua_State* co) {
    int status = lua_status(co);
    return thread_mark(co) == &stopped_mark && status != LUA_OK && status != LUA_YIELD;
}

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
        // Hooks run here, so a protected call caught the error that marked it.
        if (L != b.main) thread_mark(L) = nullptr;
        return;
    }
    lua_sethook(L, check_deadline, LUA_MASKCOUNT, 1);
    if (L != b.main) {
        thread_mark(L) = &stopped_mark;
        // The code that resumed the coroutine fails at its next instruction too.
        lua_sethook(b.main, check_deadline, LUA_MASKCOUNT, 1);
    }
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

void push_time_error(lua_State* L) {
    lua_pushfstring(L, "time limit of %s exceeded", seconds_text(limits_of(L).time).c_str());
}

// xpcall(f, msgh, ...): f runs protected without a message handler; msgh is called
// once the error has unwound.
int finish_xpcall(lua_State* L, int status, lua_KContext extra) {
    if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - static_cast<int>(extra);
    // The stack: f, msgh, true, error.
    if (status == LUA_ERRRUN) {
        lua_pushvalue(L, 2);
        lua_rotate(L, -2, 1);
        lua_pcall(L, 1, 1, 0);  // its result, or its own error
    }
    lua_pushboolean(L, 0);
    lua_rotate(L, -2, 1);
    return 2;
}

int bounded_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushboolean(L, 1);  // the first result
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2);  // true and f below f's arguments
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 0, 2, finish_xpcall);
    return finish_xpcall(L, status, 2);
}

// Upvalue 1: the library's coroutine.close.
int bounded_close(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    luaL_argexpected(L, co != nullptr, 1, "coroutine");
    if (stopped_by_limit(co)) {
        lua_pushboolean(L, 0);
        push_time_error(L);
        return 2;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// A function made by coroutine.wrap; upvalues: the coroutine, the library's
// coroutine.resume and coroutine.close.
int resume_wrapped(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rotate(L, 1, 2);
    lua_call(L, n + 1, LUA_MULTRET);
    if (lua_toboolean(L, 1)) return lua_gettop(L) - 1;
    // An error: the coroutine's own closes its pending to-be-closed variables.
    int status = lua_status(co);
    if (status != LUA_OK && status != LUA_YIELD && !stopped_by_limit(co)) {
        lua_pushvalue(L, lua_upvalueindex(3));
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_call(L, 1, 2);  // false, the error
    }
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

// Upvalues: the library's coroutine.create, resume and close.
int bounded_wrap(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(3));
    lua_pushcclosure(L, resume_wrapped, 3);
    return 1;
}

// string.rep(s, n [, sep]) with the result's length checked against the memory cap
// before anything is copied.
int bounded_rep(lua_State* L) {
    std::size_t length = 0;
    std::size_t sep_length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &sep_length);
    if (n <= 0 || (length == 0 && sep_length == 0)) {
        lua_pushliteral(L, "");
        return 1;
    }
    const auto count = static_cast<std::size_t>(n);
    const std::size_t cap = limits_of(L).memory;
    std::size_t total = 0;
    std::size_t seps = 0;
    if (__builtin_mul_overflow(count, length, &total) || __builtin_mul_overflow(count - 1, sep_length, &seps) ||
        __builtin_add_overflow(total, seps, &total) || total > cap) {
        return luaL_error(L, "resulting string too large (memory limit of %s)", bytes_text(cap).c_str());
    }
    luaL_Buffer b;
    char* out = luaL_buffinitsize(L, &b, total);
    std::memcpy(out, s, length);
    // Then (sep s) count - 1 times: one copy, doubled until full.
    const std::size_t rest = total - length;
    char* tail = out + length;
    if (rest > 0) {
        std::memcpy(tail, sep, sep_length);
        std::memcpy(tail + sep_length, s, length);
        for (std::size_t done = sep_length + length; done < rest;) {
            std::size_t k = std::min(done, rest - done);
            std::memcpy(tail + done, tail, k);
            done += k;
        }
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

// table.move(a1, f, e, t [, a2]) in slices of the library's, with a look at the clock
// between them: moving nils over a huge range allocates nothing. The slices go in the
// order the whole move would take. Upvalue 1: the library's table.move.
int bounded_move(lua_State* L) {
    constexpr lua_Integer slice = 4096;
    lua_Integer f = luaL_checkinteger(L, 2);
    lua_Integer e = luaL_checkinteger(L, 3);
    lua_Integer t = luaL_checkinteger(L, 4);
    const bool other = !lua_isnoneornil(L, 5);
    // Short moves, and the library's own errors for arguments that are not tables.
    if (e < f || static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(f) < slice || !lua_istable(L, 1) ||
        (other && !lua_istable(L, 5))) {
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, 1);
        return 1;
    }
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    const bool backward = t > f && t <= e && (!other || lua_compare(L, 1, 5, LUA_OPEQ));
    const Bounds* b = bounds_of(L);
    for (lua_Integer done = 0; done < n; done += slice) {
        if (b != nullptr && Clock::now() >= b->deadline) raise_time_limit(L);
        const lua_Integer count = std::min(slice, n - done);
        const lua_Integer first = backward ? n - done - count : done;
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushvalue(L, 1);
        lua_pushinteger(L, f + first);
        lua_pushinteger(L, f + first + count - 1);
        lua_pushinteger(L, t + first);
        lua_pushvalue(L, other ? 5 : 1);
        lua_call(L, 5, 0);
    }
    lua_pushvalue(L, other ? 5 : 1);
    return 1;
}

// Between two looks at the clock in the element-by-element loops below.
constexpr lua_Integer elements_per_check = 4096;

void check_clock(lua_State* L, const Bounds* b) {
    if (b != nullptr && Clock::now() >= b->deadline) raise_time_limit(L);
}

// The library's check of table arguments: a table, or a value whose metatable has
// `__index`, `__newindex` and `__len` (insert and remove read, write and measure).
void check_table(lua_State* L, int arg) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    int pushed = 1;
    bool usable = lua_getmetatable(L, arg) != 0;
    for (const char* field : {"__index", "__newindex", "__len"}) {
        if (!usable) break;
        lua_pushstring(L, field);
        ++pushed;
        usable = lua_rawget(L, -pushed) != LUA_TNIL;
    }
    if (!usable) luaL_checktype(L, arg, LUA_TTABLE);
    lua_pop(L, pushed);
}

// table.insert(t, [pos,] v) as the library's, with a look at the clock between slices
// of the shift: a length that `__len` makes huge moves nils without allocating.
int bounded_insert(lua_State* L) {
    check_table(L, 1);
    const lua_Integer e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + 1u);  // first empty
    lua_Integer pos = e;
    switch (lua_gettop(L)) {
    case 2: break;
    case 3: {
        pos = luaL_checkinteger(L, 2);
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                      "position out of bounds");
        const Bounds* b = bounds_of(L);
        for (lua_Integer i = e; i > pos; --i) {
            if ((e - i) % elements_per_check == 0) check_clock(L, b);
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    }
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

// table.remove(t [, pos]) as the library's, bounded as `bounded_insert`.
int bounded_remove(lua_State* L) {
    check_table(L, 1);
    const lua_Integer size = luaL_len(L, 1);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    if (pos != size) {
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 2,
                      "position out of bounds");
    }
    lua_geti(L, 1, pos);
    const Bounds* b = bounds_of(L);
    for (const lua_Integer first = pos; pos < size; ++pos) {
        if ((pos - first) % elements_per_check == 0) check_clock(L, b);
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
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
    thread_mark(L) = nullptr;  // copied to every coroutine
    lua_sethook(L, check_deadline, LUA_MASKCOUNT, check_every);
    return L;
}

void close_limited_state(lua_State* L) {
    if (L == nullptr) return;
    Bounds* bounds = bounds_of(L);
    bounds->closing = true;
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

void raise_time_limit(lua_State* L) {
    if (Bounds* b = bounds_of(L); b != nullptr) {
        lua_sethook(b->main, check_deadline, LUA_MASKCOUNT, 1);
        if (L != b->main) lua_sethook(L, check_deadline, LUA_MASKCOUNT, 1);
    }
    push_time_error(L);
    lua_error(L);
    std::abort();  // lua_error does not return
}

std::chrono::steady_clock::time_point wait_deadline(lua_State* L) {
    const Bounds* b = bounds_of(L);
    if (b == nullptr) return Clock::now() + Limits{}.time;
    return b->closing ? Clock::time_point::min() : b->deadline;
}

void install_bounded_functions(lua_State* L) {
    lua_pushcfunction(L, bounded_xpcall);
    lua_setglobal(L, "xpcall");
    lua_getglobal(L, LUA_COLIBNAME);
    lua_getfield(L, -1, "close");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, bounded_close, 1);
    lua_setfield(L, -3, "close");
    lua_getfield(L, -2, "create");
    lua_getfield(L, -3, "resume");
    lua_rotate(L, -3, -1);  // create, resume, close
    lua_pushcclosure(L, bounded_wrap, 3);
    lua_setfield(L, -2, "wrap");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_STRLIBNAME);
    lua_pushcfunction(L, bounded_rep);
    lua_setfield(L, -2, "rep");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_TABLIBNAME);
    lua_getfield(L, -1, "move");
    lua_pushcclosure(L, bounded_move, 1);
    lua_setfield(L, -2, "move");
    lua_pushcfunction(L, bounded_insert);
    lua_setfield(L, -2, "insert");
    lua_pushcfunction(L, bounded_remove);
    lua_setfield(L, -2, "remove");
    lua_pop(L, 1);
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
