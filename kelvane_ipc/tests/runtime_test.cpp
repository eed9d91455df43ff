/*
 * Checks the runtime helpers. It covers how runtime_dir picks its directory from XDG_RUNTIME_DIR
 * or falls back to /tmp/kelvane, how the socket and marker paths build on that directory, and how
 * socket file names are formatted and parsed back to a PID. The tests change the process
 * environment and leave XDG_RUNTIME_DIR unset when they finish.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvane_ipc/runtime.hpp"

using namespace kelvane_ipc;

TEST(RuntimeDir, FromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* dir;
    } cases[] = {
        {"/run/user/1000", "/run/user/1000/kelvane"},
        {"/run/user/1000/", "/run/user/1000/kelvane"},
        {nullptr, "/tmp/kelvane"},
        {"", "/tmp/kelvane"},          // empty counts as unset
        {"run/user", "/tmp/kelvane"},  // relative counts as unset
        {"/run/\xff\xfe", "/tmp/kelvane"},
    };
    // Each case sets or clears the variable just before calling runtime_dir, so all cases share
    // one environment and run in order. The streamed value names the case that failed.
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", c.value, 1);
        }
        EXPECT_EQ(runtime_dir(), c.dir) << (c.value ? c.value : "(unset)");
    }
    // Both paths join onto the runtime directory: PID 4242 under /run/x gives
    // /run/x/kelvane/kelvane-4242.sock, and the marker is "focused" in the same directory.
    setenv("XDG_RUNTIME_DIR", "/run/x", 1);
    EXPECT_EQ(socket_path(4242), "/run/x/kelvane/kelvane-4242.sock");
    EXPECT_EQ(focus_marker_path(), "/run/x/kelvane/focused");
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(RuntimeNames, SocketFileNamesAndMarker) {
    EXPECT_EQ(socket_file_name(4242), "kelvane-4242.sock");
    EXPECT_EQ(socket_file_name(0), "kelvane-0.sock");
    EXPECT_EQ(focus_marker_text(4242), "4242");

    struct Case {
        const char* name;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"kelvane-42.sock", 42},
        {"kelvane-+42.sock", 42},
        {"kelvane-042.sock", 42},
        {"kelvane-4294967295.sock", 4294967295u},
        {"kelvane-4294967296.sock", std::nullopt},
        {"kelvane-99999999999.sock", std::nullopt},
        {"kelvane-abc.sock", std::nullopt},
        {"kelvane-.sock", std::nullopt},
        {"kelvane-+.sock", std::nullopt},
        {"kelvane--1.sock", std::nullopt},
        {"kelvane-1.socket", std::nullopt},
        {"kelvane-1 .sock", std::nullopt},
        {"kelvane-.sock.sock", std::nullopt},
        {"kelvane.sock", std::nullopt},
        {"focused", std::nullopt},
    };
    // As the table shows, parsing accepts a leading plus and leading zeros. It rejects values
    // above 4294967295, a minus sign, an empty digit run, inner whitespace and any suffix other
    // than exactly ".sock".
    for (const auto& c : cases) {
        EXPECT_EQ(parse_socket_file_name(c.name), c.pid) << c.name;
    }
}
