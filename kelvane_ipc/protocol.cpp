/*
 * Turns Command and Response values into compact JSON lines and back again. Encoding builds an
 * ordered_json, so members come out in insertion order with "cmd" or "success" first. Decoding
 * runs the strict reader, and decode_read then picks the object or array form. kind_of maps the
 * wire name to an index shared by Command::Variant, command_wire_names and kinds, and build asks a
 * Fields view for each typed field in order. Every failure is thrown as Invalid with a byte offset
 * and becomes a message only in the public functions.
 */
#include "kelvane_ipc/protocol.hpp"

#include <fmt/format.h>

#include "kelvane_ipc/json_reader.hpp"

namespace kelvane_ipc {

using detail::Invalid;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Merges several lambdas into one visitor for std::visit. Each alternative picks the call operator
// that matches it best.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 16 has no aggregate deduction

// Per-kind data for decoding: the type text used in length errors and the field names in
// array-form order. Only the first field_count names are in use; the rest are empty.
struct KindInfo {
    std::string_view type;  // "Command::SwitchTab"
    std::array<std::string_view, 3> fields;
    std::size_t field_count;
};

// Indexed like Command::Variant.
constexpr std::array<KindInfo, 16> kinds = {{
    {"Command::NewWindow", {"cwd", "exec"}, 2},
    {"Command::NewTab", {"cwd", "exec", "title"}, 3},
    {"Command::CloseTab", {}, 0},
    {"Command::NextTab", {}, 0},
    {"Command::PrevTab", {}, 0},
    {"Command::SwitchTab", {"index"}, 1},
    {"Command::Split", {"direction", "cwd", "exec"}, 3},
    {"Command::ClosePane", {}, 0},
    {"Command::FocusPaneDirection", {"direction"}, 1},
    {"Command::ResizePane", {"direction", "amount"}, 2},
    {"Command::SendText", {"text"}, 1},
    {"Command::LoadSession", {"name"}, 1},
    {"Command::GetInfo", {}, 0},
    {"Command::Reload", {}, 0},
    {"Command::Quit", {}, 0},
    {"Command::Ping", {}, 0},
}};
// Adding a Variant alternative without a row here fails to compile.
static_assert(std::variant_size_v<Command::Variant> == kinds.size());

ordered_json optional_text(const std::optional<std::string>& text) {
    // An unset optional becomes JSON null, so an encoded request always carries every field of its
    // kind.
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The order of assignment sets member order in the ordered_json, so it follows the field order
// listed in kinds. Kinds with no fields fall to the generic lambda and add nothing after "cmd".
void put_fields(ordered_json& out, const Command::Variant& value) {
    std::visit(overloaded{
                   [&](const Command::NewWindow& c) {
                       out["cwd"] = optional_text(c.cwd);
                       out["exec"] = optional_text(c.exec);
                   },
                   [&](const Command::NewTab& c) {
                       out["cwd"] = optional_text(c.cwd);
                       out["exec"] = optional_text(c.exec);
                       out["title"] = optional_text(c.title);
                   },
                   [&](const Command::SwitchTab& c) { out["index"] = c.index; },
                   [&](const Command::Split& c) {
                       out["direction"] = c.direction;
                       out["cwd"] = optional_text(c.cwd);
                       out["exec"] = optional_text(c.exec);
                   },
                   [&](const Command::FocusPaneDirection& c) { out["direction"] = c.direction; },
                   [&](const Command::ResizePane& c) {
                       out["direction"] = c.direction;
                       out["amount"] = c.amount;
                   },
                   [&](const Command::SendText& c) { out["text"] = c.text; },
                   [&](const Command::LoadSession& c) { out["name"] = c.name; },
                   [](const auto&) {},
               },
               value);
}

// dump uses the library's strict error handling, so text that is not valid UTF-8 throws a type
// error. That error becomes the returned message with its tag removed.
template <typename Json>
std::expected<std::string, std::string> compact(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(detail::strip_exception_prefix(e.what()));
    }
}

// The fields of one request, from either form, with where each value ended.
class Fields {
public:
    Fields(const detail::ReadValue& read, const KindInfo& kind) : read_(read), kind_(kind) {}

    // Absent and null both give nullopt. Any other non-string is an invalid type, reported at the
    // end of its value.
    std::optional<std::string> optional_string(std::size_t field) const {
        const json* value = find(field);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            throw invalid_type(field, "a string");
        }
        return value->get<std::string>();
    }

    std::string string(std::size_t field) const {
        const json& value = required(field);
        if (!value.is_string()) {
            throw invalid_type(field, "a string");
        }
        return value.get<std::string>();
    }

