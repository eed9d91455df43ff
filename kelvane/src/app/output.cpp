#include "app/output.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace kelvane::app {

std::size_t read_output(pty::unix::Pty& pty, terminal::Terminal& terminal, std::size_t cap) {
    std::array<std::uint8_t, 4096> buf;
    std::size_t total = 0;
    while (total < cap) {
        // Would-block, end of file and errors all end the reading for now.
        auto n = pty.read(buf);
        if (!n || *n == 0) break;
        terminal.input(std::span<const std::uint8_t>(buf.data(), *n));
        total += *n;
    }
    return total;
}

}  // namespace kelvane::app
