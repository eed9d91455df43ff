/*
 * Pins the wire format with GoogleTest. It checks the exact request and reply text for each kind,
 * round trips through the decoders, which lines the decoders accept or reject and what their
 * messages mention, and the pretty printer's layout.
 */
#include <gtest/gtest.h>

#include "kelvane_ipc/protocol.hpp"

using namespace kelvane_ipc;
using nlohmann::json;

namespace {

// On failure the assertion prints the encoder's error, and the empty result makes the caller's
// comparison fail as well.
std::string encoded(const Command& c) {
    auto text = encode_command(c);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
}

}  // namespace

// Each case is encoded and compared byte for byte, then decoded and compared with the starting
// command. Absent optional fields appear as null, kinds without fields carry only cmd, and the
// integer cases sit at the edges of u64 and i32.
TEST(ProtocolRequest, WireTextOfEveryKindRoundTrips) {
    struct Case {
        Command command;
        const char* wire;
    } cases[] = {
        {Command::NewWindow{}, R"({"cmd":"new_window","cwd":null,"exec":null})"},
        {Command::NewWindow{"/w", "vim"}, R"({"cmd":"new_window","cwd":"/w","exec":"vim"})"},
        {Command::NewTab{}, R"({"cmd":"new_tab","cwd":null,"exec":null,"title":null})"},
        {Command::NewTab{"~/src", "ls", "T"}, R"({"cmd":"new_tab","cwd":"~/src","exec":"ls","title":"T"})"},
        {Command::CloseTab{}, R"({"cmd":"close_tab"})"},
        {Command::NextTab{}, R"({"cmd":"next_tab"})"},
        {Command::PrevTab{}, R"({"cmd":"prev_tab"})"},
        {Command::SwitchTab{18446744073709551615u}, R"({"cmd":"switch_tab","index":18446744073709551615})"},
        {Command::Split{"vertical", std::nullopt, std::nullopt},
         R"({"cmd":"split","direction":"vertical","cwd":null,"exec":null})"},
        {Command::Split{"horizontal", "/tmp", "top"},
         R"({"cmd":"split","direction":"horizontal","cwd":"/tmp","exec":"top"})"},
        {Command::ClosePane{}, R"({"cmd":"close_pane"})"},
        {Command::FocusPaneDirection{"sideways"}, R"({"cmd":"focus_pane_direction","direction":"sideways"})"},
        {Command::ResizePane{"left", -2147483648}, R"({"cmd":"resize_pane","direction":"left","amount":-2147483648})"},
        {Command::SendText{"a\"b\\c\n\t\x01\x7f\u00e9"},
         "{\"cmd\":\"send_text\",\"text\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f\u00e9\"}"},
        {Command::SendText{std::string("\b\f\r\x1f", 4)}, R"({"cmd":"send_text","text":"\b\f\r\u001f"})"},
        {Command::LoadSession{"dev"}, R"({"cmd":"load_session","name":"dev"})"},
        {Command::GetInfo{}, R"({"cmd":"get_info"})"},
        {Command::Reload{}, R"({"cmd":"reload"})"},
        {Command::Quit{}, R"({"cmd":"quit"})"},
        {Command::Ping{}, R"({"cmd":"ping"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.command), c.wire);
        auto back = decode_command(c.wire);
        ASSERT_TRUE(back.has_value()) << c.wire << ": " << back.error();
        EXPECT_TRUE(*back == c.command) << c.wire;
    }
}

// Checks that the encoder's message names UTF-8, as the library's strict dump reports it.
TEST(ProtocolRequest, EncodingRejectsInvalidUtf8) {
    auto text = encode_command(Command::SendText{"\xff"});
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

// Covers what the decoder tolerates: unknown members, members in any order, null for an absent
// field, blanks around the value, surrogate pairs in escapes, and the array form with nulls in
// place of absent fields.
TEST(ProtocolRequest, AcceptedLines) {
    struct Case {
        const char* line;
        Command command;
    } cases[] = {
        {R"({"cmd":"ping","extra":{"any":[1,2]}})", Command::Ping{}},
        {R"({"direction":"v","x":1,"cmd":"split"})", Command::Split{"v", std::nullopt, std::nullopt}},
        {R"({"cmd":"split","direction":"v","cwd":null})", Command::Split{"v", std::nullopt, std::nullopt}},
        {R"({"cmd":"switch_tab","index":0})", Command::SwitchTab{0}},
        {R"({"cmd":"resize_pane","direction":"up","amount":2147483647})", Command::ResizePane{"up", 2147483647}},
        {"{\"cmd\":\"ping\"}  \r\n", Command::Ping{}},
        {"\t {\"cmd\":\"quit\"}", Command::Quit{}},
        {R"({"cmd":"send_text","text":"\ud83d\ude00 \u00e9"})", Command::SendText{"\U0001F600 \u00e9"}},
        {R"(["ping"])", Command::Ping{}},
        {R"(["split","h",null,"ls"])", Command::Split{"h", std::nullopt, "ls"}},
        {R"(["switch_tab",3])", Command::SwitchTab{3}},
        {R"(["new_tab",null,null,"t"])", Command::NewTab{std::nullopt, std::nullopt, "t"}},
    };
    for (const auto& c : cases) {
        auto got = decode_command(c.line);
        ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
        EXPECT_TRUE(*got == c.command) << c.line;
    }
}

TEST(ProtocolRequest, RejectedLinesNameTheProblemAndPlace) {
    // The top object is level 1, so 127 nested arrays reach level 128 and hit the limit.
    std::string deep = R"({"cmd":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The request is level 1, so 126 nested arrays reach level 127: still accepted.
    std::string deep_ok = R"({"cmd":"ping","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    ASSERT_TRUE(decode_command(deep_ok).has_value()) << decode_command(deep_ok).error();

    struct Case {
        std::string line;
        std::vector<const char*> mentions;
    } cases[] = {
        {R"({"cmd":"Ping"})", {"unknown variant `Ping`", "`new_window`", "`ping`", "line 1 column 13"}},
        {R"({"command":"ping"})", {"missing field `cmd`", "line 1 column 18"}},
        {R"({"cmd":"ping","cmd":"quit"})", {"duplicate field `cmd`"}},
        {R"({"cmd":5})", {"expected variant identifier"}},
        {R"({"cmd":"split"})", {"missing field `direction`"}},
        {R"({"cmd":"split","direction":null})", {"invalid type: null", "a string"}},
        {R"({"cmd":"split","direction":"v","cwd":7})", {"invalid type: integer `7`", "line 1 column"}},
        {R"({"cmd":"send_text","text":"a","text":"b"})", {"duplicate field `text`"}},
        {R"({"cmd":"switch_tab","index":-1})", {"integer `-1`", "u64"}},
        {R"({"cmd":"switch_tab","index":1.5})", {"floating point", "u64"}},
        {R"({"cmd":"switch_tab","index":1.0})", {"floating point"}},
        {R"({"cmd":"switch_tab","index":1e2})", {"floating point"}},
        {R"({"cmd":"switch_tab","index":"2"})", {"string \"2\"", "u64"}},
        {R"({"cmd":"switch_tab","index":18446744073709551616})", {"u64"}},
        {R"({"cmd":"resize_pane","direction":"up","amount":2147483648})", {"integer `2147483648`", "i32"}},
        {R"({"cmd":"resize_pane","direction":"up","amount":-2147483649})", {"i32"}},
        {R"({"cmd":"ping"}{"cmd":"ping"})", {"line 1, column 15", "expected end of input"}},
        {R"({"cmd":"ping"}})", {"line 1"}},
        {R"({"cmd":"ping"} x)", {"line 1"}},
        {"not json", {"line 1"}},
        {"", {"line 1"}},
        {R"("ping")", {"internally tagged enum Command"}},
        {"null", {"internally tagged enum Command"}},
        {"42", {"internally tagged enum Command"}},
        {"[]", {"missing field `cmd`"}},
        {R"(["switch_tab"])", {"invalid length 0", "struct variant Command::SwitchTab with 1 element"}},
        {R"(["switch_tab",1,2])", {"invalid length 2", "with 1 element"}},
        {R"(["split","v"])", {"struct variant Command::Split with 3 elements"}},
        {R"(["ping",null])", {"invalid length 1"}},
        {R"([5])", {"variant identifier"}},
        {"{\"cmd\":\"send_text\",\"text\":\"a\x01\"}", {"control character"}},
        {R"({"cmd":"send_text","text":"\ud800"})", {"surrogate"}},
        {deep, {"recursion limit exceeded"}},
        {std::string(200, '['), {"recursion limit exceeded"}},
    };
    for (const auto& c : cases) {
        auto got = decode_command(c.line);
        ASSERT_FALSE(got.has_value()) << c.line;
        for (const char* m : c.mentions) {
            EXPECT_NE(got.error().find(m), std::string::npos) << c.line << " -> " << got.error() << " lacks " << m;
        }
    }
}

// Absent message and data are left out of the text, and the message keeps its escaped quote and
// line feed. Object members inside data come out sorted: {"b",1},{"a",2} is written with "a"
// first.
TEST(ProtocolReply, EnvelopeWireText) {
    json info = {{"tabs", 2}, {"width", 1280}, {"height", 720}};
    struct Case {
        Response response;
        const char* wire;
    } cases[] = {
        {Response::ok(), R"({"success":true})"},
        {Response::failure("Invalid direction: up\"\n"), R"({"success":false,"message":"Invalid direction: up\"\n"})"},
        {Response::information(info), R"({"success":true,"data":{"height":720,"tabs":2,"width":1280}})"},
        {Response{true, "m", json::array({json::object(), nullptr, 1.5, json{{"b", 1}, {"a", 2}}})},
         R"({"success":true,"message":"m","data":[{},null,1.5,{"a":2,"b":1}]})"},
    };
    for (const auto& c : cases) {
        auto text = encode_response(c.response);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.wire);
        // Decodes the encoder's own output, so every reply written here must also be read back
        // unchanged.
        auto back = decode_response(*text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_TRUE(*back == c.response) << c.wire;
    }
    // The message is not valid UTF-8, so encoding it fails.
    auto bad = encode_response(Response::failure("\xc3"));
    EXPECT_FALSE(bad.has_value());
}

// A nullopt expectation means the line must be rejected; otherwise the line must decode to exactly
// that Response. A trailing line feed is accepted, unknown members are ignored, a duplicate
// success is rejected, and the array form needs all three elements.
TEST(ProtocolReply, Reader) {
    struct Case {
        const char* line;
        std::optional<Response> response;  // nullopt: invalid
    } cases[] = {
        {"{\"success\":true}\n", Response::ok()},
        {R"({"success":false,"message":null,"data":null})", Response{false, std::nullopt, std::nullopt}},
        {R"({"data":{"z":1,"a":[]},"success":true,"other":3})", Response::information({{"a", json::array()}, {"z", 1}})},
        {R"([true,"hi",null])", Response{true, "hi", std::nullopt}},
        {R"([true,"hi"])", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"({"success":"yes"})", std::nullopt},
        {R"({"success":true,"message":5})", std::nullopt},
        {R"({"success":true,"success":true})", std::nullopt},
        {R"({"success":true} {})", std::nullopt},
        {"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_response(c.line);
        // Values are compared only when both sides parsed, since a difference in acceptance is
        // already reported on the line above.
        EXPECT_EQ(got.has_value(), c.response.has_value()) << c.line;
        if (got && c.response) {
            EXPECT_TRUE(*got == *c.response) << c.line;
        }
    }
}

// The library's json object already sorts members by name, so "e" prints first though it was
// inserted fifth. Empty containers stay on one line as {} and [].
TEST(ProtocolReply, PrettyData) {
    json data = {{"tabs", 2}, {"width", 1280}, {"height", 720}, {"list", {1, "a"}}, {"e", json::object()}, {"n", json::array()}};
    EXPECT_EQ(pretty_json(data),
              "{\n"
              "  \"e\": {},\n"
              "  \"height\": 720,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"n\": [],\n"
              "  \"tabs\": 2,\n"
              "  \"width\": 1280\n"
              "}");
}
