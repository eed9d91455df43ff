#pragma once

// The DEC VT500-series escape-sequence parser state machine (the ANSI parser diagram
// of ground, escape, CSI, DCS, OSC and SOS/PM/APC string states), with UTF-8 decoding
// in the ground state. It gives the bytes no terminal meaning: it only calls back.
//
// A performer is any type with these members (called without virtual dispatch):
//
//   void print(char32_t c);                       // one decoded character
//   void print_ascii(std::string_view run);       // optional: a run of 0x20..0x7E
//   const std::uint8_t* print_text(const std::uint8_t* s, const std::uint8_t* e);
//                                                 // optional: takes what it can of [s, e)
//                                                 // after a printable run, as runs of
//                                                 // 0x20..0x7E, CR and LF (print_ascii and
//                                                 // execute in effect), and returns where
//                                                 // it stopped
//   void execute(std::uint8_t control);           // a C0 control
//   void csi_dispatch(const Params&, std::span<const std::uint8_t> intermediates,
//                     bool ignore, std::uint8_t final);
//   void esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t final);
//   void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);
//   void hook(const Params&, std::span<const std::uint8_t> intermediates, bool ignore,
//             std::uint8_t final);
//   void put(std::uint8_t byte);
//   void unhook();
//
// Limits: 32 parameter values in all (parameters and colon sub-parameters share the
// slots), 2 intermediates (the private markers "<", "=", ">", "?" count as
// intermediates), values saturate at 65535, an omitted parameter is 0 and a sequence
// without parameters has the single parameter 0. Exceeding a count sets the ignore
// flag. An OSC is split at ";" into at most 16 parameters (text after the sixteenth
// ";" is dropped) and is dropped whole when its text exceeds 8 MiB.
//
// Bytes 0x80..0xFF are UTF-8, never C1 controls; malformed UTF-8 prints U+FFFD once
// per maximal invalid subsequence. CAN and SUB abort any sequence (an OSC is then not
// dispatched); ST is the ordinary ESC "\" sequence, which ends an OSC or DCS string
// at its ESC and then reaches esc_dispatch.

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::vtparse {

inline constexpr std::size_t max_params = 32;
inline constexpr std::size_t max_intermediates = 2;
inline constexpr std::size_t max_osc_params = 16;
inline constexpr std::size_t max_osc_bytes = 8 * 1024 * 1024;
inline constexpr std::uint16_t max_param_value = 65535;

// The parameters of one CSI or DCS: each parameter is its value followed by its
// colon-separated sub-parameters.
class Params {
public:
    class Iterator {
    public:
        using value_type = std::span<const std::uint16_t>;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const Params* params, std::size_t index) : params_(params), index_(index) {}
        value_type operator*() const { return (*params_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++index_;
            return old;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const Params* params_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return groups_; }
    bool empty() const { return groups_ == 0; }
    std::span<const std::uint16_t> operator[](std::size_t i) const {
        return {values_.data() + starts_[i], static_cast<std::size_t>(starts_[i + 1] - starts_[i])};
    }
    // First value of parameter i, or `fallback` when there is no such parameter.
    std::uint16_t value(std::size_t i, std::uint16_t fallback = 0) const {
        return i < groups_ ? values_[starts_[i]] : fallback;
    }
    // Every value in order, sub-parameters included; flat() when no parameter has
    // sub-parameters, so that values()[i] is parameter i.
    std::span<const std::uint16_t> values() const { return {values_.data(), count_}; }
    bool flat() const { return count_ == groups_; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, groups_}; }

private:
    friend class Parser;
    std::array<std::uint16_t, max_params> values_{};
    std::array<std::uint8_t, max_params + 1> starts_{};
    std::uint8_t groups_ = 0;
    std::uint8_t count_ = 0;  // values stored
};

enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
    Stay,  // table marker: no transition
};

