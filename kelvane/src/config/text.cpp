/*
 * Converts and formats numbers for the configuration readers and writers, and loads a
 * configuration file into memory. to_f32 narrows a double and makes overflow to infinity explicit.
 * format_float prints a double in fixed notation and gives names to values that are not finite.
 * read_text_file opens and checks the file, then reads it in chunks. It bounds the size both by
 * the file's stat and by the bytes actually read, and then requires valid UTF-8.
 */
#include "config/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

float to_f32(double value) {
    // Halfway between the largest float and 2^128: from here on IEEE rounding gives infinity.
    constexpr double overflow = 3.4028235677973366e38;
    // NaN and the infinities fail isfinite and go straight to the cast, so they keep their kind. A
    // finite value at or past the halfway point becomes the infinity of its own sign.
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
    // Fixed notation without a precision yields the shortest digits that read back to the same
    // double. For example, 2.0 becomes "2" and then "2.0" below, while 0.5 stays "0.5".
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
    // The size from fstat refuses a large file before any reading. The read loop checks again
    // because the file can grow between fstat and the reads.
    if (static_cast<std::uintmax_t>(st.st_size) > max_config_size) {
        return std::unexpected(fmt::format("file is larger than {} bytes", max_config_size));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the read is simply
            // retried.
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
