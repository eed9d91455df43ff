/*
 * Reads TOML text into a Config with toml++ and the field tables of fields, and writes a Config
 * back out as TOML text. Reader keeps the source split into lines and a stack of the keys being
 * read. Every failure is rendered either as a caret excerpt or, when no position is known, with a
 * dotted key path. Reader errors travel as ReadFailure exceptions up to from_toml, which also
 * turns toml++ parse errors and TomlCheckFailed into the same format. Writer appends table headers
 * and key = value lines to one string and throws WriteFailure for values TOML cannot hold. to_toml
 * fixes the order of the tables.
 */
#include "config/toml.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <variant>
#include <vector>

#include "config/fields.hpp"
#include "config/text.hpp"
#include "config/tomlpp.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

namespace {

// --- Reading ---------------------------------------------------------------------

struct ReadFailure {
    // The fully rendered message, with excerpt or key path, that from_toml returns unchanged.
    std::string message;
};

// Used for a colour that is neither a string nor a table whose r, g and b are all integers from 0
// to 255.
constexpr std::string_view color_mismatch = "data did not match any variant of untagged enum Color";

// The kind of a TOML value, worded for "invalid type" messages.
std::string describe(const ::toml::node& n) {
    // Strings are quoted with quote_text and other scalars are set in backticks, for example
    // integer `3`. Floats go through format_float, so 1.0 shows as `1.0`.
    if (auto s = n.as_string()) return "string " + quote_text(s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", format_float(f->get()));
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    if (n.is_table()) return "map";
    // Any node that is not a string, number, boolean, array or table is reported as a date-time.
    return "datetime";
}

bool is_datetime(const ::toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

// Keys of a table in the order they appear in the document.
std::vector<std::pair<std::string, const ::toml::node*>> in_document_order(const ::toml::table& table) {
    // Holds pointers into the table, and the result keeps node pointers too, so the table must
    // outlive the returned vector.
    std::vector<std::pair<const ::toml::key*, const ::toml::node*>> keys;
    for (const auto& [k, v] : table) keys.emplace_back(&k, &v);
    // Keys are sorted by their source line and column, so fields are read, and errors found, in
    // the order the user wrote them. stable_sort keeps the table's iteration order for keys whose
    // positions are equal.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    std::vector<std::pair<std::string, const ::toml::node*>> out;
    for (auto [k, v] : keys) out.emplace_back(std::string(k->str()), v);
    return out;
}

class Reader {
public:
    // Each line is a view into the text, so the text must outlive the Reader. A trailing '\r' is
    // dropped so CRLF files show clean excerpts. A text ending in '\n' gets a final empty line,
    // and an empty text gets one empty line.
    explicit Reader(std::string_view text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t nl = text.find('\n', start);
            std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                                     : nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }

    // The message with the place of `region` (when known) in front of it.
    std::string render(const ::toml::source_region& region, std::string_view message) const {
        auto line = region.begin.line;
        auto column = region.begin.column;
        // With no usable line, the message is followed by the keys on path_ joined by dots, such
        // as "font.size".
        if (line == 0 || line > lines_.size()) {
            std::string path;
            for (const auto& p : path_) path += (path.empty() ? "" : ".") + p;
            return fmt::format("{}\nin `{}`\n", message, path);
        }
        std::string_view source = lines_[line - 1];
        // Counts characters rather than bytes, because columns count characters.
        std::size_t chars = count_chars(source);
        // One caret marks a point. A region ending on the same line gets one caret per column it
        // spans: columns 8 to 13 give 5 carets, as under "big" in `size = "big"`. A region running
        // onto later lines is marked to one past the line's end.
        std::size_t carets = 1;
        if (region.end.line == line && region.end.column > column) {
            carets = region.end.column - column;
        } else if (region.end.line > line && chars + 1 > column) {
            carets = chars + 1 - column;
        }
        std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
        return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line, column, gutter,
                           line, source, gutter, std::string(column, ' '), std::string(carets, '^'), message);
    }

    // A toml++ check that failed at `line`, `column` (0 when unknown): the character there.
    std::string unexpected(std::uint32_t line, std::uint32_t column) const {
        ::toml::source_position at{line, column};
        // Walks column minus 1 characters with decode_next to find the byte offset, then quotes
        // the one UTF-8 character found there. A column past the line's end adds no character.
        std::string message = "unexpected character";
        if (line >= 1 && line <= lines_.size()) {
            std::string_view source = lines_[line - 1];
            std::size_t pos = 0;
            for (std::uint32_t c = 1; c < column && pos < source.size(); ++c) util::decode_next(source, pos);
            if (pos < source.size()) message += fmt::format(" '{}'", source.substr(pos, util::utf8_char_length(source.substr(pos))));
        }
        // The region starts and ends at the same position, so render draws a single caret.
        return render({at, at, nullptr}, message);
    }

    // Every reader error unwinds to from_toml, so no partly read Config is ever returned.
    [[noreturn]] void fail(const ::toml::node& at, std::string_view message) const {
        throw ReadFailure{render(at.source(), message)};
    }

    [[noreturn]] void invalid_type(const ::toml::node& at, std::string_view expected) const {
        fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
    }

    // If read throws, the key stays on path_. The exception already carries its rendered message,
    // and from_toml returns it without reading any further.
    void with_key(std::string key, const std::function<void()>& read) {
        path_.push_back(std::move(key));
        read();
        path_.pop_back();
    }

    // --- value kinds ---

    std::string text(const ::toml::node& n) const {
        // invalid_type never returns, so these readers need no return after it.
        if (auto s = n.as_string()) return s->get();
        invalid_type(n, "a string");
    }

    std::filesystem::path path(const ::toml::node& n) const {
        if (auto s = n.as_string()) return std::filesystem::path(s->get());
        invalid_type(n, "path string");
    }

    bool boolean(const ::toml::node& n) const {
        if (auto b = n.as_boolean()) return b->get();
        invalid_type(n, "a boolean");
    }

    float f32(const ::toml::node& n) const {
        if (auto f = n.as_floating_point()) return to_f32(f->get());
        // An integer is accepted where a float is expected, so size = 12 reads as 12.0f.
        if (auto i = n.as_integer()) return static_cast<float>(i->get());
        invalid_type(n, "f32");
    }

    std::uint32_t u32(const ::toml::node& n) const {
        if (auto i = n.as_integer()) {
            // The accepted range is 0 to 4294967295. A value such as -1 or 4294967296 gets an
            // "invalid value" message instead of "invalid type".
            if (i->get() < 0 || i->get() > std::numeric_limits<std::uint32_t>::max()) {
                fail(n, fmt::format("invalid value: integer `{}`, expected u32", i->get()));
            }
            return static_cast<std::uint32_t>(i->get());
        }
        invalid_type(n, "u32");
    }

    std::uint64_t u64(const ::toml::node& n) const {
        if (auto i = n.as_integer()) {
            // Only negative values are refused: toml++ integers are 64-bit signed, so every
            // non-negative one fits a u64.
            if (i->get() < 0) fail(n, fmt::format("invalid value: integer `{}`, expected u64", i->get()));
            return static_cast<std::uint64_t>(i->get());
        }
        invalid_type(n, "u64");
    }

    std::vector<std::string> text_list(const ::toml::node& n) {
        auto* array = n.as_array();
        if (array == nullptr) invalid_type(n, "a sequence");
        std::vector<std::string> out;
        for (std::size_t i = 0; i < array->size(); ++i) {
            // Each element's index becomes a path key, so an error without a position names, for
            // example, `key.2`.
            with_key(std::to_string(i), [&] { out.push_back(text((*array)[i])); });
        }
        return out;
    }

    // The first `count` elements of an array; later ones are ignored.
    const ::toml::array& prefix(const ::toml::node& n, std::size_t count, std::string_view expected) const {
        // Fewer than count elements is an error, while extra elements are accepted and never read.
        auto* array = n.as_array();
        if (array == nullptr) invalid_type(n, expected);
        if (array->size() < count) fail(n, fmt::format("invalid length {}, expected {}", array->size(), expected));
        return *array;
    }

    std::pair<std::uint32_t, std::uint32_t> u32_pair(const ::toml::node& n) {
        const auto& a = prefix(n, 2, "a tuple of size 2");
        std::pair<std::uint32_t, std::uint32_t> out;
        // The indices "0" and "1" go on the path so that errors without a position name the
        // element.
        with_key("0", [&] { out.first = u32(a[0]); });
        with_key("1", [&] { out.second = u32(a[1]); });
        return out;
    }

    Rgba rgba(const ::toml::node& n) {
        const auto& a = prefix(n, 4, "an array of length 4");
        Rgba out{};
        for (std::size_t i = 0; i < 4; ++i) {
            // Each channel goes through f32, so integer channels are accepted as well.
            with_key(std::to_string(i), [&] { out[i] = f32(a[i]); });
        }
        return out;
    }

    Color color(const ::toml::node& n) const {
        if (auto s = n.as_string()) return Color::hex(s->get());
        if (auto t = n.as_table()) {
            // A missing key, a non-integer or a value outside 0 to 255 leaves the byte empty.
            // Other keys in the table are ignored. {r = 255, g = 0, b = 0} gives Color::rgb(255,
            // 0, 0), while r = 256 ends in color_mismatch.
            auto byte = [&](std::string_view key) -> std::optional<std::uint8_t> {
                auto* i = t->get_as<std::int64_t>(key);
                if (i == nullptr || i->get() < 0 || i->get() > 255) return std::nullopt;
                return static_cast<std::uint8_t>(i->get());
            };
            auto r = byte("r"), g = byte("g"), b = byte("b");
            if (r && g && b) return Color::rgb(*r, *g, *b);
        }
        fail(n, color_mismatch);
    }

    // --- sections ---

    // The value of `n` into `target`, by the target's kind.
    void assign(const ::toml::node& n, std::string& target) { target = text(n); }
    // One overload per member type: read_field picks one through the member pointer's type, so
    // every type a field table can point at needs an overload here.
    void assign(const ::toml::node& n, std::optional<std::string>& target) { target = text(n); }
    void assign(const ::toml::node& n, std::optional<std::filesystem::path>& target) { target = path(n); }
    void assign(const ::toml::node& n, std::vector<std::string>& target) { target = text_list(n); }
    void assign(const ::toml::node& n, bool& target) { target = boolean(n); }
    void assign(const ::toml::node& n, float& target) { target = f32(n); }
    void assign(const ::toml::node& n, std::uint32_t& target) { target = u32(n); }
    void assign(const ::toml::node& n, std::uint64_t& target) { target = u64(n); }
    void assign(const ::toml::node& n, std::pair<std::uint32_t, std::uint32_t>& target) { target = u32_pair(n); }
    void assign(const ::toml::node& n, Rgba& target) { target = rgba(n); }

    // f.member is a variant of pointers to members. std::visit calls the assign overload that
    // matches the type of the member it points to.
    template <typename S>
    void read_field(const ::toml::node& n, const fields::Field<S>& f, S& record) {
        with_key(std::string(f.name), [&] { std::visit([&](auto member) { assign(n, record.*member); }, f.member); });
    }

    // A linear search by name. An unknown key gives nullptr, and every caller then skips that key
    // without an error.
    template <typename S>
    static const fields::Field<S>* named(const fields::Section<S>& s, std::string_view key) {
        auto found = std::ranges::find(s.fields, key, &fields::Field<S>::name);
        return found == s.fields.end() ? nullptr : &*found;
    }

    // A table (keys by name), an array (elements as the fields in order) or a
    // date-time (no keys); anything else is the wrong type.
    template <typename S>
    void section(const ::toml::node& n, const fields::Section<S>& s, S& record) {
        // A table is read by key name in document order. An array is read by position: elements
        // past the number of fields are ignored, and fields past the array's length keep their
        // default values.
        if (auto* table = n.as_table()) {
            for (const auto& [key, value] : in_document_order(*table)) {
                if (const auto* f = named(s, key)) read_field(*value, *f, record);
            }
        } else if (auto* array = n.as_array()) {
            std::size_t count = std::min(array->size(), s.fields.size());
            for (std::size_t i = 0; i < count; ++i) read_field((*array)[i], s.fields[i], record);
        } else if (!is_datetime(n)) {
            invalid_type(n, s.expected);
        }
    }

    // The fields first; the other keys are matched against the colour names once the
    // whole table has been read.
    void colors(const ::toml::node& n, ColorsConfig& c) {
        // A date-time is accepted and ignored here too, as in section.
        if (is_datetime(n)) return;
        auto* table = n.as_table();
        if (table == nullptr) invalid_type(n, fields::colors.expected);
        std::vector<std::pair<std::string, const ::toml::node*>> set_aside;
        for (const auto& [key, value] : in_document_order(*table)) {
            if (const auto* f = named(fields::colors, key)) {
                read_field(*value, *f, c);
            } else {
                set_aside.emplace_back(key, value);
            }
        }
        // Deferring these keys means errors in the fields are reported before errors in colours,
        // wherever the keys appear. Names not in color_names are skipped.
        for (const auto& [key, value] : set_aside) {
            auto name = std::find(colors::color_names.begin(), colors::color_names.end(), key);
            if (name == colors::color_names.end()) continue;
            auto index = static_cast<std::size_t>(name - colors::color_names.begin());
            with_key(key, [&] { c.overrides.entry(index) = color(*value); });
        }
    }

    void keybinds(const ::toml::node& n, KeybindConfig& k) {
        auto* table = n.as_table();
        if (table == nullptr) invalid_type(n, "a map");
        for (const auto& [key, value] : in_document_order(*table)) {
            // insert_or_assign lets a later entry for the same key replace an earlier one. Every
            // value must be a string.
            with_key(key, [&] { k.entries.insert_or_assign(key, text(*value)); });
        }
    }

    Config document(const ::toml::table& root) {
        Config config;
        for (const auto& [key, value] : in_document_order(root)) {
            const auto& v = *value;
            with_key(key, [&] {
                // The colours and keybinds tables have their own readers. Any other key is
                // compared with each plain section's name, and a key that matches none is ignored.
                if (key == fields::colors.name) {
                    colors(v, config.colors);
                } else if (key == fields::keybinds_table) {
                    keybinds(v, config.keybinds);
                } else {
                    // The comma fold calls section for each entry of plain_sections whose name
                    // equals key, and does nothing for the rest.
                    std::apply([&](const auto&... s) { ((key == s.name ? section(v, s, config.*s.member) : void()), ...); },
                               fields::plain_sections);
                }
            });
        }
        return config;
    }

private:
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of
    // characters in valid UTF-8.
    static std::size_t count_chars(std::string_view s) {
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }

    // Views into the text given to the constructor, one per line, without their line breaks.
    std::vector<std::string_view> lines_;
    // The keys from the root down to the value being read, for messages that have no position.
    std::vector<std::string> path_;
};

// --- Writing ---------------------------------------------------------------------

struct WriteFailure {
    std::string message;
};

// A bare key is a non-empty run of ASCII letters, digits, '-' and '_'. Any other key, including an
// empty one, is written quoted.
bool is_bare_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Tab is left out because TOML strings may hold it unescaped.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (is_control(c)) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

// A basic string when nothing needs escaping, else a literal string when that can
// hold the text, else an escaped basic string.
std::string string_value(std::string_view text) {
    // For example, abc gives "abc", and C:\dir gives 'C:\dir' because it has a backslash but no
    // apostrophe. it's "x" has both quote kinds, so it becomes the escaped basic string "it's
    // \"x\"".
    bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '"' || c == '\\' || is_control(c);
    });
    if (plain) return fmt::format("\"{}\"", text);
    bool literal = std::none_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\'' || is_control(c);
    });
    if (literal) return fmt::format("'{}'", text);
    return basic_string(text);
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string(key); }

