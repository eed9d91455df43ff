/*
 * Cell storage for the terminal: SIMD writers for runs of ASCII, an arena allocator for cell
 * arrays, and the line and grid types built on them. `LineStore` hands out cell arrays by size
 * class from large blocks, and each `Line` tracks the span of cells that may be non-blank, so
 * blanking and erasing touch only that span. Each `Line` also holds a sorted list of zero-width
 * extras. `Grid` keeps scrollback and screen as one ring of lines, with the oldest scrollback line
 * at logical index 0 and the screen as the last `rows_` lines. Scrolling, insertion and resizing
 * move whole lines by rotating and recycling them instead of copying cells.
 */
#include "terminal/grid.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvane::terminal {
namespace {

#if defined(__SSE2__)
// The pen as a register, character lane cleared. Built from the two halves the pen
// arrives in, not loaded from memory where it was just stored field by field.
__m128i pen_register(Cell pen) {
    // Cell stores the character first, so after the memcpy the low 32 bits of half[0] are the
    // character lane and the rest is colours and attributes.
    pen.c = 0;
    std::uint64_t half[2];
    std::memcpy(half, &pen, sizeof half);
    return _mm_set_epi64x(static_cast<long long>(half[1]), static_cast<long long>(half[0]));
}

// Sixteen bytes at a time, widened to 32 bits, each moved into the character lane of
// the pen.
std::size_t write_ascii_blocks_sse2(Cell* cells, Cell pen_cell, const char* s, std::size_t n) {
    // out has one element per 16-byte cell, so index i + h*8 + q*4 is the cell for input byte i +
    // h*8 + q*4.
    auto* out = reinterpret_cast<__m128i*>(cells);
    const __m128 pen_ps = _mm_castsi128_ps(pen_register(pen_cell));
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    // Only whole groups of 16 bytes are written, and i returns how many were done: for n = 37 this
    // writes 32 cells and write_ascii does the last 5. Bytes are zero-extended, so each one
    // becomes the code point of the same value.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i half[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
        for (int h = 0; h < 2; ++h) {
            const __m128i quad[2] = {_mm_unpacklo_epi16(half[h], zero), _mm_unpackhi_epi16(half[h], zero)};
            for (int q = 0; q < 2; ++q) {
                const __m128 x = _mm_castsi128_ps(quad[q]);
                __m128i* o = out + i + static_cast<std::size_t>(h * 8 + q * 4);
                // _mm_move_ss puts lane 0 of x into the character lane and keeps the pen's other
                // three lanes; the shuffles bring characters 1 to 3 into lane 0 in turn.
                _mm_storeu_si128(o + 0, _mm_castps_si128(_mm_move_ss(pen_ps, x)));
                _mm_storeu_si128(o + 1, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 1))));
                _mm_storeu_si128(o + 2, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 2))));
                _mm_storeu_si128(o + 3, _mm_castps_si128(_mm_move_ss(pen_ps, _mm_shuffle_ps(x, x, 3))));
            }
        }
    }
    return i;
}
#endif

#if defined(__x86_64__)
// The same with AVX2, two cells per store: each character is moved from its lane into
// the character lane of a cell pair, then blended into the pen.
[[gnu::target("avx2")]] std::size_t write_ascii_blocks_avx2(Cell* cells, Cell pen_cell, const char* s,
                                                             std::size_t n) {
    auto* out = reinterpret_cast<__m128i*>(cells);
    const __m256i pen2 = _mm256_broadcastsi128_si256(pen_register(pen_cell));
    // Each index vector takes characters 2k and 2k+1 into lanes 0 and 4, the character lanes of
    // the two cells in one 256-bit store; the blend mask 0x11 takes only those two lanes from c.
    const __m256i pair[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0), _mm256_setr_epi32(2, 0, 0, 0, 3, 0, 0, 0),
                             _mm256_setr_epi32(4, 0, 0, 0, 5, 0, 0, 0), _mm256_setr_epi32(6, 0, 0, 0, 7, 0, 0, 0)};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // The low 8 bytes and, after a shift by 8, the high 8 bytes are each widened to eight
        // 32-bit characters.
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
#endif

// Returns 0, so write_ascii writes every cell in its scalar loop.
std::size_t write_ascii_blocks_none(Cell*, Cell, const char*, std::size_t) { return 0; }

