/*
 * Loads the terminal's configuration from a Lua file, then a TOML file, then the built-in
 * defaults, and reports failures through ConfigError. ConfigLoader builds both paths from the
 * configuration directory, and Config::load and Config::reload each create a fresh loader per
 * call. reload tries the Lua file first and the TOML file second. load wraps reload and turns any
 * failure into a logged error plus the defaults. ColorsConfig::resolve starts from one preset and
 * lays overrides over it.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "config/lua_settings.hpp"
#include "config/text.hpp"
#include "config/toml.hpp"
#include "platform/log/log.hpp"
#include "platform/util/env.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

namespace {

constexpr std::string_view log_target = "kelvane::config";

// Only asks whether stat succeeds; a file that exists but cannot be opened still passes, and its
// read then fails as an Io error.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Paths that are not valid UTF-8 are shown lossily, so log lines and error text can always format
// them.
std::string shown(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace

GeneralConfig::GeneralConfig() {
    const char* shell_env = std::getenv("SHELL");
    // When SHELL is unset or holds bytes that are not valid UTF-8, the shell falls back to
    // "/bin/sh".
    shell = shell_env != nullptr && util::is_valid_utf8(shell_env) ? shell_env : "/bin/sh";
}

ColorPalette ColorsConfig::resolve() const {
    // Starting from this palette is what gives the default when the preset is absent or
    // unrecognised; the overrides are applied after the preset, so they always take precedence.
    ColorPalette palette = ColorPalette::tokyo_night();
    if (preset) {
        if (auto named = ColorPalette::from_preset(*preset)) {
            palette = std::move(*named);
        } else {
            KLOG_WARN("Unknown color preset '{}', using default", *preset);
        }
    }
    if (overrides.any()) {
        KLOG_DEBUG("Applying color overrides on top of preset");
        overrides.apply_to(palette);
    }
    return palette;
}

ConfigError ConfigError::io(std::filesystem::path path, std::string error) {
    return ConfigError(Io, std::move(path), std::move(error));
}

ConfigError ConfigError::parse(std::filesystem::path path, std::string message) {
    return ConfigError(Parse, std::move(path), std::move(message));
}

ConfigError ConfigError::run(std::filesystem::path path, std::string message) {
    return ConfigError(Run, std::move(path), std::move(message));
}

std::string ConfigError::to_string() const {
    switch (kind_) {
    case Io: return fmt::format("Failed to read {}: {}", shown(path_), detail_);
    case Parse: return fmt::format("Failed to parse {}: {}", shown(path_), detail_);
    // Run leaves the switch so its message comes from the return below, which also covers any
    // value outside the enum.
    case Run: break;
    }
    return fmt::format("Failed to run {}: {}", shown(path_), detail_);
}

std::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    // The read error text is kept as the detail; a parse failure below keeps the TOML reader's
    // message.
    if (!text) return std::unexpected(ConfigError::io(path, text.error()));
    auto config = from_toml(*text);
    if (!config) return std::unexpected(ConfigError::parse(path, config.error()));
    return std::move(*config);
}

KeybindSet Config::keybindings() const {
    auto [set, errors] = keybinds.to_keybind_set();
    // Rejected entries are logged and dropped; the rest of the set is still returned.
    for (const auto& error : errors) {
        KLOG_WARN("Keybind config: {}", error);
    }
    return std::move(set);
}

std::expected<std::string, std::string> Config::serialize() const { return to_toml(*this); }

Config Config::load() {
    auto loader = ConfigLoader::from_environment();
    if (!loader) {
        KLOG_WARN("No home directory found: not reading any configuration file");
        KLOG_INFO("Using default configuration");
        return default_config();
    }
    return loader->load();
}

std::expected<Config, ConfigError> Config::reload() {
    auto loader = ConfigLoader::from_environment();
    if (!loader) return load();  // no file to read: the defaults
    return loader->reload();
}

std::optional<ConfigLoader> ConfigLoader::from_environment() {
    auto dir = util::config_dir();
    if (!dir) return std::nullopt;
    return ConfigLoader{*dir / "kelvane" / "config.toml", *dir / "orvo" / "init.lua"};
}

Config ConfigLoader::load() const {
    // Any failure from reload is logged at ERROR and replaced by the defaults, so load never
    // fails.
    auto config = reload();
    if (config) return std::move(*config);
    KLOG_ERROR("Config error: {}", config.error().to_string());
    KLOG_INFO("Using default configuration");
    return Config::default_config();
}

std::expected<Config, ConfigError> ConfigLoader::reload() const {
    if (metadata_readable(lua_path)) {
        // When the Lua reader gives no configuration, nothing is reported here and the TOML file
        // is tried next.
        if (auto config = lua::load_from_lua(lua_path)) {
            KLOG_INFO("Loaded config from orvo.terminal in {}", shown(lua_path));
            return std::move(*config);
        }
    }
    if (metadata_readable(toml_path)) {
        auto config = Config::load_from_file(toml_path);
        // A TOML file that exists but fails to read or parse is returned as an error, with no
        // fallback to the defaults.
        if (!config) return std::unexpected(std::move(config.error()));
        KLOG_INFO("Loaded config from {}", shown(toml_path));
        return std::move(*config);
    }
    KLOG_INFO("Using default configuration");
    return Config::default_config();
}

}  // namespace kelvane::config
