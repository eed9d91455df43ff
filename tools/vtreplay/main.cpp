// vtreplay [--cols N] [--rows N] [--cells] [FILE]
// Feeds FILE (or standard input) to a new Terminal in chunks of 4096 bytes and
// prints its state as one JSON object.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/error.hpp"
#include "tools/vtreplay/replay.hpp"

namespace {

constexpr std::string_view usage = "usage: vtreplay [--cols N] [--rows N] [--cells] [FILE]\n";

std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 10000) return std::nullopt;
    return value;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vtreplay: %s\n%.*s", message.c_str(), static_cast<int>(usage.size()), usage.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t cols = 80;
    std::size_t rows = 24;
    bool cells = false;
    std::optional<std::string> file;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--cols" || arg == "--rows") {
            if (i + 1 == argc) return usage_error(std::string(arg) + " needs a value");
            auto n = parse_count(argv[++i]);
            if (!n) return usage_error(std::string("invalid value for ") + std::string(arg) + ": " + argv[i]);
            (arg == "--cols" ? cols : rows) = *n;
        } else if (arg == "--cells") {
            cells = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option " + std::string(arg));
        } else if (file) {
            return usage_error("only one FILE may be given");
        } else {
            file = std::string(arg);
        }
    }

    std::FILE* in = stdin;
    if (file && *file != "-") {
        in = std::fopen(file->c_str(), "rb");
        if (in == nullptr) {
            const int e = errno;
            std::fprintf(stderr, "%s", kelvane::Error(fmt::format("cannot open {}", *file), kelvane::Error::io(e))
                                           .report()
                                           .c_str());
            return 1;
        }
    }
    kelvane::terminal::Terminal term(cols, rows);
    char buf[4096];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0) term.input(std::string_view(buf, n));
        if (n < sizeof buf) {
            if (std::ferror(in)) {
                std::fprintf(stderr, "%s", kelvane::Error("cannot read input", kelvane::Error::io(errno)).report().c_str());
                return 1;
            }
            break;
        }
    }
    if (in != stdin) std::fclose(in);
    std::string text = kelvane::vtreplay::state(term, cells).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    return 0;
}