// The list is in order of preference, and write_ascii uses the first entry, so AVX2 is used when
// the CPU has it, then SSE2.
std::vector<AsciiBlockWriterEntry> available_block_writers() {
    std::vector<AsciiBlockWriterEntry> writers;
#if defined(__x86_64__)
    // Prepares the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) writers.push_back({"avx2", write_ascii_blocks_avx2});
#endif
#if defined(__SSE2__)
    writers.push_back({"sse2", write_ascii_blocks_sse2});
#endif
    // The fallback means the list is never empty, so front() in write_ascii always has an entry.
    if (writers.empty()) writers.push_back({"none", write_ascii_blocks_none});
    return writers;
}

const std::vector<AsciiBlockWriterEntry>& block_writers() {
    // Built once on first use; the span that ascii_block_writers returns views this static vector,
    // so it stays valid for the rest of the run.
    static const std::vector<AsciiBlockWriterEntry> writers = available_block_writers();
    return writers;
}

}  // namespace

std::span<const AsciiBlockWriterEntry> ascii_block_writers() { return block_writers(); }

// Copies the bytes of a default Cell into one register and stores it four cells per pass, then one
// at a time: for n = 10, the loop writes 8 and the tail writes 2.
void fill_blank(Cell* cells, std::size_t n) {
#if defined(__SSE2__)
    static_assert(std::is_trivially_copyable_v<Cell>);
    const Cell blank;
    __m128i pattern;
    std::memcpy(&pattern, &blank, sizeof pattern);
    auto* out = reinterpret_cast<__m128i*>(cells);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_si128(out + i, pattern);
        _mm_storeu_si128(out + i + 1, pattern);
        _mm_storeu_si128(out + i + 2, pattern);
        _mm_storeu_si128(out + i + 3, pattern);
    }
    for (; i < n; ++i) _mm_storeu_si128(out + i, pattern);
#else
    std::fill_n(cells, n, Cell{});
#endif
}

LineStore::~LineStore() {
    // Each block is freed with the same size and alignment it was allocated with, as sized aligned
    // delete requires; cell arrays still in the store become invalid here.
    for (const Block& b : blocks_) ::operator delete(b.base, b.bytes, std::align_val_t{block_alignment});
}

// Bump allocation: a request that does not fit starts a new block, and the unused tail of the old
// block is never handed out again.
std::byte* LineStore::carve(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
        // From the heap, which often has room that is resident already.
        std::size_t size = blocks_.empty() ? first_block : std::min(blocks_.back().bytes * 2, last_block);
        // A new block gets first_block at first, then double the previous one up to last_block,
        // and always room for at least 16 requests of this size.
        size = std::max(size, bytes * 16);
        // Reserving first means push_back cannot throw after operator new, so a failure there
        // cannot leak the new block.
        blocks_.reserve(blocks_.size() + 1);
        auto* base = static_cast<std::byte*>(::operator new(size, std::align_val_t{block_alignment}));
        blocks_.push_back({base, size});
        mapped_ += size;
        // A new block has no prefaulted pages, so the resident mark starts at its base.
        next_ = resident_ = base;
        end_ = base + size;
    }
    std::byte* slot = next_;
    next_ += bytes;
    // Prefaults ahead of the slot by resident_step or the request, whichever is larger, but never
    // past the block's end.
    if (next_ > resident_) make_resident(std::min(end_, resident_ + std::max(resident_step, bytes)));
    return slot;
}

// One call for a stretch of pages instead of a fault for each; pages that are resident
// already cost nothing.
void LineStore::make_resident(std::byte* to) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // from rounds up and until rounds down to whole pages, so partly prefaulted pages are left to
    // fault normally. With 4096-byte pages, resident_ = 0x1010 and to = 0x5100 give 0x2000 to
    // 0x5000, which is three pages.
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(resident_) + page - 1) / page * page;
    const std::uintptr_t until = reinterpret_cast<std::uintptr_t>(to) / page * page;
#if defined(MADV_POPULATE_WRITE)
    // After the first failure, populate_ stays false, so madvise is not tried again for this
    // store.
    if (populate_ && until > from &&
        ::madvise(reinterpret_cast<void*>(from), until - from, MADV_POPULATE_WRITE) != 0) {
        populate_ = false;  // an older system: pages fault in as they are written
    }
#endif
    // The mark advances even when madvise was skipped or failed, so the same range is not offered
    // again.
    resident_ = to;
}

