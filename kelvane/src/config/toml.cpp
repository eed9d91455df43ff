#include "config/toml.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

#include "config/text.hpp"
#include "config/tomlpp.hpp"
#include "platform/util/utf8.hpp"

namespace kelvane::config {

namespace {

// --- Reading ---------------------------------------------------------------------

struct ReadFailure {
    std::string message;
};

constexpr std::string_view color_mismatch = "data did not match any variant of untagged enum Color";

// The kind of a TOML value, worded for "invalid type" messages.
std::string describe(const ::toml::node& n) {
    if (auto s = n.as_string()) return "string " + quote_text(s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", format_float(f->get()));
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    if (n.is_table()) return "map";
    return "datetime";
}

bool is_datetime(const ::toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

// Keys of a table in the order they appear in the document.
std::vector<std::pair<std::string, const ::toml::node*>> in_document_order(const ::toml::table& table) {
    std::vector<std::pair<const ::toml::key*, const ::toml::node*>> keys;
    for (const auto& [k, v] : table) keys.emplace_back(&k, &v);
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
        if (line == 0 || line > lines_.size()) {
            std::string path;
            for (const auto& p : path_) path += (path.empty() ? "" : ".") + p;
            return fmt::format("{}\nin `{}`\n", message, path);
        }
        std::string_view source = lines_[line - 1];
        std::size_t chars = count_chars(source);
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
        std::string message = "unexpected character";
        if (line >= 1 && line <= lines_.size()) {
            std::string_view source = lines_[line - 1];
            std::size_t pos = 0;
            for (std::uint32_t c = 1; c < column && pos < source.size(); ++c) util::decode_next(source, pos);
            if (pos < source.size()) message += fmt::format(" '{}'", source.substr(pos, util::utf8_char_length(source.substr(pos))));
        }
        return render({at, at, nullptr}, message);
    }

    [[noreturn]] void fail(const ::toml::node& at, std::string_view message) const {
        throw ReadFailure{render(at.source(), message)};
    }

    [[noreturn]] void invalid_type(const ::toml::node& at, std::string_view expected) const {
        fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
    }

    void with_key(std::string key, const std::function<void()>& read) {
        path_.push_back(std::move(key));
        read();
        path_.pop_back();
    }

    // --- value kinds ---

    std::string text(const ::toml::node& n) const {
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
        if (auto i = n.as_integer()) return static_cast<float>(i->get());
        invalid_type(n, "f32");
    }

    std::uint32_t u32(const ::toml::node& n) const {
        if (auto i = n.as_integer()) {
            if (i->get() < 0 || i->get() > std::numeric_limits<std::uint32_t>::max()) {
                fail(n, fmt::format("invalid value: integer `{}`, expected u32", i->get()));
            }
            return static_cast<std::uint32_t>(i->get());
        }
        invalid_type(n, "u32");
    }

    std::uint64_t u64(const ::toml::node& n) const {
        if (auto i = n.as_integer()) {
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
            with_key(std::to_string(i), [&] { out.push_back(text((*array)[i])); });
        }
        return out;
    }

    // The first `count` elements of an array; later ones are ignored.
    const ::toml::array& prefix(const ::toml::node& n, std::size_t count, std::string_view expected) const {
        auto* array = n.as_array();
        if (array == nullptr) invalid_type(n, expected);
        if (array->size() < count) fail(n, fmt::format("invalid length {}, expected {}", array->size(), expected));
        return *array;
    }

    std::pair<std::uint32_t, std::uint32_t> u32_pair(const ::toml::node& n) {
        const auto& a = prefix(n, 2, "a tuple of size 2");
        std::pair<std::uint32_t, std::uint32_t> out;
        with_key("0", [&] { out.first = u32(a[0]); });
        with_key("1", [&] { out.second = u32(a[1]); });
        return out;
    }

    Rgba rgba(const ::toml::node& n) {
        const auto& a = prefix(n, 4, "an array of length 4");
        Rgba out{};
        for (std::size_t i = 0; i < 4; ++i) {
            with_key(std::to_string(i), [&] { out[i] = f32(a[i]); });
        }
        return out;
    }

    Color color(const ::toml::node& n) const {
        if (auto s = n.as_string()) return Color::hex(s->get());
        if (auto t = n.as_table()) {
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

    struct Field {
        std::string_view name;
        std::function<void(const ::toml::node&)> read;
    };

    // A table (keys by name), an array (elements as the fields in order) or a
    // date-time (no keys); anything else is the wrong type.
    void section(const ::toml::node& n, std::string_view expected, std::initializer_list<Field> fields) {
        if (auto* table = n.as_table()) {
            for (const auto& [key, value] : in_document_order(*table)) {
                auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
                if (field != fields.end()) with_key(key, [&] { field->read(*value); });
            }
        } else if (auto* array = n.as_array()) {
            std::size_t count = std::min(array->size(), fields.size());
            for (std::size_t i = 0; i < count; ++i) {
                const Field& field = fields.begin()[i];
                with_key(std::string(field.name), [&] { field.read((*array)[i]); });
            }
        } else if (!is_datetime(n)) {
            invalid_type(n, expected);
        }
    }

    void general(const ::toml::node& n, GeneralConfig& g) {
        section(n, "struct GeneralConfig",
                {
                    {"shell", [&](const auto& v) { g.shell = text(v); }},
                    {"shell_args", [&](const auto& v) { g.shell_args = text_list(v); }},
                    {"working_directory", [&](const auto& v) { g.working_directory = path(v); }},
                    {"vsync", [&](const auto& v) { g.vsync = boolean(v); }},
                    {"log_level", [&](const auto& v) { g.log_level = text(v); }},
                });
    }

    void font(const ::toml::node& n, FontConfig& f) {
        section(n, "struct FontConfig",
                {
                    {"family", [&](const auto& v) { f.family = text(v); }},
                    {"size", [&](const auto& v) { f.size = f32(v); }},
                    {"bold_family", [&](const auto& v) { f.bold_family = text(v); }},
                    {"italic_family", [&](const auto& v) { f.italic_family = text(v); }},
                    {"bold_is_bright", [&](const auto& v) { f.bold_is_bright = boolean(v); }},
                    {"ligatures", [&](const auto& v) { f.ligatures = boolean(v); }},
                    {"letter_spacing", [&](const auto& v) { f.letter_spacing = f32(v); }},
                    {"line_spacing", [&](const auto& v) { f.line_spacing = f32(v); }},
                });
    }

    void window(const ::toml::node& n, WindowConfig& w) {
        section(n, "struct WindowConfig",
                {
                    {"title", [&](const auto& v) { w.title = text(v); }},
                    {"class", [&](const auto& v) { w.class_ = text(v); }},
                    {"padding", [&](const auto& v) { w.padding = u32_pair(v); }},
                    {"columns", [&](const auto& v) { w.columns = u32(v); }},
                    {"rows", [&](const auto& v) { w.rows = u32(v); }},
                    {"opacity", [&](const auto& v) { w.opacity = f32(v); }},
                    {"fullscreen", [&](const auto& v) { w.fullscreen = boolean(v); }},
                });
    }

    void terminal(const ::toml::node& n, TerminalConfig& t) {
        section(n, "struct TerminalConfig",
                {
                    {"scrollback_lines", [&](const auto& v) { t.scrollback_lines = u64(v); }},
                    {"scroll_lines", [&](const auto& v) { t.scroll_lines = u64(v); }},
                    {"bracketed_paste", [&](const auto& v) { t.bracketed_paste = boolean(v); }},
                    {"clipboard_write", [&](const auto& v) { t.clipboard_write = boolean(v); }},
                    {"clipboard_read", [&](const auto& v) { t.clipboard_read = boolean(v); }},
                    {"close_on_exit", [&](const auto& v) { t.close_on_exit = boolean(v); }},
                    {"hold_on_exit", [&](const auto& v) { t.hold_on_exit = boolean(v); }},
                    {"term", [&](const auto& v) { t.term = text(v); }},
                });
    }

    // `preset` first; the other keys are matched against the colour names once the
    // whole table has been read.
    void colors(const ::toml::node& n, ColorsConfig& c) {
        if (is_datetime(n)) return;
        auto* table = n.as_table();
        if (table == nullptr) invalid_type(n, "struct ColorsConfig");
        std::vector<std::pair<std::string, const ::toml::node*>> set_aside;
        for (const auto& [key, value] : in_document_order(*table)) {
            if (key == "preset") {
                with_key(key, [&] { c.preset = text(*value); });
            } else {
                set_aside.emplace_back(key, value);
            }
        }
        for (const auto& [key, value] : set_aside) {
            auto name = std::find(colors::color_names.begin(), colors::color_names.end(), key);
            if (name == colors::color_names.end()) continue;
            auto index = static_cast<std::size_t>(name - colors::color_names.begin());
            with_key(key, [&] { c.overrides.entry(index) = color(*value); });
        }
    }

    void mouse(const ::toml::node& n, MouseConfig& m) {
        section(n, "struct MouseConfig",
                {
                    {"copy_on_select", [&](const auto& v) { m.copy_on_select = boolean(v); }},
                    {"middle_click_paste", [&](const auto& v) { m.middle_click_paste = boolean(v); }},
                    {"right_click", [&](const auto& v) { m.right_click = text(v); }},
                    {"word_chars", [&](const auto& v) { m.word_chars = text(v); }},
                    {"url_detection", [&](const auto& v) { m.url_detection = boolean(v); }},
                    {"url_modifier", [&](const auto& v) { m.url_modifier = text(v); }},
                });
    }

    void bell(const ::toml::node& n, BellConfig& b) {
        section(n, "struct BellConfig",
                {
                    {"visual", [&](const auto& v) { b.visual = boolean(v); }},
                    {"visual_duration_ms", [&](const auto& v) { b.visual_duration_ms = u32(v); }},
                    {"audio", [&](const auto& v) { b.audio = boolean(v); }},
                    {"audio_command", [&](const auto& v) { b.audio_command = text(v); }},
                });
    }

    void tab_bar(const ::toml::node& n, TabBarConfig& t) {
        section(n, "struct TabBarConfig",
                {
                    {"height", [&](const auto& v) { t.height = u32(v); }},
                    {"position", [&](const auto& v) { t.position = text(v); }},
                    {"show_single_tab", [&](const auto& v) { t.show_single_tab = boolean(v); }},
                    {"max_tab_width", [&](const auto& v) { t.max_tab_width = f32(v); }},
                    {"tab_padding", [&](const auto& v) { t.tab_padding = f32(v); }},
                    {"shorten_paths", [&](const auto& v) { t.shorten_paths = boolean(v); }},
                    {"background", [&](const auto& v) { t.background = rgba(v); }},
                    {"active_bg", [&](const auto& v) { t.active_bg = rgba(v); }},
                    {"inactive_bg", [&](const auto& v) { t.inactive_bg = rgba(v); }},
                    {"active_fg", [&](const auto& v) { t.active_fg = rgba(v); }},
                    {"inactive_fg", [&](const auto& v) { t.inactive_fg = rgba(v); }},
                });
    }

    void keybinds(const ::toml::node& n, KeybindConfig& k) {
        auto* table = n.as_table();
        if (table == nullptr) invalid_type(n, "a map");
        for (const auto& [key, value] : in_document_order(*table)) {
            with_key(key, [&] { k.entries.insert_or_assign(key, text(*value)); });
        }
    }

    Config document(const ::toml::table& root) {
        Config config;
        for (const auto& [key, value] : in_document_order(root)) {
            const auto& v = *value;
            with_key(key, [&] {
                if (key == "general") general(v, config.general);
                else if (key == "font") font(v, config.font);
                else if (key == "window") window(v, config.window);
                else if (key == "terminal") terminal(v, config.terminal);
                else if (key == "colors") colors(v, config.colors);
                else if (key == "mouse") mouse(v, config.mouse);
                else if (key == "bell") bell(v, config.bell);
                else if (key == "tab_bar") tab_bar(v, config.tab_bar);
                else if (key == "keybinds") keybinds(v, config.keybinds);
            });
        }
        return config;
    }

private:
    static std::size_t count_chars(std::string_view s) {
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }

    std::vector<std::string_view> lines_;
    std::vector<std::string> path_;
};

// --- Writing ---------------------------------------------------------------------

struct WriteFailure {
    std::string message;
};

bool is_bare_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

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

std::string float_value(float value) { return format_float(static_cast<double>(value)); }

std::string u64_value(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw WriteFailure{"out-of-range value for u64 type"};
    }
    return std::to_string(value);
}

class Writer {
public:
    void table(std::string_view name) {
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n", name);
    }

    void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key_text(key), value); }

    void text(std::string_view key, std::string_view value) { line(key, string_value(value)); }
    void opt_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
    }
    void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
    void f32(std::string_view key, float value) { line(key, float_value(value)); }
    void number(std::string_view key, std::uint64_t value) { line(key, u64_value(value)); }

