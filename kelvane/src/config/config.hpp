#pragma once

// The configuration records with their defaults, and loading them from the Lua file,
// the TOML file or the built-in defaults.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/colors.hpp"
#include "config/keybinds.hpp"
#include "platform/error/error.hpp"

namespace kelvane::config {

using colors::Color;
using colors::ColorOverrides;
using colors::ColorPalette;
using keybinds::Action;
using keybinds::Keybind;
using keybinds::KeybindConfig;
using keybinds::KeybindModifiers;
using keybinds::KeybindSet;

// The records' field names are the TOML keys, in printing order.

struct GeneralConfig {
    GeneralConfig();  // shell from "SHELL", else "/bin/sh"

    std::string shell;
    std::vector<std::string> shell_args;
    std::optional<std::filesystem::path> working_directory;
    bool vsync = false;
    std::string log_level = "info";

    bool operator==(const GeneralConfig&) const = default;
};

struct FontConfig {
    std::string family = "monospace";
    float size = 14.0f;
    std::optional<std::string> bold_family;
    std::optional<std::string> italic_family;
    bool bold_is_bright = false;
    bool ligatures = false;
    float letter_spacing = 0.0f;
    float line_spacing = 0.0f;

    bool operator==(const FontConfig&) const = default;
};

struct WindowConfig {
    std::string title = "kelvane";
    std::string class_ = "kelvane";  // TOML key "class"
    std::pair<std::uint32_t, std::uint32_t> padding{0, 0};
    std::uint32_t columns = 80;
    std::uint32_t rows = 24;
    float opacity = 1.0f;
    bool fullscreen = false;

    bool operator==(const WindowConfig&) const = default;
};

struct TerminalConfig {
    std::uint64_t scrollback_lines = 10000;
    std::uint64_t scroll_lines = 3;
    bool bracketed_paste = true;
    bool clipboard_write = true;
    bool clipboard_read = false;
    bool close_on_exit = true;
    bool hold_on_exit = false;
    std::string term = "xterm-256color";

    bool operator==(const TerminalConfig&) const = default;
};

struct ColorsConfig {
    std::optional<std::string> preset = "tokyo-night";
    // Written in the same table as `preset`.
    ColorOverrides overrides;

    // The preset (tokyo night when absent or unknown, with a WARN for unknown) with the
    // overrides applied.
    ColorPalette resolve() const;

    bool operator==(const ColorsConfig&) const = default;
};

struct MouseConfig {
    bool copy_on_select = true;
    bool middle_click_paste = true;
    std::string right_click = "paste";
    std::string word_chars = "-_";
    bool url_detection = true;
    std::optional<std::string> url_modifier = "ctrl";

    bool operator==(const MouseConfig&) const = default;
};

struct BellConfig {
    bool visual = true;
    std::uint32_t visual_duration_ms = 100;
    bool audio = false;
    std::optional<std::string> audio_command;

    bool operator==(const BellConfig&) const = default;
};

using Rgba = std::array<float, 4>;

struct TabBarConfig {
    std::uint32_t height = 24;
    std::string position = "top";
    bool show_single_tab = false;
    float max_tab_width = 200.0f;
    float tab_padding = 16.0f;
    bool shorten_paths = true;
    Rgba background{0.08f, 0.08f, 0.12f, 1.0f};
    Rgba active_bg{0.15f, 0.15f, 0.2f, 1.0f};
    Rgba inactive_bg{0.1f, 0.1f, 0.14f, 1.0f};
    Rgba active_fg{1.0f, 1.0f, 1.0f, 1.0f};
    Rgba inactive_fg{0.7f, 0.7f, 0.7f, 1.0f};

    bool operator==(const TabBarConfig&) const = default;
};

// The failure of `Config::load_from_file`, and of a Lua file in the Lua runtime (`Run`:
// it raised an error); display form only.
class ConfigError {
public:
    enum Kind { Io, Parse, Run };

    static ConfigError io(std::filesystem::path path, std::string error);
    static ConfigError parse(std::filesystem::path path, std::string message);
    static ConfigError run(std::filesystem::path path, std::string message);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // The I/O error's text, the TOML reader's whole message or Lua's error.
    const std::string& detail() const { return detail_; }

    // "Failed to read {path}: {error}", "Failed to parse {path}: {message}" or
    // "Failed to run {path}: {message}".
    std::string to_string() const;
    Error to_error() const { return Error(to_string()); }

private:
    ConfigError(Kind kind, std::filesystem::path path, std::string detail)
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string detail_;
};

struct Config {
    GeneralConfig general;
    FontConfig font;
    WindowConfig window;
    TerminalConfig terminal;
    ColorsConfig colors;
    MouseConfig mouse;
    BellConfig bell;
    TabBarConfig tab_bar;
    KeybindConfig keybinds;

    // Every section's default and no key bindings; reads "SHELL" each time.
    static Config default_config() { return Config{}; }

    // The Lua file, else the TOML file, else the defaults; logs which one. Never fails.
    static Config load();
    // The same search for a running program, but a TOML file that is there and cannot
    // be read or parsed fails instead of giving the defaults, so that the caller keeps
    // what runs. (A Lua file that fails here may still run where `orvo.terminal` holds
    // the functions: its failure is the Lua runtime's to judge.) Logs the source used,
    // not the failure.
    static std::expected<Config, ConfigError> reload();
    // One TOML file, the path used as given.
    static std::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);

    // The `colors` section resolved into a palette.
    ColorPalette color_palette() const { return colors.resolve(); }
    // The built-in bindings plus the `keybinds` entries; rejected entries logged at WARN.
    KeybindSet keybindings() const;

    // The whole configuration as TOML; fails only for values TOML cannot hold.
    std::expected<std::string, std::string> serialize() const;

    bool operator==(const Config&) const = default;
};

// The two paths `Config::load` looks at, built from one configuration directory.
struct ConfigLoader {
    std::filesystem::path toml_path;
    std::filesystem::path lua_path;

    // Nothing when no configuration directory is known (no home and no absolute
    // "XDG_CONFIG_HOME"): then no file is read.
    static std::optional<ConfigLoader> from_environment();

    Config load() const;
    std::expected<Config, ConfigError> reload() const;
};

}  // namespace kelvane::config
