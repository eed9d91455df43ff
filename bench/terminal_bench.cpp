// Throughput of Terminal::input for typical streams, and the memory of cells and
// of a full scrollback. The streams are fed in 4096-byte reads, as the main loop does.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "terminal/terminal.hpp"

using kelvane::terminal::Cell;
using kelvane::terminal::Terminal;

namespace {

// 4 << 20 is 4,194,304 bytes. Each generator stops once its stream reaches this size, after
// finishing the line or frame it is on, so streams run slightly past it.
constexpr std::size_t stream_size = 4 << 20;

// range(0) is the column count and range(1) the row count. Each timed iteration feeds the whole
// stream once in 4096-byte slices, which for 4 MiB is 1024 input calls.
void feed(benchmark::State& state, const std::string& stream, const std::string& setup = {}) {
    const auto cols = static_cast<std::size_t>(state.range(0));
    const auto rows = static_cast<std::size_t>(state.range(1));
    Terminal term(cols, rows);
    // Setup bytes, such as the dense benchmarks' mode sequence, go in once, untimed, before
    // anything else.
    term.input(setup);
    // Warm up: the steady state has a full scrollback, whose lines are recycled.
    term.input(std::string(10100, '\n'));
    // One untimed pass of the stream, so the first timed pass begins from the screen the stream
    // leaves rather than a fresh one.
    term.input(stream);
    // Replies the stream provokes pile up in responses across calls. They are cleared here and
    // after every pass so the vector does not grow over the run.
    term.responses.clear();
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            // substr clamps at the end of the view, so the last slice is simply shorter.
            term.input(std::string_view(stream).substr(at, 4096));
        }
        term.responses.clear();
        // Keeps the compiler from treating the terminal's writes as unused.
        benchmark::DoNotOptimize(term.grid.line(0).cells.data());
    }
    // Gives throughput as bytes per second: iterations times the stream length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

std::string ascii_text() {
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < stream_size) {
        // Lines of 20 to 79 characters, with every seventh character a space, each ended by CR LF.
        const std::size_t len = 20 + rng() % 60;
        for (std::size_t i = 0; i < len; ++i) s += static_cast<char>(i % 7 == 6 ? ' ' : 'a' + rng() % 26);
        s += "\r\n";
    }
    return s;
}

void BM_Ascii(benchmark::State& state) {
    // Built once and kept for both size arguments, because the text does not depend on the pane
    // size.
    static const std::string stream = ascii_text();
    feed(state, stream);
}

std::string dense_cells(std::size_t cols, std::size_t rows) {
    std::string s;
    std::size_t n = 0;
    while (s.size() < stream_size) {
        // Each frame homes the cursor, then writes cols × rows cells (1920 at 80x24), each with
        // bold, italic, underline and foreground n % 256. n keeps counting across frames, so the
        // colours shift from frame to frame.
        s += "\x1b[H";
        for (std::size_t i = 0; i < cols * rows; ++i, ++n) {
            s += "\x1b[1;3;4;38;5;" + std::to_string(n % 256) + "m";
            s += static_cast<char>('!' + n % 90);
        }
    }
    return s;
}

void BM_Dense(benchmark::State& state) {
    // Built per run because it depends on the size; building happens outside the timed loop.
    const std::string stream = dense_cells(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    feed(state, stream, "\x1b[?1049h");
}

// A 256-colour foreground and background per cell, each row opened by CUP, as
// bench/side_by_side's dense stream.
std::string dense_colours(std::size_t cols, std::size_t rows) {
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < stream_size) {
        s += "\x1b[H";
        for (std::size_t row = 1; row <= rows; ++row) {
            // CUP is 1-based: row 1 to rows, column 1.
            s += "\x1b[" + std::to_string(row) + ";1H";
            for (std::size_t col = 0; col < cols; ++col) {
                s += "\x1b[38;5;" + std::to_string(rng() % 256) + ";48;5;" + std::to_string(rng() % 256) + "m";
                s += static_cast<char>('!' + rng() % 94);
            }
        }
    }
    return s;
}

