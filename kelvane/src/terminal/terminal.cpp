#include "terminal/terminal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/log/log.hpp"
#include "terminal/debug_format.hpp"
#include "terminal/performer.hpp"

namespace kelvane::terminal {
namespace {
constexpr std::string_view log_target = "kelvane::terminal";
constexpr std::size_t max_scrollback_lines = 10000;

std::size_t last(std::size_t n) { return n == 0 ? 0 : n - 1; }

#if defined(__SSE2__)
template <typename T>
int as_int(const T& v) {
    static_assert(sizeof(T) == 4);
    int i;
    std::memcpy(&i, &v, sizeof i);
    return i;
}

// The pen as a cell whose character is 0. Built from registers: a 16-byte load of a
// cell just stored field by field would wait for the stores to drain.
__m128i pen_cell(CellColor fg, CellColor bg, CellAttrs attrs) {
    return _mm_set_epi32(as_int(attrs), as_int(bg), as_int(fg), 0);
}

// A long run of bytes, sixteen at a time: widened to 32 bits, then each moved into the
// character lane of the pen. Returns how many it stored (a multiple of 16).
[[gnu::noinline]] std::size_t write_ascii_blocks_sse2(__m128i* out, __m128i pen, const char* s, std::size_t n) {
    const __m128 pen_ps = _mm_castsi128_ps(pen);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i half[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
        for (int h = 0; h < 2; ++h) {
            const __m128i quad[2] = {_mm_unpacklo_epi16(half[h], zero), _mm_unpackhi_epi16(half[h], zero)};
            for (int q = 0; q < 2; ++q) {
                const __m128 x = _mm_castsi128_ps(quad[q]);
                __m128i* o = out + i + static_cast<std::size_t>(h * 8 + q * 4);
                _mm_storeu_si128(o + 0, _mm_castps_si128(_mm_move_ss(pen_ps, x)));
                _mm_storeu_si128(o + 1, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 1))));
                _mm_storeu_si128(o + 2, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 2))));
                _mm_storeu_si128(o + 3, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 3))));
            }
        }
    }
    return i;
}

#if defined(__x86_64__)
// The same with AVX2, two cells per store: each character is moved from its lane into
// the character lane of a cell pair, then blended into the pen.
[[gnu::target("avx2")]] std::size_t write_ascii_blocks_avx2(__m128i* out, __m128i pen, const char* s, std::size_t n) {
    const __m256i pen2 = _mm256_broadcastsi128_si256(pen);
    const __m256i pair[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0), _mm256_setr_epi32(2, 0, 0, 0, 3, 0, 0, 0),
                             _mm256_setr_epi32(4, 0, 0, 0, 5, 0, 0, 0), _mm256_setr_epi32(6, 0, 0, 0, 7, 0, 0, 0)};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m256i chars[2] = {_mm256_cvtepu8_epi32(v), _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8))};
        for (int h = 0; h < 2; ++h) {
            auto* o = reinterpret_cast<__m256i*>(out + i + static_cast<std::size_t>(h * 8));
            for (int k = 0; k < 4; ++k) {
                const __m256i c = _mm256_permutevar8x32_epi32(chars[h], pair[k]);
                _mm256_storeu_si256(o + k, _mm256_blend_epi32(pen2, c, 0x11));
            }
        }
    }
    return i;
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

std::size_t write_ascii_blocks(__m128i* out, __m128i pen, const char* s, std::size_t n) {
#if defined(__x86_64__)
    static const bool avx2 = has_avx2();
    if (avx2) return write_ascii_blocks_avx2(out, pen, s, n);
#endif
    return write_ascii_blocks_sse2(out, pen, s, n);
}

template <typename Ch>
inline void write_cells(Cell* cells, __m128i pen, const Ch* s, std::size_t n) {
    auto* out = reinterpret_cast<__m128i*>(cells);
    std::size_t i = 0;
    if constexpr (sizeof(Ch) == 1) {
        if (n >= 16) i = write_ascii_blocks(out, pen, s, n);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<int>(static_cast<std::make_unsigned_t<Ch>>(s[i]));
        _mm_storeu_si128(out + i, _mm_or_si128(pen, _mm_cvtsi32_si128(c)));
    }
}
#else
Cell pen_cell(CellColor fg, CellColor bg, CellAttrs attrs) { return Cell{0, fg, bg, attrs}; }

template <typename Ch>
inline void write_cells(Cell* out, Cell pen, const Ch* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        pen.c = static_cast<char32_t>(static_cast<std::make_unsigned_t<Ch>>(s[i]));
        out[i] = pen;
    }
}
#endif

void default_tab_stops(std::vector<bool>& stops) {
    for (std::size_t c = 8; c < stops.size(); c += 8) stops[c] = true;
}
}  // namespace

