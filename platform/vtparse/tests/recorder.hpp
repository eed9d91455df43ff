/*
 * Records each parser callback as one line of text in events, so tests can compare two parsers'
 * callback streams as vectors of strings. Printed characters accumulate in text and become a
 * single "print" event when any other callback arrives or take() is called, so consecutive
 * characters form one event however many print calls delivered them.
 */
#pragma once

// A performer that records every callback as one line of text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vtparse/vtparse.hpp"

namespace kelvane::vtparse::testing {

inline std::string hex(char32_t c) {
    char buf[16];
    // At least four hex digits, more when needed: 0x1F600 gives U+1F600.
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// Groups are separated by ';' and the values within a group by ':', so groups {1} and {2,3} give
// [1;2:3].
inline std::string params_text(const Params& params) {
    std::string out = "[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) out += ';';
        auto p = params[i];
        for (std::size_t k = 0; k < p.size(); ++k) {
            if (k) out += ':';
            out += std::to_string(p[k]);
        }
    }
    return out + "]";
}

inline std::string inter_text(std::span<const std::uint8_t> inter) { return std::string(inter.begin(), inter.end()); }

struct Recorder {
    std::vector<std::string> events;
    std::string text;  // printed characters, as code points joined

    void flush_text() {
        if (!text.empty()) {
            events.push_back("print " + text);
            text.clear();
        }
    }
    void print(char32_t c) {
        // Printable ASCII is kept as it is; anything else is written as <U+XXXX>, so every event
        // stays readable ASCII.
        if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            text += "<" + hex(c) + ">";
        }
    }
    void execute(std::uint8_t b) {
        flush_text();
        events.push_back("execute " + std::to_string(b));
    }
    void csi_dispatch(const Params& p, std::span<const std::uint8_t> inter, bool ignore, std::uint8_t final) {
        flush_text();
        events.push_back("csi " + inter_text(inter) + params_text(p) + static_cast<char>(final) +
                         (ignore ? " ignore" : ""));
    }
    void esc_dispatch(std::span<const std::uint8_t> inter, bool ignore, std::uint8_t final) {
        flush_text();
        events.push_back("esc " + inter_text(inter) + static_cast<char>(final) + (ignore ? " ignore" : ""));
    }
    void osc_dispatch(std::span<const std::string_view> params, bool bell) {
        flush_text();
        std::string e = "osc";
        for (auto p : params) e += " [" + std::string(p) + "]";
        events.push_back(e + (bell ? " bel" : " st"));
    }
    void hook(const Params& p, std::span<const std::uint8_t> inter, bool ignore, std::uint8_t final) {
        flush_text();
        events.push_back("hook " + inter_text(inter) + params_text(p) + static_cast<char>(final) +
                         (ignore ? " ignore" : ""));
    }
    void put(std::uint8_t b) {
        flush_text();
        events.push_back(std::string("put ") + static_cast<char>(b));
    }
    void unhook() {
        flush_text();
        events.push_back("unhook");
    }

    std::vector<std::string> take() {
        flush_text();
        // Leaves events empty, so each take() returns only what arrived since the previous one.
        return std::exchange(events, {});
    }
};

}  // namespace kelvane::vtparse::testing
