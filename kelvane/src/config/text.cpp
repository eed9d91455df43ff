#include "config/text.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

namespace {

// Decodes one scalar value at `i`; returns false for malformed input.
bool decode(std::string_view s, std::size_t& i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size() || !util::is_valid_utf8(s.substr(i, len))) {
        return false;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    out = c;
    return true;
}

locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return loc;
}

}  // namespace

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t c = 0;
        if (!decode(text, i, c)) {
            out.push_back(text[start]);
            i = start + 1;
            continue;
        }
        if (c == U'\u0130') {
            out += "i\u0307";
            continue;
        }
        char32_t lower = loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
        util::append_utf8(out, lower);
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = 0;
        if (decode(s, i, c)) {
            out.append(s.substr(start, i - start));
            continue;
        }
        // Skip the longest prefix of a well-formed sequence, at least one byte.
        auto b = static_cast<unsigned char>(s[i]);
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t need = 0;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        ++i;
        for (std::size_t k = 0; k < need && i < s.size(); ++k) {
            auto cb = static_cast<unsigned char>(s[i]);
            if (cb < lo || cb > hi) break;
            ++i;
            lo = 0x80;
            hi = 0xBF;
        }
        out += "\uFFFD";
    }
    return out;
}

float to_f32(double value) {
    // Halfway between the largest float and 2^128: from here on IEEE rounding gives infinity.
    constexpr double overflow = 3.4028235677973366e38;
    if (std::isfinite(value) && std::fabs(value) >= overflow) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

std::string format_float(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, ec == std::errc{} ? end : buf);
    if (out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from waiting for a writer; such paths are refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(io_error_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(io_error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(io_error_text(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::string("not a regular file"));
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_config_size) {
        return std::unexpected(fmt::format("file is larger than {} bytes", max_config_size));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_config_size) {
            return std::unexpected(fmt::format("file is larger than {} bytes", max_config_size));
        }
    }
    if (!util::is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

}  // namespace kelvane::config