    // The library stores non-negative integers as unsigned and negative ones as signed, so a
    // signed value here is negative unless it was written -0. Index -1 gives "invalid value:
    // integer `-1`, expected u64". Floats, strings and other types are invalid types.
    std::uint64_t index(std::size_t field) const {
        const json& value = required(field);
        if (value.is_number_unsigned()) {
            return value.get<std::uint64_t>();
        }
        if (value.is_number_integer()) {
            if (value.get<std::int64_t>() == 0) {
                return 0;  // -0
            }
            throw Invalid{fmt::format("invalid value: {}, expected u64", detail::unexpected(value)), end_of(field)};
        }
        throw invalid_type(field, "u64");
    }

    // is_number_integer also holds for unsigned values, so the extra test gives each branch only
    // one representation. In-range values convert. Out-of-range ones leave the if chain and reach
    // the invalid value error; for example, 2147483648 is unsigned and above INT32_MAX.
    // Non-integers throw invalid type at once.
    std::int32_t amount(std::size_t field) const {
        const json& value = required(field);
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            auto v = value.get<std::int64_t>();
            if (v >= INT32_MIN && v <= INT32_MAX) {
                return static_cast<std::int32_t>(v);
            }
        } else if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v <= INT32_MAX) {
                return static_cast<std::int32_t>(v);
            }
        } else {
            throw invalid_type(field, "i32");
        }
        throw Invalid{fmt::format("invalid value: {}, expected i32", detail::unexpected(value)), end_of(field)};
    }

private:
    // In array form, element 0 is the wire name, so field i is element i + 1. In object form the
    // field is looked up by name and is nullptr when absent.
    const json* find(std::size_t field) const {
        const json& root = read_.value;
        if (root.is_array()) {
            return &root.at(field + 1);  // lengths are checked before
        }
        auto it = root.find(std::string(kind_.fields[field]));
        return it == root.end() ? nullptr : &*it;
    }

    const json& required(std::size_t field) const {
        const json* value = find(field);
        if (value == nullptr) {
            // A missing member has no position of its own, so the error points at the end of the
            // whole value.
            throw Invalid{fmt::format("missing field `{}`", kind_.fields[field]), read_.end};
        }
        return *value;
    }

    // The position reported for a bad field is the end of its value from the reader's list. In
    // array form, entry 0 is the wire name, matching find's shift by one. When no entry is found,
    // the end of the whole value is used.
    std::size_t end_of(std::size_t field) const {
        if (read_.value.is_array()) {
            return field + 1 < read_.members.size() ? read_.members[field + 1].second : read_.end;
        }
        for (const auto& [name, end] : read_.members) {
            if (name == kind_.fields[field]) {
                return end;
            }
        }
        return read_.end;
    }

    // Reached only after find has returned a value for this field, so the dereference has a value
    // to show.
    Invalid invalid_type(std::size_t field, std::string_view expected) const {
        return Invalid{fmt::format("invalid type: {}, expected {}", detail::unexpected(*find(field)), expected),
                       end_of(field)};
    }

    const detail::ReadValue& read_;
    const KindInfo& kind_;
};

// kind is an index into Command::Variant, and each case builds that alternative. default covers
// the last index, 15, which is Ping.
Command build(std::size_t kind, const Fields& f) {
    switch (kind) {
        case 0:
            return Command::NewWindow{f.optional_string(0), f.optional_string(1)};
        case 1:
            return Command::NewTab{f.optional_string(0), f.optional_string(1), f.optional_string(2)};
        case 2:
            return Command::CloseTab{};
        case 3:
            return Command::NextTab{};
        case 4:
            return Command::PrevTab{};
        case 5:
            return Command::SwitchTab{f.index(0)};
        case 6: {
            // Evaluated in field order, so the first bad field is the one reported.
            auto direction = f.string(0);
            auto cwd = f.optional_string(1);
            return Command::Split{std::move(direction), std::move(cwd), f.optional_string(2)};
        }
        case 7:
            return Command::ClosePane{};
        case 8:
            return Command::FocusPaneDirection{f.string(0)};
        case 9: {
            // Read before amount, so a bad direction is reported ahead of a bad amount.
            auto direction = f.string(0);
            return Command::ResizePane{std::move(direction), f.amount(1)};
        }
        case 10:
            return Command::SendText{f.string(0)};
        case 11:
            return Command::LoadSession{f.string(0)};
        case 12:
            return Command::GetInfo{};
        case 13:
            return Command::Reload{};
        case 14:
            return Command::Quit{};
        default:
            return Command::Ping{};
    }
}

// Matching is exact and case-sensitive. For {"cmd":"Ping"} no name matches, so the error lists all
// sixteen names in backticks at where, the end of the cmd value (column 13 in that line).
std::size_t kind_of(const json& name, std::size_t where) {
    if (!name.is_string()) {
        throw Invalid{fmt::format("invalid type: {}, expected variant identifier", detail::unexpected(name)), where};
    }
    const auto& text = name.get_ref<const std::string&>();
    for (std::size_t i = 0; i < command_wire_names.size(); ++i) {
        if (text == command_wire_names[i]) {
            return i;
        }
    }
    std::string expected;
    for (std::size_t i = 0; i < command_wire_names.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", command_wire_names[i]);
    }
    throw Invalid{fmt::format("unknown variant `{}`, expected one of {}", text, expected), where};
}

