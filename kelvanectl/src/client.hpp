#pragma once

// kelvanectl's request exchange with one instance, its time-outs, and the program's
// `main`.

#include <chrono>
#include <cstdint>
#include <expected>

#include "kelvane_ipc/protocol.hpp"
#include "platform/error/error.hpp"

namespace kelvanectl {

// Connecting, sending the request and receiving the reply each have this long.
inline constexpr std::chrono::seconds exchange_timeout{5};
// A longer reply line is refused.
inline constexpr std::size_t max_reply_line = 16 * 1024 * 1024;

// The request as it goes on the wire, line feed included; an error when it is longer
// than a server reads.
std::expected<std::string, kelvane::Error> request_line(const kelvane_ipc::Command& request);

// One exchange on a fresh connection to the instance's socket: the request line out,
// one reply line back. The server must run as this user.
std::expected<kelvane_ipc::Response, kelvane::Error> send_command_to_pid(std::uint32_t pid,
                                                                        const kelvane_ipc::Command& request);

// The whole program; returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace kelvanectl
