#pragma once

// Requests and replies of the control socket. One connection carries one request
// line from the client and at most one reply line from the server, each one JSON
// object in compact form followed by a line feed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvane_ipc {

struct Command {
    struct NewWindow {
        std::optional<std::string> cwd;
        std::optional<std::string> exec;
        bool operator==(const NewWindow&) const = default;
    };
    struct NewTab {
        std::optional<std::string> cwd;
        std::optional<std::string> exec;
        std::optional<std::string> title;
        bool operator==(const NewTab&) const = default;
    };
    struct CloseTab {
        bool operator==(const CloseTab&) const = default;
    };
    struct NextTab {
        bool operator==(const NextTab&) const = default;
    };
    struct PrevTab {
        bool operator==(const PrevTab&) const = default;
    };
    struct SwitchTab {
        std::uint64_t index = 0;
        bool operator==(const SwitchTab&) const = default;
    };
    struct Split {
        std::string direction;
        std::optional<std::string> cwd;
        std::optional<std::string> exec;
        bool operator==(const Split&) const = default;
    };
    struct ClosePane {
        bool operator==(const ClosePane&) const = default;
    };
    struct FocusPaneDirection {
        std::string direction;
        bool operator==(const FocusPaneDirection&) const = default;
    };
    struct ResizePane {
        std::string direction;
        std::int32_t amount = 0;
        bool operator==(const ResizePane&) const = default;
    };
    struct SendText {
        std::string text;
        bool operator==(const SendText&) const = default;
    };
    struct LoadSession {
        std::string name;
        bool operator==(const LoadSession&) const = default;
    };
    struct GetInfo {
        bool operator==(const GetInfo&) const = default;
    };
    struct Reload {
        bool operator==(const Reload&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };

    // Declaration order is the order of the kinds; the wire carries names only.
    using Variant = std::variant<NewWindow, NewTab, CloseTab, NextTab, PrevTab, SwitchTab, Split, ClosePane,
                                 FocusPaneDirection, ResizePane, SendText, LoadSession, GetInfo, Reload, Quit, Ping>;

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    Command(T&& kind) : value(std::forward<T>(kind)) {}

    // The "cmd" value: "new_window", "switch_tab", ...
    std::string_view wire_name() const;

    bool operator==(const Command&) const = default;

    Variant value;
};

// The wire names in declaration order.
inline constexpr std::array<std::string_view, 16> command_wire_names = {
    "new_window", "new_tab",  "close_tab",  "next_tab",     "prev_tab", "switch_tab", "split", "close_pane",
    "focus_pane_direction",   "resize_pane", "send_text",   "load_session", "get_info", "reload", "quit", "ping",
};

struct Response {
    bool success = false;
    std::optional<std::string> message;
    // Objects keep their members sorted by name, which is the order on the wire.
    std::optional<nlohmann::json> data;

    static Response ok() { return Response{true, std::nullopt, std::nullopt}; }
    static Response failure(std::string message) { return Response{false, std::move(message), std::nullopt}; }
    static Response information(nlohmann::json data) { return Response{true, std::nullopt, std::move(data)}; }

    bool operator==(const Response&) const = default;
};

// The longest request line a server reads, line feed included; a longer one is
// closed without a reply.
inline constexpr std::size_t max_request_line = 64 * 1024;

// Compact JSON without the line feed: "cmd" first, then every field of the kind in
// declaration order, absent ones as null. Fails only for text that is not UTF-8.
std::expected<std::string, std::string> encode_command(const Command& command);

// Accepts one request: the object form (members in any order, unknown ones
// ignored) or the array form (the wire name, then every field in order). The error
// names what was wrong, then the line and column.
std::expected<Command, std::string> decode_command(std::string_view line);

// Compact JSON without the line feed: "success", then "message" and "data" when
// present. Fails only for text that is not UTF-8.
std::expected<std::string, std::string> encode_response(const Response& response);

// Accepts an object with a boolean "success" and optional "message" and "data"
// (null counts as absent), or the array [success, message, data].
std::expected<Response, std::string> decode_response(std::string_view line);

// Two spaces per level, members sorted, one member or element per line.
std::string pretty_json(const nlohmann::json& value);

}  // namespace kelvane_ipc
