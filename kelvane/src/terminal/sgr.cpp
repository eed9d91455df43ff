/*
 * Applies SGR parameter lists to the terminal's pen (pen_fg, pen_bg and pen_attrs), which later
 * printed cells copy. apply_sgr sends flat lists to apply_flat_sgr and walks lists with
 * sub-parameters itself. Both paths hand stand-alone values to apply_sgr_value and treat 38 and 48
 * themselves; the general path does this through parse_color.
 */
#include <bit>
#include <cstdint>
#include <cstring>

#include "terminal/terminal.hpp"

namespace kelvane::terminal {
namespace {

// Stores the colour as one word: the cell written next reads the pen a word at a time,
// which a store of its bytes one by one would hold up.
void set(CellColor& pen, CellColor colour) {
    // bit_cast only compiles when CellColor is exactly the size of a std::uint32_t, so this relies
    // on a four-byte colour.
    const auto bits = std::bit_cast<std::uint32_t>(colour);
    std::memcpy(static_cast<void*>(&pen), &bits, sizeof bits);
}

}  // namespace

void Terminal::apply_sgr(const vtparse::Params& params) {
    // Without sub-parameters, the common case, each parameter is one value in a row.
    if (params.flat()) {
        apply_flat_sgr(params.values());
        return;
    }
    auto it = params.begin();
    const auto end = params.end();
    while (it != end) {
        const auto p = *it;
        ++it;
        const std::uint16_t v = p[0];
        // Only underline reads a sub-parameter: "4:3" sets style 3, and styles above 5 fall back
        // to 1. A plain 4 goes through apply_sgr_value.
        if (v == 4 && p.size() > 1) {
            pen_attrs.underline = p[1] <= 5 ? static_cast<std::uint8_t>(p[1]) : 1;
        } else if (v == 38) {
            // parse_color reads the colour kind and its components from the parameters that
            // follow, using the first value of each, and moves it past them. When they run out,
            // the pen keeps its colour.
            if (auto c = parse_color(it, end)) pen_fg = *c;
        } else if (v == 48) {
            if (auto c = parse_color(it, end)) pen_bg = *c;
        } else {
            apply_sgr_value(v);
        }
    }
}

// The same as the general loop, reading the colours' parameters straight from the row.
void Terminal::apply_flat_sgr(std::span<const std::uint16_t> values) {
    const std::uint16_t* v = values.data();
    const std::size_t n = values.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint16_t value = v[i++];
        if (value != 38 && value != 48) {
            apply_sgr_value(value);
            continue;
        }
        CellColor& pen = value == 38 ? pen_fg : pen_bg;
        // A 38 or 48 at the very end of the list is dropped.
        if (i == n) break;
        // Any kind other than 5 or 2 consumes only itself, and the values after it are read as
        // ordinary SGR values.
        const std::uint16_t kind = v[i++];
        // "38;5;196" sets the foreground to index 196. Each value is masked to its low byte, so
        // 300 becomes 44.
        if (kind == 5) {
            if (i == n) break;
            set(pen, CellColor::Indexed(static_cast<std::uint8_t>(v[i++] & 0xff)));
        } else if (kind == 2) {
            if (n - i < 3) break;  // an incomplete colour takes the rest
            set(pen, CellColor::Rgb(static_cast<std::uint8_t>(v[i] & 0xff), static_cast<std::uint8_t>(v[i + 1] & 0xff),
                                    static_cast<std::uint8_t>(v[i + 2] & 0xff)));
            i += 3;
        }
    }
}

// Every SGR value that stands alone.
void Terminal::apply_sgr_value(std::uint16_t v) {
    CellAttrs& a = pen_attrs;
    switch (v) {
        // A reset clears every attribute and both colours but keeps the hyperlink id, so a link
        // opened by OSC 8 survives SGR 0.
        case 0: {
            const std::uint16_t link = a.hyperlink;
            a = CellAttrs{};
            a.hyperlink = link;
            pen_fg = CellColor::Default;
            pen_bg = CellColor::Default;
            break;
        }
        case 1: a.bold = true; break;
        case 2: a.dim = true; break;
        case 3: a.italic = true; break;
        case 4: a.underline = 1; break;
        case 5: a.blink = true; break;
        case 7: a.inverse = true; break;
        case 8: a.hidden = true; break;
        case 9: a.strikethrough = true; break;
        // 21 clears only bold; 22 clears both bold and dim.
        case 21: a.bold = false; break;
        case 22:
            a.bold = false;
            a.dim = false;
            break;
        case 23: a.italic = false; break;
        case 24: a.underline = 0; break;
        case 25: a.blink = false; break;
        case 27: a.inverse = false; break;
        case 28: a.hidden = false; break;
        case 29: a.strikethrough = false; break;
        case 39: pen_fg = CellColor::Default; break;
        case 49: pen_bg = CellColor::Default; break;
        default:
            // The bright ranges map to indices 8 to 15: 91 gives 91 - 82 = 9, and 103 gives 103 -
            // 92 = 11. Values not listed here are ignored.
            if (v >= 30 && v <= 37) {
                set(pen_fg, CellColor::Indexed(static_cast<std::uint8_t>(v - 30)));
            } else if (v >= 40 && v <= 47) {
                set(pen_bg, CellColor::Indexed(static_cast<std::uint8_t>(v - 40)));
            } else if (v >= 90 && v <= 97) {
                set(pen_fg, CellColor::Indexed(static_cast<std::uint8_t>(v - 82)));
            } else if (v >= 100 && v <= 107) {
                set(pen_bg, CellColor::Indexed(static_cast<std::uint8_t>(v - 92)));
            }
            break;
    }
}

// Returns nothing when the list ends before the colour is complete, or when the kind is neither 5
// nor 2. Either way the iterator stays past whatever was read, so the caller continues after those
// parameters.
std::optional<CellColor> Terminal::parse_color(vtparse::Params::Iterator& it, vtparse::Params::Iterator end) {
    auto next = [&]() -> std::optional<std::uint8_t> {
        if (it == end) return std::nullopt;
        // Only the first value of each parameter counts, masked to a byte.
        auto v = static_cast<std::uint8_t>((*it)[0] & 0xff);
        ++it;
        return v;
    };
    if (it == end) return std::nullopt;
    const std::uint16_t kind = (*it)[0];
    ++it;
    if (kind == 5) {
        auto n = next();
        if (!n) return std::nullopt;
        return CellColor::Indexed(*n);
    }
    if (kind == 2) {
        auto r = next();
        if (!r) return std::nullopt;
        auto g = next();
        if (!g) return std::nullopt;
        auto b = next();
        if (!b) return std::nullopt;
        return CellColor::Rgb(*r, *g, *b);
    }
    return std::nullopt;
}

}  // namespace kelvane::terminal
