#pragma once

// The character grid: `Line` (a row of cells), `Grid` (the screen lines, the scrollback
// and the view's offset into it) and the search over both (`SearchMatch`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "terminal/cell.hpp"

namespace kelvane::terminal {

// Stores the blank cell into n cells.
void fill_blank(Cell* cells, std::size_t n);

// Stores `pen` with its character replaced by each byte of s[0, n) into out[0, n),
// sixteen cells at a time, and returns how many it stored (a multiple of 16, at most n).
using AsciiBlockWriter = std::size_t (*)(Cell* out, Cell pen, const char* s, std::size_t n);
struct AsciiBlockWriterEntry {
    const char* name;
    AsciiBlockWriter write;
};
// The block writers this machine can run, the one Line::write_ascii uses first.
std::span<const AsciiBlockWriterEntry> ascii_block_writers();

// Storage for the cells of one grid's lines: slots carved from blocks of many lines
// each, whose pages are made resident a stretch at a time rather than faulted in one by
// one. A freed slot is kept for the next line of its size; the blocks go back to the
// heap with the store.
class LineStore {
public:
    LineStore() = default;
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;
    ~LineStore();

    Cell* allocate(std::size_t n);
    void deallocate(Cell* p, std::size_t n) noexcept;

    // The blocks it holds and their bytes.
    std::size_t blocks() const { return blocks_.size(); }
    std::size_t mapped() const { return mapped_; }

private:
    struct Block {
        std::byte* base;
        std::size_t bytes;
    };
    static constexpr std::size_t granule = 4;  // cells: slots come in multiples of 64 bytes
    static constexpr std::size_t block_alignment = 64;
    static constexpr std::size_t largest = 1 << 14;  // cells in the largest slot; longer lines use the heap
    static constexpr std::size_t first_block = 64 << 10;
    static constexpr std::size_t last_block = 1 << 20;  // blocks double up to this
    static constexpr std::size_t resident_step = 64 << 10;

    std::byte* carve(std::size_t bytes);
    void make_resident(std::byte* to);

    std::vector<Block> blocks_;
    std::byte* next_ = nullptr;      // the free part of the newest block
    std::byte* end_ = nullptr;
    std::byte* resident_ = nullptr;  // made resident up to here
    bool populate_ = true;           // the system makes pages resident on request
    std::size_t mapped_ = 0;
    std::vector<void*> free_;  // per slot size: a list of freed slots, linked through their first bytes
};

// Gives a line's cells from its grid's store, or from the heap without one (a line of
// its own, and every copy).
class CellAllocator {
public:
    using value_type = Cell;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;
    template <typename U>
    struct rebind {
        static_assert(std::is_same_v<U, Cell>);
        using other = CellAllocator;
    };

    CellAllocator() = default;
    explicit CellAllocator(LineStore* store) : store_(store) {}

    Cell* allocate(std::size_t n) { return store_ ? store_->allocate(n) : std::allocator<Cell>{}.allocate(n); }
    void deallocate(Cell* p, std::size_t n) noexcept {
        if (store_) {
            store_->deallocate(p, n);
        } else {
            std::allocator<Cell>{}.deallocate(p, n);
        }
    }
    CellAllocator select_on_container_copy_construction() const { return {}; }
    LineStore* store() const { return store_; }
    bool operator==(const CellAllocator&) const = default;

private:
    LineStore* store_ = nullptr;
};

using Cells = std::vector<Cell, CellAllocator>;

// One row of cells. Cells outside [written_begin(), written_end()) are known to be
// blank, so that resetting a recycled line touches only what was written to it;
// `write` and `write_ascii` note what they store, and any other writer of `cells`
// reports the columns it wrote with `note_written`. The reserved zero-width
// characters of a cell (`extra`) live here, sparse, and every write or reset of a cell
// through these members empties them.
class Line {
public:
    Cells cells;
    bool wrapped = false;

    Line() = default;
    explicit Line(std::size_t width) : cells(width) {}
    // An empty line whose cells will come from `store`.
    explicit Line(LineStore* store) : cells(CellAllocator(store)) {}
    Line(const Line& other);
    Line& operator=(const Line& other);
    Line(Line&&) noexcept = default;
    Line& operator=(Line&&) noexcept = default;