Cell* LineStore::allocate(std::size_t n) {
    // Empty requests and requests larger than largest bypass the store, and deallocate sends the
    // same sizes back to std::allocator.
    if (n == 0 || n > largest) return std::allocator<Cell>{}.allocate(n);
    // Requests round up to whole granules, so n = 2 * granule + 1 uses size class 3 and a slot of
    // 3 * granule cells.
    const std::size_t size_class = (n + granule - 1) / granule;
    if (size_class >= free_.size()) free_.resize(size_class + 1, nullptr);
    if (free_[size_class] != nullptr) {
        void* slot = free_[size_class];
        // A free slot's first pointer-sized bytes hold the next free slot of its class; memcpy
        // reads that link without relying on the slot's type or alignment.
        std::memcpy(&free_[size_class], slot, sizeof(void*));
        return static_cast<Cell*>(slot);
    }
    // A class with no free slot takes fresh space from the current block; slots are never returned
    // to the heap one by one, only when the store is destroyed.
    return reinterpret_cast<Cell*>(carve(size_class * granule * sizeof(Cell)));
}

// The caller must pass the same n it allocated with, or the slot is linked into the wrong size
// class.
void LineStore::deallocate(Cell* p, std::size_t n) noexcept {
    if (n == 0 || n > largest) {
        std::allocator<Cell>{}.deallocate(p, n);
        return;
    }
    // Its size class has a list: allocate made it.
    const std::size_t size_class = (n + granule - 1) / granule;
    // The list head is written into the freed slot, and the slot becomes the new head.
    std::memcpy(static_cast<void*>(p), &free_[size_class], sizeof(void*));
    free_[size_class] = p;
}

// Cells and the written span are copied as they are, and the extras list gets its own copy, so the
// two lines share no zero-width characters.
Line::Line(const Line& other)
    : cells(other.cells),
      wrapped(other.wrapped),
      begin_(other.begin_),
      end_(other.end_),
      extra_(other.extra_ ? std::make_unique<Extras>(*other.extra_) : nullptr) {}

Line& Line::operator=(const Line& other) {
    if (this != &other) {
        cells = other.cells;
        wrapped = other.wrapped;
        begin_ = other.begin_;
        end_ = other.end_;
        extra_ = other.extra_ ? std::make_unique<Extras>(*other.extra_) : nullptr;
    }
    return *this;
}

void Line::write_ascii(std::size_t col, Cell pen, const char* s, std::size_t n) {
    // Chosen once per process, from the first writer in order of preference.
    static const AsciiBlockWriter write_blocks = block_writers().front().write;
    // Nothing here checks bounds: the caller must keep col + n within cells.
    Cell* out = cells.data() + col;
    // Runs shorter than 16 bytes skip the block writer; any tail it leaves is written one cell at
    // a time with the pen's character replaced.
    std::size_t i = n >= 16 ? write_blocks(out, pen, s, n) : 0;
    for (; i < n; ++i) {
        pen.c = static_cast<unsigned char>(s[i]);
        out[i] = pen;
    }
    note_written(col, col + n);
    // Extras on overwritten columns are dropped, so a new character does not keep the combining
    // marks of the old one.
    drop_extra(col, col + n);
}

void Line::reset_resized(std::size_t width) {
    // Only the written span is blanked, since cells outside it are already blank; the clamp keeps
    // the fill inside the array.
    const std::size_t end = std::min(end_, cells.size());
    if (begin_ < end) fill_blank(cells.data() + begin_, end - begin_);
    cells.resize(width);
    forget_written();
    wrapped = false;
    extra_.reset();
}

// Growing adds blank cells and leaves the span as it was; shrinking clamps the span's end and
// drops extras at or beyond the new width.
void Line::resize(std::size_t width) {
    cells.resize(width);
    end_ = std::min(end_, width);
    if (begin_ >= end_) forget_written();
    drop_extra(width, SIZE_MAX);
}

// Only the overlap with the written span is filled. The span then shrinks when the erase covers
// one end: with [2,10), erase(0,5) gives begin_ 5, erase(6,12) gives end_ 6, and erase(4,6) leaves
// it as it is.
void Line::erase(std::size_t from, std::size_t to) {
    to = std::min(to, cells.size());
    if (from >= to) return;
    const std::size_t lo = std::max(from, begin_);
    const std::size_t hi = std::min(to, end_);
    if (lo < hi) fill_blank(cells.data() + lo, hi - lo);
    if (from <= begin_ && to >= end_) {
        forget_written();
    } else if (from <= begin_ && to > begin_) {
        begin_ = to;
    } else if (to >= end_ && from < end_) {
        end_ = from;
    }
    drop_extra(from, to);
}

