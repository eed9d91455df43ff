#pragma once

// Running code protected and reading Lua values, for the settings reader and the
// runtime alike: no Lua error escapes these helpers to the panic handler.

#include <expected>
#include <functional>
#include <initializer_list>
#include <new>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace kelvane::config::lua {

// A failed lua_pcall/lua_load: its status and the error's text.
struct Failure {
    int status;
    std::string message;
};

// The error object on top of the stack (a string or a number as its text), popped;
// a refusal of the state's bounds is named in the text.
Failure pop_failure(lua_State* L, int status);

// Runs `body` inside lua_pcall, so that a Lua error (out of memory included) comes
// back as a Failure instead of reaching the panic handler; a C++ allocation failure
// inside `body` becomes a Lua error too. Copies of the values at the stack indexes
// `args` are the body's arguments 1, 2, ...; the stack is as before.
std::expected<void, Failure> protect(lua_State* L, const std::function<void(lua_State*)>& body,
                                     std::initializer_list<int> args = {});

// Pushes t[key] with ordinary indexing (metamethods apply); nil when that raised.
void get_field(lua_State* L, int t, std::string_view key);
void get_index(lua_State* L, int t, long long i);

// A Lua string or number as text (a number in Lua's text form). Nothing for other
// types, and for a string that is not valid UTF-8, which sets `*bad_utf8`.
std::optional<std::string> to_text(lua_State* L, int index, bool* bad_utf8 = nullptr);

// Only a Lua string, valid UTF-8: the settings do not take numbers for text.
std::optional<std::string> string_text(lua_State* L, int index);

// The bytes of the text at `index`: a string's length, a number's text form's; 0 for
// other types. Read before copying, so that a text too large is never copied.
std::size_t text_size(lua_State* L, int index);

// Bytes that a reader may copy out of Lua. Lua holds a string once however often a
// script names it, while every copy is new memory outside its cap: this bounds them.
class CopyBudget {
public:
    explicit CopyBudget(std::size_t limit) : limit_(limit), left_(limit) {}

    // Takes `bytes`; false when fewer are left, and from then on for everything.
    bool take(std::size_t bytes) {
        if (spent_ || bytes > left_) {
            spent_ = true;
            return false;
        }
        left_ -= bytes;
        return true;
    }
    // The text at `index` (as to_text) when its bytes can be taken.
    std::optional<std::string> text(lua_State* L, int index, bool* bad_utf8 = nullptr) {
        if (!take(text_size(L, index))) return std::nullopt;
        return to_text(L, index, bad_utf8);
    }

    bool spent() const { return spent_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::size_t left_;
    bool spent_ = false;
};

// "nil", "table", ... for conversion errors.
std::string type_name(lua_State* L, int index);

// Raises the Lua error for a C++ allocation failure.
[[noreturn]] void raise_no_memory(lua_State* L);

// `F` for Lua to call, with a C++ allocation failure turned into a Lua error (Lua,
// built as C++, would catch it as an error without an error object).
template <int (*F)(lua_State*)>
int guarded(lua_State* L) {
    try {
        return F(L);
    } catch (const std::bad_alloc&) {
        raise_no_memory(L);
    }
}

}  // namespace kelvane::config::lua