Command decode_read(const detail::ReadValue& read) {
    const json& root = read.value;
    if (root.is_object()) {
        auto cmd = root.find("cmd");
        if (cmd == root.end()) {
            throw Invalid{"missing field `cmd`", read.end};
        }
        // The end of the cmd value, where an unknown or non-string name is reported. The end of
        // the whole value serves only as a fallback.
        std::size_t where = read.end;
        for (const auto& [name, end] : read.members) {
            if (name == "cmd") {
                where = end;
            }
        }
        std::size_t kind = kind_of(*cmd, where);
        return build(kind, Fields(read, kinds[kind]));
    }
    if (root.is_array()) {
        if (root.empty()) {
            throw Invalid{"missing field `cmd`", read.end};
        }
        // root is non-empty here, so members has an entry for element 0.
        std::size_t kind = kind_of(root[0], read.members.front().second);
        const KindInfo& info = kinds[kind];
        // Checked before build because Fields::find indexes with at() and depends on this count.
        // For ["switch_tab"] the count is 0 against 1, giving "invalid length 0, expected struct
        // variant Command::SwitchTab with 1 element".
        if (root.size() - 1 != info.field_count) {
            throw Invalid{fmt::format("invalid length {}, expected struct variant {} with {} element{}",
                                      root.size() - 1, info.type, info.field_count, info.field_count == 1 ? "" : "s"),
                          read.end};
        }
        return build(kind, Fields(read, info));
    }
    throw Invalid{fmt::format("invalid type: {}, expected internally tagged enum Command", detail::unexpected(root)),
                  read.end};
}

// Both forms reduce to three pointers, which stay null where an object lacks the member. Every
// error points at the end of the value. A null message or data counts as absent, so
// {"success":false,"message":null} decodes the same as {"success":false}.
Response decode_response_read(const detail::ReadValue& read) {
    const json& root = read.value;
    const json* success = nullptr;
    const json* message = nullptr;
    const json* data = nullptr;
    if (root.is_object()) {
        auto get = [&](const char* name) -> const json* {
            auto it = root.find(name);
            return it == root.end() ? nullptr : &*it;
        };
        success = get("success");
        message = get("message");
        data = get("data");
        if (success == nullptr) {
            throw Invalid{"missing field `success`", read.end};
        }
    } else if (root.is_array()) {
        // The array form has no optional tail: [true,"hi"] is rejected for its length.
        if (root.size() != 3) {
            throw Invalid{fmt::format("invalid length {}, expected struct Response with 3 elements", root.size()),
                          read.end};
        }
        success = &root[0];
        message = &root[1];
        data = &root[2];
    } else {
        throw Invalid{fmt::format("invalid type: {}, expected struct Response", detail::unexpected(root)), read.end};
    }
    if (!success->is_boolean()) {
        throw Invalid{fmt::format("invalid type: {}, expected a boolean", detail::unexpected(*success)), read.end};
    }
    Response out;
    out.success = success->get<bool>();
    if (message != nullptr && !message->is_null()) {
        if (!message->is_string()) {
            throw Invalid{fmt::format("invalid type: {}, expected a string", detail::unexpected(*message)), read.end};
        }
        out.message = message->get<std::string>();
    }
    if (data != nullptr && !data->is_null()) {
        out.data = *data;
    }
    return out;
}

}  // namespace

// Valid because command_wire_names follows the Variant's alternative order.
std::string_view Command::wire_name() const { return command_wire_names[value.index()]; }

std::expected<std::string, std::string> encode_command(const Command& command) {
    ordered_json out;
    // This is the first insertion into the ordered_json, so "cmd" always leads the line.
    out["cmd"] = command.wire_name();
    put_fields(out, command.value);
    return compact(out);
}

// An Invalid from either the reader or the decoder becomes a message, with the place added by
// describe.
std::expected<Command, std::string> decode_command(std::string_view line) {
    try {
        return decode_read(detail::read_json(line));
    } catch (const Invalid& invalid) {
        return std::unexpected(detail::describe(invalid, line));
    }
}

std::expected<std::string, std::string> encode_response(const Response& response) {
    ordered_json out;
    out["success"] = response.success;
    // Absent optionals are left out rather than written as null, unlike request fields.
    if (response.message) {
        out["message"] = *response.message;
    }
    if (response.data) {
        // Built from the sorted value, so every object keeps its members sorted.
        out["data"] = ordered_json(*response.data);
    }
    return compact(out);
}

std::expected<Response, std::string> decode_response(std::string_view line) {
    try {
        return decode_response_read(detail::read_json(line));
    } catch (const Invalid& invalid) {
        return std::unexpected(detail::describe(invalid, line));
    }
}

std::string pretty_json(const nlohmann::json& value) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so printing never fails.
    // json objects keep their members sorted by name.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane_ipc
