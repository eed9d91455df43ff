#pragma once

// Reading a pane's program output into its terminal.

#include <cstddef>

#include "pty/unix.hpp"
#include "terminal/terminal.hpp"

namespace kelvane::app {

// The most read from one pane in one loop iteration: a program that writes faster
// than the terminal parses would otherwise hold the loop in its read for ever.
inline constexpr std::size_t read_cap = 1024 * 1024;

// Reads the master in 4096-byte chunks into `terminal` until it has nothing more, a
// read fails, or `cap` bytes were read (at most one chunk beyond); returns the count.
std::size_t read_output(pty::unix::Pty& pty, terminal::Terminal& terminal, std::size_t cap = read_cap);

}  // namespace kelvane::app
