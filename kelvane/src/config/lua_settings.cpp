#include "config/lua_settings.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <lauxlib.h>
#include <lua.h>

#include "config/fields.hpp"
#include "config/lua_limits.hpp"
#include "config/lua_sandbox.hpp"
#include "config/lua_values.hpp"
#include "config/orvo_placeholders.hpp"
#include "config/text.hpp"
#include "platform/log/log.hpp"
#include "platform/util/numeric.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config::lua {

namespace {

constexpr std::string_view log_target = "kelvane::config::lua";

// Everything below that touches a Lua state runs inside lua_pcall, so a Lua error
// (also out of memory) never reaches the panic handler.

void create_orvo(lua_State* L) {
    open_safe(L);
    set_orvo_placeholders(L);
}

// --- reading values ------------------------------------------------------------

// Settings take only strings for text, and copy no more than `budget` allows.
std::optional<std::string> to_text(lua_State* L, int index, CopyBudget& budget) {
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    return budget.text(L, index);
}

std::optional<float> to_number(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    return to_f32(static_cast<double>(lua_tonumber(L, index)));
}

// Integers in range; floats truncated toward zero when the result is in range.
// NaN, infinities and out-of-range values do not convert.
template <typename U>
std::optional<U> to_unsigned(lua_State* L, int index) {
    static_assert(std::is_unsigned_v<U>);
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    constexpr auto max = std::numeric_limits<U>::max();
    if (lua_isinteger(L, index)) {
        lua_Integer i = lua_tointeger(L, index);
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
        return static_cast<U>(i);
    }
    auto d = static_cast<double>(lua_tonumber(L, index));
    if (!(d > -1.0 && d < static_cast<double>(max) + 1.0)) return std::nullopt;
    return util::saturating_cast<U>(d);
}

// A key of a table being read: a name or an element.
struct Key {
    std::string_view name;
    lua_Integer element = 0;  // used when `name` is empty
};

// Arguments: the table and a light userdata pointing to the Key. Pushing the key
// inside the protected call makes a refused allocation an error of this key alone.
int index_setting(lua_State* L) {
    const auto* key = static_cast<const Key*>(lua_touserdata(L, 2));
    if (key->name.empty()) {
        lua_pushinteger(L, key->element);
    } else {
        lua_pushlstring(L, key->name.data(), key->name.size());
    }
    lua_gettable(L, 1);
    return 1;
}

// The settings table into a Config. Keys are read with ordinary indexing, so that
// the table's metamethods run: a key whose reading raised keeps its value, with an
// ERROR naming it. Once the time limit has struck, the later reads that it fails too
// (each one that runs Lua code) are not logged again.
class SettingsReader {
public:
    // `path`: how the script names the table read ("orvo.terminal").
    SettingsReader(lua_State* L, std::string path, std::size_t budget) : L(L), path_(std::move(path)), budget_(budget) {}

    void read(int t, Config& config) {
        section(t, fields::general, config.general);
        section(t, fields::font, config.font);
        section(t, fields::window, config.window);
        section(t, fields::terminal, config.terminal);
        colors(t, config.colors);
        cursor(t);
        section(t, fields::mouse, config.mouse);
        section(t, fields::bell, config.bell);
        keybinds(t, config.keybinds);
        section(t, fields::tab_bar, config.tab_bar);
    }

    std::expected<Rgba, std::string> color_array(int t, std::string_view key) {
        std::expected<Rgba, std::string> result = std::unexpected(std::string("Invalid color format"));
        in_table(t, key, [&](int c) {
            auto component = [&](Key k) -> std::optional<float> {
                get(c, k);
                auto v = to_number(L, -1);
                lua_pop(L, 1);
                return v;
            };
            auto element = [&](lua_Integer i) { return component({.element = i}); };
            auto field = [&](std::string_view name) { return component({name}); };
            if (auto r = element(1), g = element(2), b = element(3); r && g && b) {
                result = Rgba{*r, *g, *b, element(4).value_or(1.0f)};
            } else if (auto fr = field("r"), fg = field("g"), fb = field("b"); fr && fg && fb) {
                result = Rgba{*fr, *fg, *fb, field("a").value_or(1.0f)};
            }
        });
        return result;
    }

    const CopyBudget& budget() const { return budget_; }

private:
    // Pushes t[key]; nil when reading it raised, which is logged.
    void get(int t, Key key) {
        t = lua_absindex(L, t);
        luaL_checkstack(L, 4, nullptr);
        lua_pushcfunction(L, index_setting);
        lua_pushvalue(L, t);
        lua_pushlightuserdata(L, &key);
        int status = lua_pcall(L, 2, 1, 0);
        if (status == LUA_OK) return;
        Failure failure = pop_failure(L, status);
        lua_pushnil(L);
        if (std::chrono::steady_clock::now() >= wait_deadline(L)) {
            if (timed_out_) return;
            timed_out_ = true;
        }
        KLOG_ERROR("Setting {} could not be read: {}", name_of(key), failure.message);
    }

