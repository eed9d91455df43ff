// libFuzzer target: the TOML reader, with our writer as its oracle. A document the
// reader accepts is written (as --print-config does) and read back: the records must
// be the same, and writing them again must give the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/toml.hpp"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// NaN is never equal to itself, so records holding one compare by their written text.
bool has_nan(const kelvane::config::Config& c) {
    bool nan = std::isnan(c.font.size) || std::isnan(c.font.letter_spacing) || std::isnan(c.font.line_spacing) ||
               std::isnan(c.window.opacity) || std::isnan(c.tab_bar.max_tab_width) || std::isnan(c.tab_bar.tab_padding);
    for (const auto* rgba : {&c.tab_bar.background, &c.tab_bar.active_bg, &c.tab_bar.inactive_bg,
                             &c.tab_bar.active_fg, &c.tab_bar.inactive_fg}) {
        for (float f : *rgba) nan = nan || std::isnan(f);
    }
    return nan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = kelvane::config::from_toml(text);
    if (!config) {
        require(!config.error().empty());
        return 0;
    }
    const auto written = kelvane::config::to_toml(*config);
    require(written.has_value());
    const auto back = kelvane::config::from_toml(*written);
    require(back.has_value());
    require(*back == *config || has_nan(*config));
    require(kelvane::config::to_toml(*back) == written);
    return 0;
}