void Line::insert_blank(std::size_t col, std::size_t k) {
    const std::size_t w = cells.size();
    if (col >= w || k == 0) return;
    // The count is clamped to the cells from col to the end; the last k cells fall off the right
    // edge.
    k = std::min(k, w - col);
    auto first = cells.begin() + static_cast<std::ptrdiff_t>(col);
    std::move_backward(first, cells.end() - static_cast<std::ptrdiff_t>(k), cells.end());
    std::fill_n(first, k, Cell{});
    // The span grows to the right by k, up to w, when it reaches past col: with w = 10 and [3,6),
    // inserting 2 at column 4 gives [3,8).
    if (end_ > col) {
        end_ = std::min(w, end_ + k);
        if (begin_ >= col) begin_ = std::min(w, begin_ + k);
        if (begin_ >= end_) forget_written();
    }
    if (extra_) {
        // Extras at or after col move right by k, and those pushed past w are dropped.
        shift_extra(col, static_cast<std::ptrdiff_t>(k), w);
    }
}

void Line::delete_cells(std::size_t col, std::size_t k) {
    const std::size_t w = cells.size();
    if (col >= w || k == 0) return;
    k = std::min(k, w - col);
    std::move(cells.begin() + static_cast<std::ptrdiff_t>(col + k), cells.end(),
              cells.begin() + static_cast<std::ptrdiff_t>(col));
    std::fill(cells.end() - static_cast<std::ptrdiff_t>(k), cells.end(), Cell{});
    if (end_ > col) {
        // With w = 10 and [2,8), deleting 2 cells at column 3 gives [2,6); a begin_ inside the
        // deleted cells moves to col.
        end_ = end_ > col + k ? end_ - k : col;
        if (begin_ >= col + k) {
            begin_ -= k;
        } else if (begin_ > col) {
            begin_ = col;
        }
        if (begin_ >= end_) forget_written();
    }
    if (extra_) {
        // Extras in the deleted cells go first, so that the shift does not move them onto
        // surviving columns.
        drop_extra_slow(col, col + k);
        // drop_extra_slow may have freed the list, so it is checked again before shifting.
        if (extra_) shift_extra(col + k, -static_cast<std::ptrdiff_t>(k), w);
    }
}

// Only the written span is scanned; spaces and NULs do not count as text.
bool Line::has_text() const {
    const std::size_t end = std::min(end_, cells.size());
    if (begin_ >= end) return false;
    return std::any_of(cells.begin() + static_cast<std::ptrdiff_t>(begin_), cells.begin() + static_cast<std::ptrdiff_t>(end),
                       [](const Cell& c) { return c.c != U' ' && c.c != 0; });
}

std::u32string_view Line::extra(std::size_t col) const {
    if (!extra_) return {};
    // A linear scan, which returns an empty view when the column has no extras.
    for (const auto& [at, chars] : *extra_) {
        if (at == col) return chars;
    }
    return {};
}

// Any extras already on the column are replaced. An empty string only removes them, and a column
// past the width is ignored.
void Line::set_extra(std::size_t col, std::u32string chars) {
    if (col >= cells.size()) return;
    drop_extra(col, col + 1);
    if (chars.empty()) return;
    if (!extra_) extra_ = std::make_unique<Extras>();
    // The insert keeps the list sorted by column.
    auto pos = std::lower_bound(extra_->begin(), extra_->end(), col,
                                [](const auto& e, std::size_t c) { return e.first < c; });
    extra_->emplace(pos, col, std::move(chars));
}

void Line::drop_extra_slow(std::size_t from, std::size_t to) {
    std::erase_if(*extra_, [&](const auto& e) { return e.first >= from && e.first < to; });
    // An empty list is freed, so a null extra_ always means the line has no extras.
    if (extra_->empty()) extra_.reset();
}

void Line::shift_extra(std::size_t from, std::ptrdiff_t by, std::size_t width) {
    for (auto& e : *extra_) {
        // by may be negative; only entries at or after from move, and those that land at or beyond
        // width are then dropped.
        if (e.first >= from) e.first = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(e.first) + by);
    }
    drop_extra_slow(width, SIZE_MAX);
}

Grid::Grid(std::size_t cols, std::size_t rows, std::size_t max_scrollback)
    : size_(rows), cols_(cols), rows_(rows), max_scrollback_(max_scrollback) {
    // The grid starts with exactly rows lines and no scrollback, so capacity equals rows.
    ring_.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ring_.push_back(blank_line());
        ring_.back().reset(cols);
    }
    capacity_ = ring_.size();
    note_shape();
}