    std::string name_of(Key key) const {
        if (key.name.empty()) return fmt::format("{}[{}]", path_, key.element);
        return path_.empty() ? std::string(key.name) : fmt::format("{}.{}", path_, key.name);
    }

    // While `body` runs, errors name the keys as those of `path`.
    template <typename Body>
    void within(std::string path, Body body) {
        std::string outer = std::exchange(path_, std::move(path));
        body();
        path_ = std::move(outer);
    }

    // `body` with the index of t[key] when that is a table; nothing happens otherwise.
    template <typename Body>
    void in_table(int t, std::string_view key, Body body) {
        get(t, {key});
        if (lua_istable(L, -1)) within(name_of({key}), [&] { body(lua_absindex(L, -1)); });
        lua_pop(L, 1);
    }

    // The section's fields that Lua reads, in their Lua order, from the table `t` or
    // its sub-table of the section's name.
    template <typename S>
    void section(int t, const fields::Section<S>& s, S& record) {
        if (s.lua == fields::LuaPlace::OwnTable) {
            in_table(t, s.name, [&](int own) { read_fields(own, s, record); });
        } else {
            read_fields(t, s, record);
        }
    }

    template <typename S>
    void read_fields(int t, const fields::Section<S>& s, S& record) {
        for (int place = 1; const auto* f = fields::lua_field(s, place); ++place) {
            std::visit([&](auto member) { read_value(t, *f, record.*member); }, f->member);
        }
    }

    // Each reads t[f.name] into `target`, which keeps its value when the key is nil or
    // does not convert.
    template <typename S, typename T, typename Convert>
    void read_converted(int t, const fields::Field<S>& f, T& target, Convert convert) {
        get(t, {f.name});
        if (auto v = convert(-1)) target = std::move(*v);
        lua_pop(L, 1);
    }

    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::string& target) {
        read_converted(t, f, target, [&](int i) { return to_text(L, i, budget_); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::optional<std::string>& target) {
        read_converted(t, f, target, [&](int i) { return to_text(L, i, budget_); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::optional<std::filesystem::path>& target) {
        read_converted(t, f, target, [&](int i) -> std::optional<std::filesystem::path> {
            if (auto text = to_text(L, i, budget_)) return std::filesystem::path(*text);
            return std::nullopt;
        });
    }
    // Lua reads no list (fields::lua_places_sound).
    template <typename S>
    void read_value(int, const fields::Field<S>&, std::vector<std::string>&) {}
    // Nil leaves the target; otherwise Lua truthiness.
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, bool& target) {
        get(t, {f.name});
        if (!lua_isnil(L, -1)) target = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, float& target) {
        get(t, {f.name});
        if (auto v = to_number(L, -1)) {
            if (f.lua_positive.empty() || (std::isfinite(*v) && *v > 0.0f)) {
                target = *v;
            } else {
                KLOG_WARN("{} {} is not a positive number, using {}", f.lua_positive, format_float(*v),
                          format_float(target));
            }
        }
        lua_pop(L, 1);
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::uint32_t& target) {
        read_converted(t, f, target, [&](int i) { return to_unsigned<std::uint32_t>(L, i); });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::uint64_t& target) {
        read_converted(t, f, target, [&](int i) { return to_unsigned<std::uint64_t>(L, i); });
    }
    // Keys x and y, else elements 1 and 2.
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, std::pair<std::uint32_t, std::uint32_t>& target) {
        in_table(t, f.name, [&](int p) {
            auto read_u32 = [&](Key k) {
                get(p, k);
                auto v = to_unsigned<std::uint32_t>(L, -1);
                lua_pop(L, 1);
                return v;
            };
            auto x = read_u32({"x"});
            auto y = read_u32({"y"});
            if (x && y) {
                target = {*x, *y};
            } else {
                auto first = read_u32({.element = 1});
                auto second = read_u32({.element = 2});
                if (first && second) target = {*first, *second};
            }
        });
    }
    template <typename S>
    void read_value(int t, const fields::Field<S>& f, Rgba& target) {
        if (auto rgba = color_array(t, f.name)) target = *rgba;
    }

    void colors(int t, ColorsConfig& colors) {
        in_table(t, fields::colors.name, [&](int c) {
            read_fields(c, fields::colors, colors);
            for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
                get(c, {colors::color_names[i]});
                if (auto text = to_text(L, -1, budget_)) colors.overrides.entry(i) = Color::hex(std::move(*text));
                lua_pop(L, 1);
            }
        });
    }

    void cursor(int t) {
        in_table(t, "cursor", [&](int c) {
            get(c, {"style"});
            if (auto style = to_text(L, -1, budget_)) KLOG_DEBUG("Cursor style from Lua: {}", *style);
            lua_pop(L, 1);
            get(c, {"blink"});
            if (!lua_isnil(L, -1)) KLOG_DEBUG("Cursor blink from Lua: {}", lua_toboolean(L, -1) != 0);
            lua_pop(L, 1);
        });
    }

    void keybinds(int t, KeybindConfig& keybinds) {
        in_table(t, fields::keybinds_table, [&](int k) {
            lua_pushnil(L);
            while (lua_next(L, k) != 0) {
                // key at -2, value at -1
                if (auto combo = budget_.text(L, -2)) entry(*combo, keybinds);  // a number key as its decimal text
                lua_pop(L, 1);
            }
        });
    }

    // The binding whose value is on top of the stack.
    void entry(std::string& combo, KeybindConfig& keybinds) {
        std::optional<std::string> action;
        switch (lua_type(L, -1)) {
            case LUA_TSTRING:
                action = to_text(L, -1, budget_);
                break;
            case LUA_TTABLE:
                within(fmt::format("{}[\"{}\"]", path_, combo), [&] {
                    get(-1, {"action"});
                    action = to_text(L, -1, budget_);
                    lua_pop(L, 1);
                    if (action == "load_session") {
                        get(-1, {"session"});
                        auto session = to_text(L, -1, budget_);
                        lua_pop(L, 1);
                        if (session) {
                            action = "load_session:" + *session;
                        } else {
                            KLOG_WARN("load_session action missing 'session' parameter for {}", combo);
                            action.reset();
                        }
                    }
                });
                break;
            case LUA_TFUNCTION:
                KLOG_DEBUG("Lua function keybind '{}' requires LuaRuntime", combo);
                break;
            default:
                break;
        }
        if (action && budget_.take(sizeof(std::pair<const std::string, std::string>))) {
            keybinds.entries.insert_or_assign(std::move(combo), std::move(*action));
        }
    }

    lua_State* L;
    std::string path_;  // of the table being read
    CopyBudget budget_;
    bool timed_out_ = false;
};

// The settings table at `t`; what it holds as text is copied within the state's
// `queued` limit, and texts past it keep their defaults.
void read_terminal_table(lua_State* L, int t, Config& config) {
    SettingsReader reader(L, "orvo.terminal", limits_of(L).queued);
    reader.read(t, config);
    if (reader.budget().spent()) {
        KLOG_WARN("Lua settings exceed the size limit of {}: the texts past it keep their defaults",
                  bytes_text(reader.budget().limit()));
    }
}

// Reads orvo.terminal of the state that ran the file.
void read_settings(lua_State* L, std::optional<Config>& result) {
    lua_pushglobaltable(L);
    get_field(L, -1, "orvo");
    if (!lua_istable(L, -1)) return;
    get_field(L, -1, "terminal");
    if (!lua_istable(L, -1)) {
        KLOG_DEBUG("No orvo.terminal table found");
        return;
    }
    Config config;
    read_terminal_table(L, lua_absindex(L, -1), config);
    result = std::move(config);
}

struct StateCloser {
    lua_State* L;
    ~StateCloser() { close_limited_state(L); }
};

}  // namespace