enum class Action : std::uint8_t {
    None,
    Print,
    Execute,
    Collect,
    Param,
    EscDispatch,
    CsiDispatch,
    Put,
    OscPut,
    OscEnd,
    Utf8,
};

namespace detail {

inline constexpr std::size_t state_count = 14;

struct Transition {
    Action action = Action::None;
    State next = State::Stay;
};

struct Rule {
    State state;
    std::uint8_t lo, hi;
    Action action;
    State next;
};

using Table = std::array<std::array<Transition, 256>, state_count>;

// The diagram, state by state. Rules later in the list override earlier ones for the
// same bytes; the first block applies to every state ("anywhere").
constexpr Table build_table() {
    using A = Action;
    using S = State;
    Table t{};
    for (auto& row : t) {
        for (auto& cell : row) cell = Transition{Action::None, State::Stay};
    }
    auto rule = [&t](S s, int lo, int hi, A a, S n) {
        for (int b = lo; b <= hi; ++b) t[static_cast<std::size_t>(s)][static_cast<std::size_t>(b)] = {a, n};
    };
    // C0 controls (other than CAN, SUB, ESC) execute in the ground, escape and CSI states.
    auto c0 = [&rule](S s, A a) {
        rule(s, 0x00, 0x17, a, S::Stay);
        rule(s, 0x19, 0x19, a, S::Stay);
        rule(s, 0x1c, 0x1f, a, S::Stay);
    };
    for (std::size_t i = 0; i < state_count; ++i) {
        S s = static_cast<S>(i);
        rule(s, 0x18, 0x18, A::Execute, S::Ground);  // CAN
        rule(s, 0x1a, 0x1a, A::Execute, S::Ground);  // SUB
        rule(s, 0x1b, 0x1b, A::None, S::Escape);     // ESC
    }

    c0(S::Ground, A::Execute);
    rule(S::Ground, 0x20, 0x7e, A::Print, S::Stay);
    rule(S::Ground, 0x80, 0xff, A::Utf8, S::Stay);

    c0(S::Escape, A::Execute);
    rule(S::Escape, 0x20, 0x2f, A::Collect, S::EscapeIntermediate);
    rule(S::Escape, 0x30, 0x7e, A::EscDispatch, S::Ground);
    rule(S::Escape, 'P', 'P', A::None, S::DcsEntry);
    rule(S::Escape, 'X', 'X', A::None, S::SosPmApcString);
    rule(S::Escape, '[', '[', A::None, S::CsiEntry);
    rule(S::Escape, ']', ']', A::None, S::OscString);
    rule(S::Escape, '^', '_', A::None, S::SosPmApcString);

    c0(S::EscapeIntermediate, A::Execute);
    rule(S::EscapeIntermediate, 0x20, 0x2f, A::Collect, S::Stay);
    rule(S::EscapeIntermediate, 0x30, 0x7e, A::EscDispatch, S::Ground);

    c0(S::CsiEntry, A::Execute);
    rule(S::CsiEntry, 0x20, 0x2f, A::Collect, S::CsiIntermediate);
    rule(S::CsiEntry, 0x30, 0x3b, A::Param, S::CsiParam);  // digits, ":" and ";"
    rule(S::CsiEntry, 0x3c, 0x3f, A::Collect, S::CsiParam);  // private markers
    rule(S::CsiEntry, 0x40, 0x7e, A::CsiDispatch, S::Ground);

    c0(S::CsiParam, A::Execute);
    rule(S::CsiParam, 0x30, 0x3b, A::Param, S::Stay);
    rule(S::CsiParam, 0x3c, 0x3f, A::None, S::CsiIgnore);
    rule(S::CsiParam, 0x20, 0x2f, A::Collect, S::CsiIntermediate);
    rule(S::CsiParam, 0x40, 0x7e, A::CsiDispatch, S::Ground);

    c0(S::CsiIntermediate, A::Execute);
    rule(S::CsiIntermediate, 0x20, 0x2f, A::Collect, S::Stay);
    rule(S::CsiIntermediate, 0x30, 0x3f, A::None, S::CsiIgnore);
    rule(S::CsiIntermediate, 0x40, 0x7e, A::CsiDispatch, S::Ground);

    c0(S::CsiIgnore, A::Execute);
    rule(S::CsiIgnore, 0x40, 0x7e, A::None, S::Ground);

    rule(S::DcsEntry, 0x20, 0x2f, A::Collect, S::DcsIntermediate);
    rule(S::DcsEntry, 0x30, 0x3b, A::Param, S::DcsParam);
    rule(S::DcsEntry, 0x3c, 0x3f, A::Collect, S::DcsParam);
    rule(S::DcsEntry, 0x40, 0x7e, A::None, S::DcsPassthrough);

    rule(S::DcsParam, 0x30, 0x3b, A::Param, S::Stay);
    rule(S::DcsParam, 0x3c, 0x3f, A::None, S::DcsIgnore);
    rule(S::DcsParam, 0x20, 0x2f, A::Collect, S::DcsIntermediate);
    rule(S::DcsParam, 0x40, 0x7e, A::None, S::DcsPassthrough);

    rule(S::DcsIntermediate, 0x20, 0x2f, A::Collect, S::Stay);
    rule(S::DcsIntermediate, 0x30, 0x3f, A::None, S::DcsIgnore);
    rule(S::DcsIntermediate, 0x40, 0x7e, A::None, S::DcsPassthrough);

    c0(S::DcsPassthrough, A::Put);
    rule(S::DcsPassthrough, 0x20, 0x7e, A::Put, S::Stay);
    rule(S::DcsPassthrough, 0x80, 0xff, A::Put, S::Stay);

    rule(S::OscString, 0x07, 0x07, A::OscEnd, S::Ground);  // BEL
    rule(S::OscString, 0x1b, 0x1b, A::OscEnd, S::Escape);  // the ESC of ST
    rule(S::OscString, 0x20, 0x7e, A::OscPut, S::Stay);
    rule(S::OscString, 0x80, 0xff, A::OscPut, S::Stay);

    // Everything not named above (DEL everywhere, C0 inside DCS headers, strings and
    // SOS/PM/APC data, bytes 0x80..0xFF outside ground and string data) is ignored.
    return t;
}

inline constexpr Table table = build_table();

// The end of the run of printable ASCII (0x20..0x7E) that starts at `s`.
inline const std::uint8_t* ascii_run_end(const std::uint8_t* s, const std::uint8_t* e) {
    // A run of one, before a control or a sequence, is common enough to test first.
    if (s == e || *s - 0x20u >= 0x5fu) return s;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    while (e - s >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // Signed compare: bytes of 0x80 and above are negative, so below 0x20 too.
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return s + __builtin_ctz(static_cast<unsigned>(mask));
        s += 16;
    }
#endif
    while (s < e && *s >= 0x20 && *s < 0x7f) ++s;
    return s;
}

// The value of the n decimal digits at s, saturated at max_param_value; the four bytes
// from s may be read whatever n is.
inline std::uint16_t decimal(const std::uint8_t* s, unsigned n) {
    if (n - 1 < 4) {
        std::uint32_t x;
        std::memcpy(&x, s, sizeof x);
        // The n digits to the top, so that the bytes below are leading zeros.
        x = (x ^ 0x30303030u) << (32 - 8 * n);
        x = ((x * (10 * 256 + 1)) >> 8) & 0x00ff00ffu;
        return static_cast<std::uint16_t>((x * (100 * 65536 + 1)) >> 16);
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        value = value * 10 + (s[i] - unsigned{'0'});
        if (value > max_param_value) value = max_param_value;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace detail

class Parser {
public:
    State state() const { return state_; }

    // Bytes of the OSC being collected; for tests of the steady-state memory use.
    std::size_t osc_capacity() const { return osc_.capacity(); }

    // Feeds the bytes. The states that carry most output (ground, the ESC that opens a
    // CSI, CSI parameters) run in tight loops of their own; every other byte goes
    // through the state table.
    template <typename P>
    void advance(P& performer, std::span<const std::uint8_t> bytes);

    // The same through the state table alone, byte by byte (no fast paths); tests
    // check that advance() gives the same callbacks.
    template <typename P>
    void advance_table(P& performer, std::span<const std::uint8_t> bytes);

    template <typename P>
    void advance(P& performer, std::string_view bytes) {
        advance(performer, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

private:
    template <typename P>
    const std::uint8_t* ground(P& p, const std::uint8_t* s, const std::uint8_t* e);
    template <typename P>
    const std::uint8_t* csi_params(P& p, const std::uint8_t* s, const std::uint8_t* e);
    template <typename P>
    const std::uint8_t* csi_simple(P& p, const std::uint8_t* s, const std::uint8_t* e);
    template <typename P>
    void step(P& p, std::uint8_t b);
    template <typename P>
    void act(P& p, Action a, std::uint8_t b);
    template <typename P>
    void utf8(P& p, std::uint8_t b);
    template <typename P>
    void osc_end(P& p, bool bell);

    void clear();
    void param(std::uint8_t b);
    void collect(std::uint8_t b);
    void finish_params();
    void push_value(bool closes_group);
    void osc_start();
    void osc_put(std::uint8_t b);
    std::span<const std::uint8_t> intermediates() const { return {inter_.data(), inter_count_}; }

    State state_ = State::Ground;

    Params params_;
    std::uint32_t value_ = 0;
    bool has_params_ = false;
    std::array<std::uint8_t, max_intermediates> inter_{};
    std::uint8_t inter_count_ = 0;
    bool ignore_ = false;

    std::string osc_;
    std::array<std::uint32_t, max_osc_params> osc_ends_{};
    std::uint8_t osc_count_ = 0;  // parameters finished by ";"
    bool osc_full_ = false;       // sixteen parameters: the rest is dropped
    bool osc_overflow_ = false;   // longer than max_osc_bytes: not dispatched

    std::uint8_t utf8_need_ = 0;
    std::uint8_t utf8_lo_ = 0x80;
    std::uint8_t utf8_hi_ = 0xbf;
    char32_t utf8_cp_ = 0;
};

inline void Parser::clear() {
    params_.groups_ = 0;
    params_.count_ = 0;
    value_ = 0;
    has_params_ = false;
    inter_count_ = 0;
    ignore_ = false;
}

inline void Parser::finish_params() {
    if (!has_params_) {
        params_.values_[0] = 0;
        params_.count_ = 1;
        params_.starts_[0] = 0;
        params_.starts_[1] = 1;
        params_.groups_ = 1;
        return;
    }
    push_value(true);
}

inline void Parser::param(std::uint8_t b) {
    has_params_ = true;
    if (b == ';') {
        push_value(true);
    } else if (b == ':') {
        push_value(false);
    } else {
        value_ = value_ * 10 + (b - '0');
        if (value_ > max_param_value) value_ = max_param_value;
    }
}

inline void Parser::push_value(bool closes_group) {
    if (params_.count_ == max_params) {
        ignore_ = true;
    } else {
        params_.values_[params_.count_++] = static_cast<std::uint16_t>(value_);
    }
    value_ = 0;
    if (closes_group && params_.count_ > params_.starts_[params_.groups_]) {
        params_.starts_[++params_.groups_] = params_.count_;
    }
}

template <typename P>
void Parser::advance(P& p, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    const std::uint8_t* const e = s + bytes.size();
    while (s < e) {
        switch (state_) {
            case State::Ground: s = ground(p, s, e); break;
            case State::Escape:
                if (*s == '[') {
                    ++s;
                    state_ = State::CsiEntry;
                    clear();
                } else {
                    step(p, *s++);
                }
                break;
            case State::CsiEntry:
            case State::CsiParam: s = csi_params(p, s, e); break;
            default: step(p, *s++); break;
        }
    }
}

template <typename P>
void Parser::advance_table(P& p, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        if (state_ == State::Ground && (b >= 0x80 || utf8_need_ != 0)) {
            if (b >= 0x80) {
                utf8(p, b);
                continue;
            }
            utf8_need_ = 0;
            p.print(U'\uFFFD');
        }
        step(p, b);
    }
}

// The ground state up to the first byte that leaves it: printable runs in one call, C0
// controls straight to execute (in ground they never change the state, CAN and SUB
// included), DEL ignored.
template <typename P>
const std::uint8_t* Parser::ground(P& p, const std::uint8_t* s, const std::uint8_t* e) {
    while (s < e) {
        const std::uint8_t b = *s;
        if (b - 0x20u < 0x5fu && utf8_need_ == 0) {
            const std::uint8_t* run = s;
            s = detail::ascii_run_end(s + 1, e);
            if constexpr (requires { p.print_ascii(std::string_view{}); }) {
                p.print_ascii(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run)));
            } else {
                for (; run < s; ++run) p.print(static_cast<char32_t>(*run));
            }
            // Text that goes on past a line end goes to the performer's own loop.
            if constexpr (requires { p.print_text(s, e); }) {
                if (s < e && *s - 0x0au < 4u) s = p.print_text(s, e);  // LF, VT, FF or CR
            }
            continue;
        }
        ++s;
        if (b >= 0x80) {
            utf8(p, b);
            continue;
        }
        if (utf8_need_ != 0) {  // a sequence cut short by an ASCII byte
            utf8_need_ = 0;
            p.print(U'\uFFFD');
        }
        if (b == 0x1b) {
            clear();
            if (s < e && *s == '[') {  // most sequences are CSI
                if (const std::uint8_t* done = csi_simple(p, s + 1, e)) {
                    s = done;
                    continue;
                }
                state_ = State::CsiEntry;
                s = csi_params(p, s + 1, e);
                if (state_ == State::Ground) continue;
                break;
            }
            state_ = State::Escape;
            break;
        }
        if (b < 0x20) {
            p.execute(b);
        } else if (b < 0x7f) {
            p.print(static_cast<char32_t>(b));
        }
    }
    return s;
}

// CSI entry and parameters: digits, ";" and ":" are collected here and the final byte
// dispatched; any other byte (intermediates, private markers, controls) goes through
// the table.
template <typename P>
const std::uint8_t* Parser::csi_params(P& p, const std::uint8_t* s, const std::uint8_t* e) {
    // The parameter being read, the counts and whether any parameter byte came live in
    // registers until the sequence leaves this loop; push_value() in short.
    std::uint32_t value = value_;
    bool has_params = has_params_;
    unsigned count = params_.count_;
    unsigned groups = params_.groups_;
    bool ignore = ignore_;
    const auto push = [&](bool closes_group) {
        if (count == max_params) {
            ignore = true;
        } else {
            params_.values_[count++] = static_cast<std::uint16_t>(value);
        }
        value = 0;
        if (closes_group && count > params_.starts_[groups]) params_.starts_[++groups] = static_cast<std::uint8_t>(count);
    };
    const auto store = [&] {
        if (has_params) state_ = State::CsiParam;
        has_params_ = has_params;
        value_ = value;
        params_.count_ = static_cast<std::uint8_t>(count);
        params_.groups_ = static_cast<std::uint8_t>(groups);
        ignore_ = ignore;
    };
    while (s < e) {
        const std::uint8_t b = *s++;
        const unsigned digit = b - unsigned{'0'};
        if (digit < 10) {
            // Up to two more digits without a branch on how many there are: most
            // parameters have one to three.
            std::uint32_t v = value * 10 + digit;
            if (e - s >= 2) {
                const unsigned d1 = s[0] - unsigned{'0'};
                const unsigned d2 = s[1] - unsigned{'0'};
                const bool two = d1 < 10;
                const bool three = two & (d2 < 10);
                const std::uint32_t v2 = v * 10 + d1;
                const std::uint32_t v3 = v2 * 10 + d2;
                v = three ? v3 : two ? v2 : v;
                s += unsigned{two} + unsigned{three};
            }
            value = v > max_param_value ? max_param_value : v;
            has_params = true;
            continue;
        }
        if (b == ';' || b == ':') {
            push(b == ';');
            has_params = true;
        } else if (b >= 0x40 && b <= 0x7e) {
            if (has_params) {
                push(true);
            } else {
                params_.values_[0] = 0;
                params_.starts_[0] = 0;
                params_.starts_[1] = 1;
                count = groups = 1;
            }
            store();
            state_ = State::Ground;
            p.csi_dispatch(params_, intermediates(), ignore, b);
            return s;
        } else {
            store();
            step(p, b);
            return s;
        }
    }
    store();
    return s;
}

// The most common CSI, whole in [s, e): decimal parameters separated by ";" (each its
// own group, at most max_params) and a final byte, dispatched as csi_params would;
// nullptr for anything else, which then goes the general way from the same byte.
template <typename P>
const std::uint8_t* Parser::csi_simple(P& p, const std::uint8_t* s, const std::uint8_t* e) {
    std::uint16_t* const values = params_.values_.data();
    std::uint8_t* const starts = params_.starts_.data();
    unsigned count = 0;
    // Parameters values[0, count) go out with the final byte `b`; none is the single 0.
    const auto dispatch = [&](std::uint8_t b) {
        if (count == 0) {
            values[0] = 0;
            starts[1] = 1;
            count = 1;
        }
        starts[0] = 0;
        params_.count_ = params_.groups_ = static_cast<std::uint8_t>(count);
        state_ = State::Ground;
        p.csi_dispatch(params_, {}, false, b);
    };
#if defined(__SSE2__)
    // A sequence within 32 bytes, the common case: its ";" and final byte found in two
    // loads, and each parameter's value read from its digits apart from the others.
    if (e - s >= 40) {
        const auto masks = [](const __m128i v, unsigned& digits, unsigned& semicolons) {
            const __m128i digit =
                _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
            digits = static_cast<unsigned>(_mm_movemask_epi8(digit));
            semicolons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
        };
        unsigned digits = 0, semicolons = 0, digits_hi = 0, semicolons_hi = 0;
        masks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), digits, semicolons);
        masks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), digits_hi, semicolons_hi);
        digits |= digits_hi << 16;
        semicolons |= semicolons_hi << 16;
        const unsigned other = ~(digits | semicolons);
        if (other != 0) {
            const auto end = static_cast<unsigned>(__builtin_ctz(other));
            const std::uint8_t b = s[end];
            if (b < 0x40 || b > 0x7e) return nullptr;
            // At most 31 bytes before the final: max_params parameters at most.
            unsigned ends = end == 0 ? 0 : (semicolons & ((1u << end) - 1)) | (1u << end);
            unsigned start = 0;
            while (ends != 0) {
                const auto stop = static_cast<unsigned>(__builtin_ctz(ends));
                ends &= ends - 1;
                values[count++] = detail::decimal(s + start, stop - start);
                starts[count] = static_cast<std::uint8_t>(count);
                start = stop + 1;
            }
            dispatch(b);
            return s + end + 1;
        }
    }