void BM_DenseColours(benchmark::State& state) {
    const std::string stream =
        dense_colours(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    feed(state, stream, "\x1b[?1049h");
}

void BM_Scroll(benchmark::State& state) {
    std::string stream;
    while (stream.size() < stream_size) stream += "y\n";
    feed(state, stream);
}

// Short lines, each ended by CR LF: one line feed at the bottom of the screen per line.
void BM_ScrollLines(benchmark::State& state) {
    std::string stream;
    while (stream.size() < stream_size) stream += "y\r\n";
    feed(state, stream);
}

std::string cursor_motion(std::size_t cols, std::size_t rows) {
    std::mt19937 rng(2);
    std::string s;
    while (s.size() < stream_size) {
        // CUP to a random 1-based row and column, then one letter.
        s += "\x1b[" + std::to_string(1 + rng() % rows) + ";" + std::to_string(1 + rng() % cols) + "H";
        s += static_cast<char>('a' + rng() % 26);
    }
    return s;
}

void BM_CursorMotion(benchmark::State& state) {
    const std::string stream =
        cursor_motion(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    feed(state, stream);
}

// CUP and one to eight characters, as bench/side_by_side's cursor stream.
std::string cursor_text(std::size_t cols, std::size_t rows) {
    std::mt19937 rng(4);
    std::string s;
    while (s.size() < stream_size) {
        // The column is drawn from 1 to cols - 8, so a run of up to eight characters ends by the
        // right edge without wrapping. This needs cols greater than 8.
        s += "\x1b[" + std::to_string(1 + rng() % rows) + ";" + std::to_string(1 + rng() % (cols - 8)) + "H";
        for (std::size_t i = 0, n = 1 + rng() % 8; i < n; ++i) s += static_cast<char>('!' + rng() % 94);
    }
    return s;
}

void BM_CursorText(benchmark::State& state) {
    const std::string stream =
        cursor_text(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    feed(state, stream);
}

std::string unicode_text() {
    // The words mix two-, three- and four-byte UTF-8 sequences, including a wide emoji and CJK.
    const char* words[] = {"héllo", "naïve", "日本語", "текст", "γράμμα", "→", "ÿ€", "😀"};
    std::mt19937 rng(3);
    std::string s;
    while (s.size() < stream_size) {
        for (int w = 0; w < 8; ++w) {
            s += words[rng() % 8];
            s += ' ';
        }
        s += "\r\n";
    }
    return s;
}

void BM_Unicode(benchmark::State& state) {
    static const std::string stream = unicode_text();
    feed(state, stream);
}

// The first two fields of /proc/self/statm are program size and resident set, both in pages.
// Resident pages times the page size gives bytes, and an unreadable file gives 0.
std::size_t resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_Memory(benchmark::State& state) {
    std::string line(79, 'x');
    line += "\r\n";
    std::string fill;
    // 10,100 lines of 81 bytes, more than 24 rows plus 10,000 scrollback lines, so the scrollback
    // must end up full; the check below requires exactly 10,000.
    for (int i = 0; i < 10100; ++i) fill += line;
    std::size_t delta = 0;
    std::size_t heap = 0;
    for (auto _ : state) {
        const std::size_t before = resident_bytes();
        // glibc's uordblks is the heap in use, so the difference is what the terminal holds. The
        // resident figure can miss pages that were already resident beforehand.
        const std::size_t heap_before = mallinfo2().uordblks;
        auto term = std::make_unique<Terminal>(80, 24);
        term->input(fill);
        delta = resident_bytes() - before;
        heap = mallinfo2().uordblks - heap_before;
        benchmark::DoNotOptimize(term->grid.scrollback_size());
        if (term->grid.scrollback_size() != 10000) state.SkipWithError("scrollback not full");
    }
    // The size of one Cell in bytes, shown next to the totals.
    state.counters["cell_bytes"] = sizeof(Cell);
    state.counters["full_scrollback_resident_MB"] = static_cast<double>(delta) / (1024.0 * 1024.0);
    state.counters["full_scrollback_heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}

// A fresh terminal's first 10,000 scrollback lines ("y\r\n" and 40-character lines):
// each line that scrolls off is new storage, not a recycled line.
void BM_FirstScrollback(benchmark::State& state) {
    const std::string y = "y\r\n";
    const std::string text = std::string(40, 'x') + "\r\n";
    std::string stream;
    // Arg 0 uses "y\r\n" (3 bytes) and arg 1 uses 42-byte lines. 10,024 lines fill the 24 rows and
    // then 10,000 lines of scrollback.
    for (int i = 0; i < 10024; ++i) stream += state.range(0) == 0 ? y : text;
    for (auto _ : state) {
        auto term = std::make_unique<Terminal>(80, 24);
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            term->input(std::string_view(stream).substr(at, 4096));
        }
        benchmark::DoNotOptimize(term->grid.scrollback_size());
        // The terminal is freed outside the timed region, so only filling it is measured.
        state.PauseTiming();
        term.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    // kIsRate divides by elapsed time: 10,024 lines per iteration become lines per second.
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10024.0,
                                                       benchmark::Counter::kIsRate);
}

}  // namespace

// First, so that the resident figure is not hidden by memory that earlier runs freed.
BENCHMARK(BM_Memory)->Iterations(1);
BENCHMARK(BM_FirstScrollback)->Arg(0)->Arg(1);
// Each Args pair is columns and rows, read by feed as range(0) and range(1).
BENCHMARK(BM_Ascii)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_Dense)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_DenseColours)->Args({80, 24});
BENCHMARK(BM_Scroll)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_ScrollLines)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_CursorMotion)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_CursorText)->Args({80, 24})->Args({200, 50});
BENCHMARK(BM_Unicode)->Args({80, 24})->Args({200, 50});

BENCHMARK_MAIN();