// The float is widened exactly to a double, so the shortest decimal is that of the double. For
// example, 0.1f prints with more digits than 0.1.
std::string float_value(float value) { return format_float(static_cast<double>(value)); }

std::string u64_value(std::uint64_t value) {
    // TOML integers are signed 64-bit, so a value above 2^63 - 1 cannot be written. A u32 always
    // fits.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw WriteFailure{"out-of-range value for u64 type"};
    }
    return std::to_string(value);
}

class Writer {
public:
    void table(std::string_view name) {
        // A blank line goes between tables, but none goes before the first.
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n", name);
    }

    void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key_text(key), value); }

    void text(std::string_view key, std::string_view value) { line(key, string_value(value)); }

    // One line for zero or one element; otherwise one element per line.
    void array(std::string_view key, const std::vector<std::string>& values) {
        // The elements arrive already formatted, so this only lays them out, as [] or ["a"].
        if (values.size() < 2) {
            line(key, values.empty() ? "[]" : fmt::format("[{}]", values.front()));
            return;
        }
        out_ += fmt::format("{} = [\n", key_text(key));
        // Each element is followed by a comma, including the last, which TOML arrays allow.
        for (const auto& v : values) out_ += fmt::format("    {},\n", v);
        out_ += "]\n";
    }

    // `key` with `value` by the value's kind; an absent optional value writes nothing.
    void value(std::string_view key, const std::string& v) { text(key, v); }
    void value(std::string_view key, const std::optional<std::string>& v) {
        if (v) text(key, *v);
    }
    void value(std::string_view key, const std::optional<std::filesystem::path>& v) {
        if (!v) return;
        // The native path bytes are written unchanged, so they must already be valid UTF-8.
        if (!util::is_valid_utf8(v->native())) throw WriteFailure{"path contains invalid UTF-8 characters"};
        text(key, v->native());
    }
    void value(std::string_view key, const std::vector<std::string>& v) {
        std::vector<std::string> values;
        for (const auto& s : v) values.push_back(string_value(s));
        array(key, values);
    }
    void value(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
    void value(std::string_view key, float v) { line(key, float_value(v)); }
    // A u32 goes through u64_value, whose range check it always passes.
    void value(std::string_view key, std::uint32_t v) { line(key, u64_value(v)); }
    void value(std::string_view key, std::uint64_t v) { line(key, u64_value(v)); }
    void value(std::string_view key, const std::pair<std::uint32_t, std::uint32_t>& v) {
        // A pair always has two elements, so it is always written one element per line.
        array(key, {std::to_string(v.first), std::to_string(v.second)});
    }
    void value(std::string_view key, const Rgba& v) {
        std::vector<std::string> values;
        for (float f : v) values.push_back(float_value(f));
        array(key, values);
    }

    // The section's table header and its fields.
    template <typename S>
    void section(const fields::Section<S>& s, const S& record) {
        // Every field of the table is written in its order. The optional overloads skip values
        // that are absent.
        table(s.name);
        for (const auto& f : s.fields) std::visit([&](auto member) { value(f.name, record.*member); }, f.member);
    }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

// The Reader is built before parsing so every failure, including toml++'s own errors, is rendered
// against the same lines. Exceptions other than the three caught here propagate to the caller.
std::expected<Config, std::string> from_toml(std::string_view text) {
    Reader reader(text);
    try {
        ::toml::table root = ::toml::parse(text, std::string_view("config.toml"));
        return reader.document(root);
    } catch (const ::toml::parse_error& e) {
        return std::unexpected(reader.render(e.source(), e.description()));
    } catch (const TomlCheckFailed& e) {
        return std::unexpected(reader.unexpected(e.line, e.column));
    } catch (const ReadFailure& e) {
        return std::unexpected(e.message);
    }
}

// The table order is general, font, window, terminal, colors (followed by one sub-table per byte
// colour), mouse, bell, tab_bar and keybinds.
std::expected<std::string, std::string> to_toml(const Config& c) {
    Writer w;
    try {
        auto section = [&](const auto& s) { w.section(s, c.*s.member); };
        section(fields::general);
        section(fields::font);
        section(fields::window);
        section(fields::terminal);

        // Colours given as bytes follow as sub-tables of their own.
        section(fields::colors);
        std::vector<std::pair<std::string_view, Color::Rgb>> rgb_tables;
        for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
            const auto& color = c.colors.overrides.entry(i);
            if (!color) continue;
            // Hex colours are key lines and must come before any sub-table header, because a
            // header starts a new table. RGB colours are therefore collected and written after the
            // loop.
            if (const auto* hex = std::get_if<Color::Hex>(&color->value)) {
                w.text(colors::color_names[i], hex->text);
            } else {
                rgb_tables.emplace_back(colors::color_names[i], std::get<Color::Rgb>(color->value));
            }
        }
        for (const auto& [name, rgb] : rgb_tables) {
            w.table(fmt::format("{}.{}", fields::colors.name, name));
            // The channels are written as plain integers through the u32 overload, the form color
            // reads back as bytes.
            w.value("r", std::uint32_t{rgb.r});
            w.value("g", std::uint32_t{rgb.g});
            w.value("b", std::uint32_t{rgb.b});
        }

        section(fields::mouse);
        section(fields::bell);
        section(fields::tab_bar);

        w.table(fields::keybinds_table);
        // Keybinds are written in the map's iteration order, each as a quoted or bare key with a
        // string value.
        for (const auto& [combo, action] : c.keybinds.entries) w.text(combo, action);
    } catch (const WriteFailure& e) {
        return std::unexpected(e.message);
    }
    return w.take();
}

}  // namespace kelvane::config