void Grid::reserve(std::size_t lines) {
    if (lines <= capacity_) return;
    // Capacity doubles but never beyond the most lines the grid can hold, and never below the
    // request: capacity 24, rows 24 and max_scrollback 1000 turn reserve(25) into 48 lines.
    std::size_t cap = std::max(lines, std::min(capacity_ * 2, max_scrollback_ + rows_));
    std::vector<Line> grown;
    grown.reserve(cap);
    // Lines move over in logical order, which unwraps the ring so that start_ can go back to 0;
    // the extra slots are filled with blank lines.
    for (std::size_t i = 0; i < size_; ++i) grown.push_back(std::move(at(i)));
    while (grown.size() < cap) grown.push_back(blank_line());
    ring_ = std::move(grown);
    capacity_ = cap;
    start_ = 0;
    note_shape();
}

Line& Grid::grow_screen() {
    // While scrollback has room, the ring grows by one line, so the top screen row becomes the
    // newest scrollback line.
    if (scrollback_size() < max_scrollback_) {
        reserve(size_ + 1);
        at(size_).reset(cols_);
        ++size_;
        note_shape();
        return at(size_ - 1);
    }
    // Recycle the oldest line (screen row 0 when nothing is kept) as the new bottom row.
    if (size_ != capacity_) at(size_) = std::move(at(0));
    // Advancing start_ makes the slot just past the end the bottom row and drops the oldest line
    // from the range; when size_ equals capacity_, that slot is the oldest line's own slot, so no
    // move is needed.
    start_ = start_ + 1 == capacity_ ? 0 : start_ + 1;
    Line& bottom = at(size_ - 1);
    bottom.reset(cols_);
    return bottom;
}

void Grid::drop_oldest() {
    // The slot gets a fresh blank line, which frees the old line's cells before the slot leaves
    // the range.
    at(0) = blank_line();
    start_ = start_ + 1 == capacity_ ? 0 : start_ + 1;
    --size_;
    note_shape();
}

void Grid::reverse(std::size_t first, std::size_t last) {
    while (first + 1 < last) {
        std::swap(at(first), at(last - 1));
        ++first;
        --last;
    }
}

// A left rotation, as with std::rotate, done by three reversals because at() does not give
// contiguous lines. With ABCDE, rotate(0,2,5) goes BACDE, then BAEDC, then CDEAB.
void Grid::rotate(std::size_t first, std::size_t middle, std::size_t last) {
    if (first == middle || middle == last) return;
    reverse(first, middle);
    reverse(middle, last);
    reverse(first, last);
}

void Grid::resize(std::size_t cols, std::size_t rows) {
    const bool narrower = cols < cols_;
    // Only screen rows are resized here; scrollback lines keep their width until release_width
    // trims them.
    for (std::size_t r = 0; r < rows_; ++r) line(r).resize(cols);
    cols_ = cols;
    if (narrower) release_width();
    if (rows > rows_) {
        // Taller screens get new blank rows at the bottom; lines are not pulled back out of
        // scrollback.
        reserve(size_ + (rows - rows_));
        for (; rows_ < rows; ++rows_) {
            at(size_).reset(cols);
            ++size_;
        }
    } else {
        rows_ = rows;  // the surplus top rows become the newest scrollback lines
        while (scrollback_size() > max_scrollback_) drop_oldest();
    }
    note_shape();
    // Resizing can shrink scrollback, so the view offset is clamped to stay inside it.
    display_offset = std::min(display_offset, scrollback_size());
}

// The store keeps a freed slot for the next line of its size, so lines cut to the new
// width move into a store of their own and the old one, with every block the wider
// lines needed, goes back to the heap.
void Grid::release_width() {
    for (std::size_t i = 0; i < size_; ++i) {
        Line& l = at(i);
        // A line is cut only to the wider of the new width and its written end, so no written cell
        // is lost.
        const std::size_t keep = std::max(cols_, l.written_end());
        if (l.cells.size() > keep) l.resize(keep);  // blank beyond what was written
    }
    auto store = std::make_unique<LineStore>();
    // Every slot in the ring is copied, the unused blank lines included, so no cell array is left
    // in the old store.
    for (Line& l : ring_) {
        Cells cells{CellAllocator(store.get())};
        cells.reserve(l.cells.size());
        cells.assign(l.cells.begin(), l.cells.end());
        l.cells = std::move(cells);  // the old slot goes back to the old store
    }
    // Replacing store_ destroys the old store and its blocks, which is only valid after the loop
    // above has moved every line off it.
    store_ = std::move(store);
}