#endif
    std::uint32_t value = 0;
    bool any = false;  // a parameter byte came
    while (s < e) {
        const std::uint8_t b = *s++;
        const unsigned digit = b - unsigned{'0'};
        if (digit < 10) {
            value = value * 10 + digit;
            if (value > max_param_value) value = max_param_value;
            any = true;
        } else if (b == ';') {
            if (count == max_params) return nullptr;
            values[count++] = static_cast<std::uint16_t>(value);
            starts[count] = static_cast<std::uint8_t>(count);
            value = 0;
            any = true;
        } else if (b >= 0x40 && b <= 0x7e) {
            if (any) {
                if (count == max_params) return nullptr;
                values[count++] = static_cast<std::uint16_t>(value);
                starts[count] = static_cast<std::uint8_t>(count);
            }
            dispatch(b);
            return s;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

template <typename P>
void Parser::step(P& p, std::uint8_t b) {
    const detail::Transition t = detail::table[static_cast<std::size_t>(state_)][b];
    if (t.next == State::Stay) {
        act(p, t.action, b);
        return;
    }
    if (state_ == State::DcsPassthrough) p.unhook();
    act(p, t.action, b);
    state_ = t.next;
    switch (state_) {
        case State::Escape:
        case State::CsiEntry:
        case State::DcsEntry: clear(); break;
        case State::OscString: osc_start(); break;
        case State::DcsPassthrough:
            finish_params();
            p.hook(params_, intermediates(), ignore_, b);
            break;
        default: break;
    }
}

template <typename P>
void Parser::act(P& p, Action a, std::uint8_t b) {
    switch (a) {
        case Action::None: break;
        case Action::Print: p.print(static_cast<char32_t>(b)); break;
        case Action::Execute: p.execute(b); break;
        case Action::Collect: collect(b); break;
        case Action::Param: param(b); break;
        case Action::EscDispatch: p.esc_dispatch(intermediates(), ignore_, b); break;
        case Action::CsiDispatch:
            finish_params();
            p.csi_dispatch(params_, intermediates(), ignore_, b);
            break;
        case Action::Put: p.put(b); break;
        case Action::OscPut: osc_put(b); break;
        case Action::OscEnd: osc_end(p, b == 0x07); break;
        case Action::Utf8: utf8(p, b); break;
    }
}

template <typename P>
void Parser::utf8(P& p, std::uint8_t b) {
    if (utf8_need_ != 0) {
        if (b >= utf8_lo_ && b <= utf8_hi_) {
            utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3f);
            utf8_lo_ = 0x80;
            utf8_hi_ = 0xbf;
            if (--utf8_need_ == 0) p.print(utf8_cp_);
            return;
        }
        // The sequence so far is invalid; the byte starts afresh.
        utf8_need_ = 0;
        p.print(U'\uFFFD');
    }
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        utf8_need_ = 1;
        utf8_cp_ = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        utf8_need_ = 2;
        utf8_cp_ = b & 0x0f;
        if (b == 0xe0) utf8_lo_ = 0xa0;  // overlong
        if (b == 0xed) utf8_hi_ = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        utf8_need_ = 3;
        utf8_cp_ = b & 0x07;
        if (b == 0xf0) utf8_lo_ = 0x90;  // overlong
        if (b == 0xf4) utf8_hi_ = 0x8f;  // above U+10FFFF
    } else {
        p.print(U'\uFFFD');  // continuation without a lead, C0, C1, F5..FF
    }
}

template <typename P>
void Parser::osc_end(P& p, bool bell) {
    if (!osc_overflow_) {
        std::array<std::string_view, max_osc_params> views;
        std::size_t n = 0;
        std::uint32_t start = 0;
        for (; n < osc_count_; ++n) {
            views[n] = std::string_view(osc_).substr(start, osc_ends_[n] - start);
            start = osc_ends_[n];
        }
        if (!osc_full_) views[n++] = std::string_view(osc_).substr(start);
        p.osc_dispatch(std::span<const std::string_view>(views.data(), n), bell);
    }
    // A huge OSC does not keep its buffer for the life of the parser.
    if (osc_.capacity() > 64 * 1024) std::string().swap(osc_);
}

}  // namespace kelvane::vtparse