Terminal::Terminal(std::size_t cols_, std::size_t rows_)
    : grid(cols_, rows_, max_scrollback_lines),
      tab_stops(cols_, false),
      scroll_bottom(last(rows_)),
      cols(cols_),
      rows(rows_) {
    default_tab_stops(tab_stops);
    refresh_log_levels();
}

void Terminal::refresh_log_levels() {
    log_trace_ = log::enabled(log_target, log::Level::Trace);
    log_debug_ = log_trace_ || log::enabled(log_target, log::Level::Debug);
}

void Terminal::resize(std::size_t new_cols, std::size_t new_rows) {
    grid.resize(new_cols, new_rows);
    if (alt_grid) alt_grid->resize(new_cols, new_rows);
    tab_stops.resize(new_cols, false);
    default_tab_stops(tab_stops);
    cursor_row = std::min(cursor_row, last(new_rows));
    cursor_col = std::min(cursor_col, last(new_cols));
    scroll_top = 0;
    scroll_bottom = last(new_rows);
    cols = new_cols;
    rows = new_rows;
    dirty = true;
}

void Terminal::input(std::span<const std::uint8_t> bytes) {
    grid.display_offset = 0;
    refresh_log_levels();
    // The parser is taken out so that a reset (ESC c) can replace everything else.
    vtparse::Parser p = std::move(parser);
    Performer performer{*this};
    p.advance(performer, bytes);
    parser = std::move(p);
}

template <typename Ch>
void Terminal::print_chars(const Ch* s, std::size_t n) {
    if (log_trace_) [[unlikely]] {
        for (std::size_t i = 0; i < n; ++i) {
            KLOG_TRACE("print: {}", debug::quote_char(static_cast<char32_t>(static_cast<std::make_unsigned_t<Ch>>(s[i]))));
        }
    }
    dirty = true;
    const auto pen = pen_cell(pen_fg, pen_bg, pen_attrs);
    if (n == 1 && cursor_col < cols && cursor_row < rows) {
        // One character between two controls or sequences, the common case of
        // full-screen programs.
        Line& line = grid.line(cursor_row);
        write_cells(line.cells.data() + cursor_col, pen, s, 1);
        line.note_written(cursor_col, cursor_col + 1);
        line.drop_extra(cursor_col, cursor_col + 1);
        ++cursor_col;
        return;
    }
    if (cols == 0) return;
    while (n > 0) {
        if (cursor_col >= cols) {
            if (modes.autowrap) {
                wrap();
            } else {
                // Every further character overwrites the last cell; only the last one stays.
                cursor_col = cols - 1;
                s += n - 1;
                n = 1;
            }
        }
        const std::size_t k = std::min(n, cols - cursor_col);
        if (cursor_row < rows) {
            Line& line = grid.line(cursor_row);
            write_cells(line.cells.data() + cursor_col, pen, s, k);
            line.note_written(cursor_col, cursor_col + k);
            line.drop_extra(cursor_col, cursor_col + k);
        }
        cursor_col += k;
        s += k;
        n -= k;
    }
}

template void Terminal::print_chars<char>(const char*, std::size_t);
template void Terminal::print_chars<char32_t>(const char32_t*, std::size_t);

void Terminal::wrap() {
    cursor_col = 0;
    line_feed();
    const std::size_t above = cursor_row == 0 ? 0 : cursor_row - 1;
    if (above < rows) grid.line(above).wrapped = true;
}

void Terminal::line_feed() {
    if (cursor_row < scroll_bottom) {
        ++cursor_row;
    } else {
        grid.scroll_up(1, scroll_top, scroll_bottom);
    }
    if (modes.newline) cursor_col = 0;
    dirty = true;
}

#ifndef NDEBUG
void Terminal::check_invariants(std::string_view after) const {
    const bool screen = grid.cols() == cols && grid.rows() == rows && tab_stops.size() == cols;
    const bool cursor = cursor_col <= cols && (rows == 0 ? cursor_row == 0 : cursor_row < rows);
    const bool region = scroll_top <= scroll_bottom && (rows == 0 ? scroll_bottom == 0 : scroll_bottom < rows);
    if (screen && cursor && region) return;
    std::fprintf(stderr,
                 "%s:%d: terminal invariant broken after %.*s: %zux%zu (grid %zux%zu), cursor (%zu, %zu), "
                 "region %zu..%zu\n",
                 __FILE__, __LINE__, static_cast<int>(after.size()), after.data(), cols, rows, grid.cols(), grid.rows(),
                 cursor_row, cursor_col, scroll_top, scroll_bottom);
    std::abort();
}
#endif

}  // namespace kelvane::terminal