    std::size_t written_begin() const { return begin_; }
    std::size_t written_end() const { return end_; }
    // Cells [from, to) may now differ from the blank cell.
    void note_written(std::size_t from, std::size_t to) {
        if (begin_ >= end_) {
            begin_ = from;
            end_ = to;
            return;
        }
        if (from < begin_) begin_ = from;
        if (to > end_) end_ = to;
    }

    // Cell `col` (within the row) becomes `cell`.
    void write(std::size_t col, const Cell& cell) {
        cells[col] = cell;
        note_written(col, col + 1);
        drop_extra(col, col + 1);
    }
    // Cells [col, col + n) (within the row) take `pen` with the characters of s[0, n),
    // bytes below 0x80.
    void write_ascii(std::size_t col, Cell pen, const char* s, std::size_t n);

    // The line becomes `width` blank cells, not wrapped; capacity is kept.
    void reset(std::size_t width) {
        if (cells.size() == width && !extra_) [[likely]] {
            const std::size_t end = end_ < width ? end_ : width;
            if (begin_ < end) {
                // Mostly a few cells: a short line of output, or one character.
                if (end - begin_ <= 2) {
                    cells[begin_] = Cell{};
                    cells[end - 1] = Cell{};
                } else {
                    fill_blank(cells.data() + begin_, end - begin_);
                }
            }
            forget_written();
            wrapped = false;
            return;
        }
        reset_resized(width);
    }
    // Cut or pad with blanks to `width`; `wrapped` stays.
    void resize(std::size_t width);
    // Blanks cells [from, to) (clamped to the row).
    void erase(std::size_t from, std::size_t to);
    // ICH: cells from `col` move right by k, the last k are lost, [col, col + k) blank.
    void insert_blank(std::size_t col, std::size_t k);
    // DCH: cells from `col + k` move left by k, the last k become blank.
    void delete_cells(std::size_t col, std::size_t k);
    // Any character other than U+0020 and U+0000.
    bool has_text() const;

    // The zero-width characters that belong to the cell in `col` (empty for every cell
    // the terminal writes; reserved for later use).
    std::u32string_view extra(std::size_t col) const;
    void set_extra(std::size_t col, std::u32string chars);
    bool has_extra() const { return extra_ != nullptr; }
    // Empties the extras of columns [from, to).
    void drop_extra(std::size_t from, std::size_t to) {
        if (extra_) [[unlikely]] drop_extra_slow(from, to);
    }

private:
    using Extras = std::vector<std::pair<std::size_t, std::u32string>>;  // sorted by column
    void drop_extra_slow(std::size_t from, std::size_t to);
    void reset_resized(std::size_t width);
    void shift_extra(std::size_t from, std::ptrdiff_t by, std::size_t width);

    void forget_written() { begin_ = end_ = 0; }

    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unique_ptr<Extras> extra_;
};

// The visible rows and the scrollback of one screen, stored together in one ring of
// lines (oldest scrollback line first, then the screen rows). Scrolling the whole
// screen moves the ring's boundary instead of the lines, and once the scrollback is
// full the oldest line is recycled as the new bottom row.
//
// Absolute line numbers: scrollback line i is absolute line i (0 the oldest); screen
// row r is absolute line scrollback_size() + r.
// One search hit: absolute line and the byte range [start, end) of its row text.
struct SearchMatch {
    std::size_t line = 0;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const SearchMatch&) const = default;
};

class Grid {
public:
    Grid(std::size_t cols, std::size_t rows, std::size_t max_scrollback);
    Grid(Grid&&) noexcept = default;
    Grid& operator=(Grid&&) noexcept = default;
    // The lines go before the store that holds their cells.
    ~Grid() { ring_.clear(); }

    std::size_t cols() const { return cols_; }
    std::size_t rows() const { return rows_; }
    std::size_t max_scrollback() const { return max_scrollback_; }

    // How far the view is scrolled back; 0 shows the live screen. Holders keep it
    // within 0 and scrollback_size().
    std::size_t display_offset = 0;

    // Moves the view back (positive) or towards the live screen (negative) by up to
    // `lines`, within the scrollback.
    void scroll_display(std::int64_t lines);

