#include "tools/vtreplay/replay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/util/utf8.hpp"

namespace kelvane::vtreplay {
namespace {

using nlohmann::ordered_json;
using terminal::Cell;
using terminal::CellColor;
using terminal::Line;

// A row's characters, U+0000 as space, trailing spaces removed.
std::string line_text(const Line& line) {
    std::string out;
    for (const Cell& cell : line.cells) util::append_utf8(out, cell.c == 0 ? U' ' : cell.c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

ordered_json color(const CellColor& c) {
    switch (c.kind) {
        case CellColor::Kind::Default: return "default";
        case CellColor::Kind::Indexed: return c.index();
        case CellColor::Kind::Rgb: return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
    }
    return "default";
}

ordered_json attrs(const terminal::CellAttrs& a) {
    ordered_json out = ordered_json::array();
    if (a.bold) out.push_back("bold");
    if (a.dim) out.push_back("dim");
    if (a.italic) out.push_back("italic");
    if (a.underline != 0) out.push_back(fmt::format("underline:{}", a.underline));
    if (a.blink) out.push_back("blink");
    if (a.inverse) out.push_back("inverse");
    if (a.hidden) out.push_back("hidden");
    if (a.strikethrough) out.push_back("strikethrough");
    if (a.hyperlink != 0) out.push_back(fmt::format("hyperlink:{}", a.hyperlink));
    return out;
}

std::string_view kind_name(terminal::ClipboardEvent::Kind kind) {
    switch (kind) {
        case terminal::ClipboardEvent::Kind::Set: return "Set";
        case terminal::ClipboardEvent::Kind::Query: return "Query";
        case terminal::ClipboardEvent::Kind::Clear: return "Clear";
    }
    return "Set";
}

}  // namespace

ordered_json state(const terminal::Terminal& term, bool cells) {
    const terminal::Grid& grid = term.grid;
    ordered_json out;
    out["cols"] = term.cols;
    out["rows"] = term.rows;
    out["cursor"] = {{"row", term.cursor_row}, {"col", term.cursor_col}, {"visible", term.modes.cursor_visible}};
    out["title"] = term.title;
    out["alt_screen"] = term.modes.alt_screen;
    ordered_json screen = ordered_json::array();
    ordered_json wrapped = ordered_json::array();
    for (std::size_t r = 0; r < grid.rows(); ++r) {
        screen.push_back(line_text(grid.line(r)));
        wrapped.push_back(grid.line(r).wrapped);
    }
    out["screen"] = std::move(screen);
    out["wrapped"] = std::move(wrapped);
    ordered_json scrollback = ordered_json::array();
    for (std::size_t i = 0; i < grid.scrollback_size(); ++i) scrollback.push_back(line_text(grid.scrollback_line(i)));
    out["scrollback"] = std::move(scrollback);
    std::string replies;
    for (const auto& r : term.responses) replies += r;
    out["replies"] = replies;
    const auto& m = term.modes;
    out["modes"] = {
        {"cursor_keys", m.cursor_keys},       {"keypad", m.keypad},
        {"autowrap", m.autowrap},             {"origin", m.origin},
        {"cursor_visible", m.cursor_visible}, {"reverse_video", m.reverse_video},
        {"backarrow", m.backarrow},           {"insert", m.insert},
        {"newline", m.newline},               {"bracketed_paste", m.bracketed_paste},
        {"focus_events", m.focus_events},     {"alt_screen", m.alt_screen},
        {"mouse_encoding", m.mouse_encoding}, {"mouse_mode", m.mouse_mode},
    };
    ordered_json events = ordered_json::array();
    for (const auto& e : term.clipboard_events) {
        ordered_json ev = {{"kind", kind_name(e.kind)}, {"selection", terminal::to_string(e.selection)}};
        if (e.kind == terminal::ClipboardEvent::Kind::Set) {
            ev["data"] = std::string(e.data.begin(), e.data.end());
        }
        events.push_back(std::move(ev));
    }
    out["clipboard_events"] = std::move(events);
    out["cwd"] = term.cwd ? ordered_json(*term.cwd) : ordered_json(nullptr);
    ordered_json links = ordered_json::object();
    std::vector<std::uint16_t> ids;
    for (const auto& [id, uri] : term.hyperlinks) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (auto id : ids) links[std::to_string(id)] = term.hyperlinks.at(id);
    out["hyperlinks"] = std::move(links);
    if (cells) {
        ordered_json list = ordered_json::array();
        const Cell blank;
        for (std::size_t r = 0; r < grid.rows(); ++r) {
            const Line& line = grid.line(r);
            for (std::size_t c = 0; c < line.cells.size(); ++c) {
                const Cell& cell = line.cells[c];
                if (cell == blank) continue;
                std::string ch;
                util::append_utf8(ch, cell.c);
                list.push_back({{"row", r},
                                {"col", c},
                                {"c", ch},
                                {"fg", color(cell.fg)},
                                {"bg", color(cell.bg)},
                                {"attrs", attrs(cell.attrs)}});
            }
        }
        out["cells"] = std::move(list);
    }
    return out;
}

}  // namespace kelvane::vtreplay
