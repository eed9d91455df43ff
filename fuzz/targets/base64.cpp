// libFuzzer target: Base64 decoding against a small reference encoder. The decoder is
// strict (padding required, no whitespace, zero trailing bits), so every text it accepts
// is the one encoding of what it decodes to; and the encoding of any bytes decodes back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64/base64.hpp"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

std::string encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? bytes[i + k] : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[group >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = kelvane::base64::decode(text)) {
        require(encode(*decoded) == text);
    } else {
        require(!decoded.error().empty());
    }
    const std::span bytes(data, size);
    const auto back = kelvane::base64::decode(encode(bytes));
    require(back && std::ranges::equal(*back, bytes));
    return 0;
}
