// libFuzzer target: the parser alone. Traps when a callback breaks a limit or the
// OSC buffer outgrows its cap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/vtparse/vtparse.hpp"

namespace {

using kelvane::vtparse::Params;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

struct Checker {
    void print(char32_t c) { require(c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF)); }
    void execute(std::uint8_t b) { require(b < 0x20); }
    void csi_dispatch(const Params& p, std::span<const std::uint8_t> inter, bool, std::uint8_t final) {
        check(p, inter);
        require(final >= 0x40 && final <= 0x7e);
    }
    void esc_dispatch(std::span<const std::uint8_t> inter, bool, std::uint8_t final) {
        require(inter.size() <= kelvane::vtparse::max_intermediates);
        require(final >= 0x30 && final <= 0x7e);
    }
    void osc_dispatch(std::span<const std::string_view> params, bool) {
        require(!params.empty() && params.size() <= kelvane::vtparse::max_osc_params);
    }
    void hook(const Params& p, std::span<const std::uint8_t> inter, bool, std::uint8_t) { check(p, inter); }
    void put(std::uint8_t) {}
    void unhook() {}
    void check(const Params& p, std::span<const std::uint8_t> inter) {
        require(!p.empty());
        std::size_t values = 0;
        for (auto group : p) {
            require(!group.empty());
            values += group.size();
        }
        require(values <= kelvane::vtparse::max_params);
        require(inter.size() <= kelvane::vtparse::max_intermediates);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kelvane::vtparse::Parser parser;  // state carries over between inputs, as in a long session
    Checker checker;
    // Split the input in two calls so that sequences also cross call boundaries.
    const std::size_t half = size / 2;
    parser.advance(checker, std::span(data, half));
    parser.advance(checker, std::span(data + half, size - half));
    require(parser.osc_capacity() <= kelvane::vtparse::max_osc_bytes + 1);
    return 0;
}
