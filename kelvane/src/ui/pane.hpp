#pragma once

// One terminal in a tab: a Terminal fed by one child on a pseudo-terminal, its
// place inside the pane area, and an optional start-up command typed into the
// child's shell once the shell is ready.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "pty/unix.hpp"
#include "terminal/terminal.hpp"
#include "ui/split.hpp"

namespace kelvane::ui::pane {

using split::PaneId;

struct StartupCommand {
    std::string text;
    std::chrono::steady_clock::time_point deadline;
};

class Pane {
public:
    // How long a start-up command waits for a prompt report before it is sent anyway.
    static constexpr std::chrono::seconds startup_delay{1};
    // The most read from one pane in one pass: a program that writes faster than the
    // terminal parses would otherwise hold the loop in its read for ever.
    static constexpr std::size_t read_cap = 1024 * 1024;

    // Starts `shell` on a pseudo-terminal of rows x cols (width x height pixels).
    static std::expected<Pane, kelvane::Error> new_with_command(PaneId id, std::string_view shell, std::uint32_t cols,
                                                                std::uint32_t rows, std::uint32_t width,
                                                                std::uint32_t height,
                                                                const std::optional<std::string>& working_directory,
                                                                const std::optional<std::string>& command);

    // One read of up to 4096 bytes into the terminal, and the replies it caused
    // written; the count, 0 when nothing came (would-block, end of file, an error).
    std::size_t read_chunk();
    // What a pass does once the pane's reading is over: the bell, the start-up command
    // at a prompt report or its deadline; returns the queued clipboard requests.
    std::deque<terminal::ClipboardEvent> finish_pass(std::chrono::steady_clock::time_point now);

    // The terminal reported a prompt: sends the pending start-up command once the
    // terminal has answered a primary device-attributes request.
    void on_prompt_ready();
    // Sends the pending start-up command once its deadline has passed, whether or
    // not the shell asked for the device attributes (bash and dash never do).
    void check_startup_deadline(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Declared before the terminal, so that the terminal is dropped first and the
    // child is ended afterwards.
    pty::unix::Pty pty;
    terminal::Terminal terminal;
    std::optional<StartupCommand> startup_command;
    // The terminal has answered a primary device-attributes request; unlike the
    // terminal's own flag it survives a reset of the terminal.
    bool da1_answered = false;
    PaneId id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;  // inside the pane area
    std::uint32_t y = 0;
    bool focused = false;

private:
    Pane(pty::unix::Pty p, terminal::Terminal t, PaneId pane_id, std::uint32_t w, std::uint32_t h)
        : pty(std::move(p)), terminal(std::move(t)), id(pane_id), width(w), height(h) {}

    bool device_attributes_answered() const;
    void write_replies();
    enum class SendReason { Prompt, DeadlineAfterQuery, DeadlineWithoutQuery };
    void send_startup_command(SendReason reason);
};

}  // namespace kelvane::ui::pane