    // Screen row r (0 = top).
    Line& line(std::size_t row) { return at(scrollback_size() + row); }
    const Line& line(std::size_t row) const { return at(scrollback_size() + row); }
    std::size_t scrollback_size() const { return size_ - rows_; }
    // Scrollback line i, 0 the oldest.
    const Line& scrollback_line(std::size_t i) const { return at(i); }
    Line& scrollback_line(std::size_t i) { return at(i); }
    // Scrollback and screen together: scrollback_size() + rows().
    std::size_t line_count() const { return size_; }
    const Line& absolute_line(std::size_t n) const { return at(n); }
    Line& absolute_line(std::size_t n) { return at(n); }

    // Screen rows take `cols` cells. When the screen becomes narrower, every line gives
    // back the room it held beyond the new width and its written cells, which only the
    // wider screen needed: a scrollback line keeps what was written to it.
    void resize(std::size_t cols, std::size_t rows);
    void push_scrollback(Line line);
    // Rows [top, bottom] move up by n with blank rows in below; a region from the top
    // row sends the rows it loses to the scrollback.
    void scroll_up(std::size_t n, std::size_t top, std::size_t bottom);
    // The screen moves down one line in the ring: the top row joins the scrollback and
    // a blank row appears at the bottom, which is returned. Once the ring is full, the
    // oldest line is recycled as that row. scroll_up(1, 0, rows() - 1) for a screen of
    // at least one row.
    Line& advance_screen() {
        if (recycles_) [[likely]] {
            Line& recycled = ring_[start_];
            start_ = start_ + 1 == capacity_ ? 0 : start_ + 1;
            prefetch_recycled();
            recycled.reset(cols_);
            return recycled;
        }
        return grow_screen();
    }
    void scroll_down(std::size_t n, std::size_t top, std::size_t bottom);
    void insert_lines(std::size_t row, std::size_t n, std::size_t bottom);
    void delete_lines(std::size_t row, std::size_t n, std::size_t bottom);
    void clear_saving_scrollback();
    void clear_scrollback();

    // Blanks every visible cell and clears every `wrapped` flag.
    void clear_screen();

    // Where the lines' cells live.
    const LineStore& line_store() const { return *store_; }

    // Every occurrence of `query` in the row texts (each cell's character in UTF-8,
    // U+0000 as a zero byte), scrollback first; overlapping occurrences included.
    // Offsets are bytes of the row text, also when lower-casing changes lengths.
    std::vector<SearchMatch> search(std::string_view query, bool ignore_case) const;

private:
    Line& at(std::size_t logical) {
        std::size_t p = start_ + logical;
        if (p >= capacity_) p -= capacity_;
        return ring_[p];
    }
    const Line& at(std::size_t logical) const { return const_cast<Grid*>(this)->at(logical); }

    // The lines recycled next were last touched a whole ring ago: each scroll fetches
    // the written cells of a line a few scrolls ahead for writing, so that resetting
    // and writing it then does not wait for memory.
    void prefetch_recycled() const {
        std::size_t next = start_ + 6;
        if (next >= capacity_) {
            next -= capacity_;
            if (next >= capacity_) return;  // a ring of a few lines
        }
        const Line& soon = ring_[next];
        const Cell* c = soon.cells.data();
        for (std::size_t i = soon.written_begin(); i < soon.written_end(); i += 4) __builtin_prefetch(c + i, 1);
    }
    void reserve(std::size_t lines);
    void release_width();
    Line& grow_screen();
    void drop_oldest();
    // Called whenever the ring's size, capacity or rows change.
    void note_shape() { recycles_ = size_ == capacity_ && size_ - rows_ >= max_scrollback_; }
    // Rotates logical lines [first, last) so that `middle` becomes first.
    void rotate(std::size_t first, std::size_t middle, std::size_t last);
    void reverse(std::size_t first, std::size_t last);
    bool valid_region(std::size_t top, std::size_t bottom) const { return top <= bottom && bottom < rows_; }

    Line blank_line() { return Line(store_.get()); }

    std::vector<Line> ring_;
    // After the ring: a move replaces the lines first, while the store of their cells lives.
    std::unique_ptr<LineStore> store_ = std::make_unique<LineStore>();
    std::size_t capacity_ = 0;  // ring_.size(), kept apart: the division in size() shows in the hot paths
    std::size_t start_ = 0;     // ring index of logical line 0
    std::size_t size_ = 0;   // scrollback and screen lines stored
    std::size_t cols_;
    std::size_t rows_;
    std::size_t max_scrollback_;
    // The ring is full and so is the scrollback: a new bottom row recycles the oldest line.
    bool recycles_ = false;
};

}  // namespace kelvane::terminal