std::optional<Config> load_from_lua(const std::filesystem::path& path, const Limits& limits) {
    std::string shown = lossy_utf8(path.native());
    lua_State* L = new_limited_state(limits);
    if (L == nullptr) {
        KLOG_WARN("Failed to create orvo stubs: {}", "not enough memory");
        return std::nullopt;
    }
    StateCloser closer{L};
    start_run(L);
    if (auto created = protect(L, create_orvo); !created) {
        KLOG_WARN("Failed to create orvo stubs: {}", created.error().message);
        return std::nullopt;
    }
    auto text = read_text_file(path);
    if (!text) {
        KLOG_DEBUG("Could not read {}: {}", shown, text.error());
        return std::nullopt;
    }
    std::string chunk_name = "@" + shown;
    // Text only: a precompiled chunk is refused by the loader.
    int status = luaL_loadbufferx(L, text->data(), text->size(), chunk_name.c_str(), "t");
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) {
        KLOG_DEBUG("Error executing {}: {}", shown, pop_failure(L, status).message);
        return std::nullopt;
    }
    std::optional<Config> result;
    if (auto read = protect(L, [&](lua_State* S) { read_settings(S, result); }); !read) {
        KLOG_DEBUG("Error executing {}: {}", shown, read.error().message);
        return std::nullopt;
    }
    return result;
}

Config parse_terminal_table(lua_State* L, int index) {
    Config config;
    // Only a memory error fails here; what was read so far stays.
    (void)protect(L, [&](lua_State* S) { read_terminal_table(S, 1, config); }, {index});
    return config;
}

std::expected<Rgba, std::string> parse_color_array(lua_State* L, int index, std::string_view key) {
    std::expected<Rgba, std::string> result = std::unexpected(std::string("Invalid color format"));
    (void)protect(
        L, [&](lua_State* S) { result = SettingsReader(S, "", limits_of(S).queued).color_array(1, key); }, {index});
    return result;
}

}  // namespace kelvane::config::lua
