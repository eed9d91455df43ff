#pragma once

// One cell of the grid: its character, colours (`CellColor`) and attributes (`CellAttrs`),
// packed into 16 bytes.

#include <cstdint>

namespace kelvane::terminal {

// A colour as the program chose it: the palette default, a palette index, or RGB.
struct CellColor {
    enum class Kind : std::uint8_t { Default, Indexed, Rgb };

    Kind kind = Kind::Default;
    std::uint8_t r = 0;  // the palette index for Kind::Indexed
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static const CellColor Default;
    static constexpr CellColor Indexed(std::uint8_t index) { return {Kind::Indexed, index, 0, 0}; }
    static constexpr CellColor Rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return {Kind::Rgb, red, green, blue};
    }

    constexpr std::uint8_t index() const { return r; }
    constexpr bool operator==(const CellColor&) const = default;
};

inline constexpr CellColor CellColor::Default{};

struct CellAttrs {
    std::uint16_t hyperlink = 0;  // id in Terminal::hyperlinks; 0 = none
    std::uint8_t underline = 0;   // 0 none, 1..5 style
    bool bold : 1 = false;
    bool dim : 1 = false;
    bool italic : 1 = false;
    bool blink : 1 = false;
    bool inverse : 1 = false;
    bool hidden : 1 = false;
    bool strikethrough : 1 = false;

    constexpr bool operator==(const CellAttrs&) const = default;
};

// One character cell. The reserved list of zero-width characters (`extra`) is kept
// beside the cells by the owning Line, so that a cell stays 16 bytes.
struct Cell {
    char32_t c = U' ';
    CellColor fg;
    CellColor bg;
    CellAttrs attrs;

    constexpr void reset() { *this = Cell{}; }
    constexpr bool operator==(const Cell&) const = default;
};

static_assert(sizeof(CellColor) == 4);
static_assert(sizeof(CellAttrs) == 4);
static_assert(sizeof(Cell) == 16);

}  // namespace kelvane::terminal