    // One line for zero or one element; otherwise one element per line.
    void array(std::string_view key, const std::vector<std::string>& values) {
        if (values.size() < 2) {
            line(key, values.empty() ? "[]" : fmt::format("[{}]", values.front()));
            return;
        }
        out_ += fmt::format("{} = [\n", key_text(key));
        for (const auto& v : values) out_ += fmt::format("    {},\n", v);
        out_ += "]\n";
    }

    void rgba(std::string_view key, const Rgba& value) {
        std::vector<std::string> values;
        for (float f : value) values.push_back(float_value(f));
        array(key, values);
    }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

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

std::expected<std::string, std::string> to_toml(const Config& c) {
    Writer w;
    try {
        w.table("general");
        w.text("shell", c.general.shell);
        std::vector<std::string> args;
        for (const auto& a : c.general.shell_args) args.push_back(string_value(a));
        w.array("shell_args", args);
        if (const auto& dir = c.general.working_directory) {
            if (!util::is_valid_utf8(dir->native())) throw WriteFailure{"path contains invalid UTF-8 characters"};
            w.text("working_directory", dir->native());
        }
        w.boolean("vsync", c.general.vsync);
        w.text("log_level", c.general.log_level);

        w.table("font");
        w.text("family", c.font.family);
        w.f32("size", c.font.size);
        w.opt_text("bold_family", c.font.bold_family);
        w.opt_text("italic_family", c.font.italic_family);
        w.boolean("bold_is_bright", c.font.bold_is_bright);
        w.boolean("ligatures", c.font.ligatures);
        w.f32("letter_spacing", c.font.letter_spacing);
        w.f32("line_spacing", c.font.line_spacing);

        w.table("window");
        w.text("title", c.window.title);
        w.text("class", c.window.class_);
        w.array("padding", {std::to_string(c.window.padding.first), std::to_string(c.window.padding.second)});
        w.number("columns", c.window.columns);
        w.number("rows", c.window.rows);
        w.f32("opacity", c.window.opacity);
        w.boolean("fullscreen", c.window.fullscreen);

        w.table("terminal");
        w.number("scrollback_lines", c.terminal.scrollback_lines);
        w.number("scroll_lines", c.terminal.scroll_lines);
        w.boolean("bracketed_paste", c.terminal.bracketed_paste);
        w.boolean("clipboard_write", c.terminal.clipboard_write);
        w.boolean("clipboard_read", c.terminal.clipboard_read);
        w.boolean("close_on_exit", c.terminal.close_on_exit);
        w.boolean("hold_on_exit", c.terminal.hold_on_exit);
        w.text("term", c.terminal.term);

        // Colours given as bytes follow as sub-tables of their own.
        w.table("colors");
        w.opt_text("preset", c.colors.preset);
        std::vector<std::pair<std::string_view, Color::Rgb>> rgb_tables;
        for (std::size_t i = 0; i < colors::color_names.size(); ++i) {
            const auto& color = c.colors.overrides.entry(i);
            if (!color) continue;
            if (const auto* hex = std::get_if<Color::Hex>(&color->value)) {
                w.text(colors::color_names[i], hex->text);
            } else {
                rgb_tables.emplace_back(colors::color_names[i], std::get<Color::Rgb>(color->value));
            }
        }
        for (const auto& [name, rgb] : rgb_tables) {
            w.table(fmt::format("colors.{}", name));
            w.number("r", rgb.r);
            w.number("g", rgb.g);
            w.number("b", rgb.b);
        }

        w.table("mouse");
        w.boolean("copy_on_select", c.mouse.copy_on_select);
        w.boolean("middle_click_paste", c.mouse.middle_click_paste);
        w.text("right_click", c.mouse.right_click);
        w.text("word_chars", c.mouse.word_chars);
        w.boolean("url_detection", c.mouse.url_detection);
        w.opt_text("url_modifier", c.mouse.url_modifier);

        w.table("bell");
        w.boolean("visual", c.bell.visual);
        w.number("visual_duration_ms", c.bell.visual_duration_ms);
        w.boolean("audio", c.bell.audio);
        w.opt_text("audio_command", c.bell.audio_command);

        w.table("tab_bar");
        w.number("height", c.tab_bar.height);
        w.text("position", c.tab_bar.position);
        w.boolean("show_single_tab", c.tab_bar.show_single_tab);
        w.f32("max_tab_width", c.tab_bar.max_tab_width);
        w.f32("tab_padding", c.tab_bar.tab_padding);
        w.boolean("shorten_paths", c.tab_bar.shorten_paths);
        w.rgba("background", c.tab_bar.background);
        w.rgba("active_bg", c.tab_bar.active_bg);
        w.rgba("inactive_bg", c.tab_bar.inactive_bg);
        w.rgba("active_fg", c.tab_bar.active_fg);
        w.rgba("inactive_fg", c.tab_bar.inactive_fg);

        w.table("keybinds");
        for (const auto& [combo, action] : c.keybinds.entries) w.text(combo, action);
    } catch (const WriteFailure& e) {
        return std::unexpected(e.message);
    }
    return w.take();
}

}  // namespace kelvane::config
