/*
 * Decodes strict Base64 in two steps: a length check, which first scans for a bad symbol, then a
 * group-by-group pass that packs four symbols into 24 bits through a 256-entry lookup table.
 * Padding shifts in zero bits and trims each last group to two or one bytes. Errors name the byte
 * value and offset of the offending symbol.
 */
#include "platform/base64/base64.hpp"

#include <array>

namespace kelvane::base64 {
namespace {

// Marks every byte outside the alphabet, '=' included; real entries run from 0 to 63.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}

constexpr auto table = make_table();

std::string invalid_symbol(unsigned char c, std::size_t offset) {
    return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (text.empty()) {
        return out;
    }
    if (text.size() % 4 != 0) {
        // Report a bad symbol before the length, the more useful of the two.
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (table[c] == invalid && c != '=') {
                return std::unexpected(invalid_symbol(c, i));
            }
        }
        return std::unexpected(std::string("Invalid input length."));
    }
    // An upper bound on the output size; each '=' trims one byte from it.
    out.reserve(text.size() / 4 * 3);
    const std::size_t groups = text.size() / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t base = g * 4;
        const bool last = g + 1 == groups;
        std::uint32_t bits = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto c = static_cast<unsigned char>(text[base + k]);
            if (c == '=') {
                // Padding only in the last group's final one or two places.
                if (!last || k < 2) {
                    return std::unexpected(invalid_symbol(c, base + k));
                }
                ++pad;
                // Padding counts as six zero bits, so the real bytes keep the same shifts.
                bits <<= 6;
                continue;
            }
            if (pad > 0) {
                return std::unexpected(std::string("Invalid padding"));
            }
            std::uint8_t v = table[c];
            if (v == invalid) {
                return std::unexpected(invalid_symbol(c, base + k));
            }
            bits = (bits << 6) | v;
        }
        // Two '=' keep 8 bits, so the second symbol's low four bits must be zero. In "aR==", R is
        // 17 and leaves 0x1000 here, so it fails at offset 1.
        if (pad == 2 && (bits & 0xFFFF) != 0) {
            auto c = static_cast<unsigned char>(text[base + 1]);
            return std::unexpected("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(base + 1) + ".");
        }
        // One '=' keeps 16 bits: 'k' (36) leaves 0 here, while 'l' (37) leaves 0x40 and fails.
        if (pad == 1 && (bits & 0xFF) != 0) {
            auto c = static_cast<unsigned char>(text[base + 2]);
            return std::unexpected("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(base + 2) + ".");
        }
        // Bytes come out high first, and each '=' drops one from the end.
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

}  // namespace kelvane::base64