void Grid::push_scrollback(Line line) {
    // With no scrollback allowed, the line is discarded.
    if (max_scrollback_ == 0) return;
    while (scrollback_size() >= max_scrollback_) drop_oldest();
    const std::size_t pos = scrollback_size();
    reserve(size_ + 1);
    at(size_) = std::move(line);
    ++size_;
    note_shape();
    // The line is appended after the screen and then rotated to pos, just above screen row 0. With
    // 3 scrollback lines and 2 rows, it goes in at index 5 and rotate(3,5,6) moves it to index 3.
    rotate(pos, size_ - 1, size_);
}

void Grid::scroll_up(std::size_t n, std::size_t top, std::size_t bottom) {
    if (!valid_region(top, bottom)) return;
    const std::size_t k = std::min(bottom - top + 1, n);
    if (k == 0) return;
    // A region that does not start at row 0 scrolls within the screen, and no line goes to
    // scrollback.
    if (top > 0) {
        delete_lines(top, k, bottom);
        return;
    }
    for (std::size_t i = 0; i < k; ++i) advance_screen();
    if (bottom + 1 < rows_) {
        // The new blank rows belong at the bottom of the region, above the rows below it.
        const std::size_t sb = scrollback_size();
        // Moves the k new rows from the bottom of the screen to the bottom of the region. With
        // rows 5, bottom 2 and k 1, rotate(sb+2, sb+4, sb+5) moves the last row to row 2 and
        // shifts rows 2 and 3 down one.
        rotate(sb + bottom + 1 - k, sb + rows_ - k, sb + rows_);
    }
}

void Grid::scroll_down(std::size_t n, std::size_t top, std::size_t bottom) {
    if (!valid_region(top, bottom)) return;
    const std::size_t k = std::min(bottom - top + 1, n);
    if (k == 0) return;
    const std::size_t sb = scrollback_size();
    // A right rotation by k inside the region, followed by blanking the top k rows. With top 0,
    // bottom 4 and k 2, rows 3 and 4 move to the top and are then blanked.
    rotate(sb + top, sb + bottom + 1 - k, sb + bottom + 1);
    for (std::size_t r = top; r < top + k; ++r) line(r).reset(cols_);
}

void Grid::insert_lines(std::size_t row, std::size_t n, std::size_t bottom) { scroll_down(n, row, bottom); }

void Grid::delete_lines(std::size_t row, std::size_t n, std::size_t bottom) {
    if (!valid_region(row, bottom)) return;
    const std::size_t k = std::min(bottom - row + 1, n);
    if (k == 0) return;
    const std::size_t sb = scrollback_size();
    // A left rotation by k brings the deleted rows to the bottom of the region, where they are
    // blanked; rows below the region do not move.
    rotate(sb + row, sb + row + k, sb + bottom + 1);
    for (std::size_t r = bottom + 1 - k; r <= bottom; ++r) line(r).reset(cols_);
}

void Grid::clear_saving_scrollback() {
    for (std::size_t r = 0; r < rows_; ++r) {
        // Each row with text is copied into scrollback before the screen is blanked; blank rows
        // are skipped, and nothing is kept when max_scrollback_ is 0.
        if (line(r).has_text()) push_scrollback(line(r));
    }
    clear_screen();
}

void Grid::clear_scrollback() {
    while (scrollback_size() > 0) drop_oldest();
    // With no scrollback left, the view goes back to the live screen.
    display_offset = 0;
}

void Grid::clear_screen() {
    for (std::size_t r = 0; r < rows_; ++r) line(r).reset(cols_);
}

void Grid::scroll_display(std::int64_t lines) {
    const std::size_t s = scrollback_size();
    // d clamps an offset left over from a scrollback that has since shrunk.
    const std::size_t d = std::min(display_offset, s);
    if (lines >= 0) {
        // Positive values move back toward older lines, up to the scrollback size: with s = 100
        // and d = 90, lines = 20 gives 100.
        display_offset = d + static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(lines), s - d));
    } else {
        // INT64_MIN cannot be negated, so its magnitude is written out as 2^63; the offset stops
        // at 0, so lines = -95 with d = 90 gives 0.
        const std::uint64_t back = lines == INT64_MIN ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(-lines);
        display_offset = d > back ? d - static_cast<std::size_t>(back) : 0;
    }
}

}  // namespace kelvane::terminal
