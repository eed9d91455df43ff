/*
 * Ties one child process on a pseudo-terminal to a Terminal that parses its output.
 * new_with_command spawns the shell at the given size and may arm a start-up command due one
 * startup_delay later. During a pass the loop calls read_chunk: each read feeds the terminal and
 * writes the terminal's queued replies back to the child. finish_pass then runs once per pass: it
 * clears the bell, acts on a prompt report or the deadline, and hands over the clipboard requests.
 * The start-up command goes out at most once, on whichever of the two triggers fires first.
 */
#include "ui/pane.hpp"

#include <array>
#include <span>
#include <utility>

#include "platform/log/log.hpp"

namespace {
constexpr std::string_view log_target = "kelvane::ui::pane";
}

namespace kelvane::ui::pane {

std::expected<Pane, kelvane::Error> Pane::new_with_command(PaneId id, std::string_view shell, std::uint32_t cols,
                                                           std::uint32_t rows, std::uint32_t width,
                                                           std::uint32_t height,
                                                           const std::optional<std::string>& working_directory,
                                                           const std::optional<std::string>& command) {
    terminal::Terminal term(cols, rows);
    // The fields go in rows, cols, pixel width, pixel height order; each value is narrowed to 16
    // bits, so anything above 65535 keeps only its low 16 bits.
    const pty::unix::WindowSize size{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols),
                                     static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    std::optional<std::filesystem::path> cwd;
    if (working_directory) {
        cwd = *working_directory;
    }
    // On failure the spawn error is wrapped into kelvane::Error and the terminal built above is
    // discarded, so no Pane exists.
    auto spawned = pty::unix::Pty::spawn(shell, size, cwd);
    if (!spawned) {
        return std::unexpected(kelvane::Error(spawned.error()));
    }
    // The constructor is private, so this is the only way to build a Pane; x, y and focused keep
    // their defaults until the tab sets them.
    Pane pane(std::move(*spawned), std::move(term), id, width, height);
    if (command) {
        // The deadline counts from creation: a pane made at time t sends its command at t + 1 s at
        // the latest, or earlier on a prompt report once DA1 has been answered.
        pane.startup_command = StartupCommand{*command, std::chrono::steady_clock::now() + startup_delay};
    }
    return pane;
}

// Replies are flushed first, in case any were queued outside read_chunk. The prompt report is
// handled before the deadline, so when both land in one pass the command goes out for the Prompt
// reason and the deadline check finds nothing left. The exchange leaves an empty deque behind, so
// each clipboard event is returned once only.
std::deque<terminal::ClipboardEvent> Pane::finish_pass(std::chrono::steady_clock::time_point now) {
    write_replies();
    if (terminal.bell) {
        terminal.bell = false;
        KLOG_DEBUG("Bell!");
    }
    if (terminal.prompt_ready) {
        terminal.prompt_ready = false;
        on_prompt_ready();
    }
    if (startup_command) check_startup_deadline(now);
    return std::exchange(terminal.clipboard_events, {});
}

std::size_t Pane::read_chunk() {
    std::array<std::uint8_t, 4096> buf;
    // Would-block, end of file and errors all end the reading for now.
    auto n = pty.read(buf);
    // 0 stands for every case that brought no data, so this count alone cannot tell end of file
    // from would-block.
    if (!n || *n == 0) return 0;
    terminal.input(std::span<const std::uint8_t>(buf.data(), *n));
    // Noted after every chunk: a reset later in the output starts a fresh terminal.
    if (terminal.da1_seen) da1_answered = true;
    // Written chunk by chunk, so that a flood of queries never piles replies up.
    write_replies();
    return *n;
}

// Drains the queue in FIFO order. Each reply is popped before it is written, so a failed write
// loses only that one reply and the loop carries on with the next.
void Pane::write_replies() {
    while (!terminal.responses.empty()) {
        std::string reply = std::move(terminal.responses.front());
        terminal.responses.pop_front();
        // A reply that cannot be written is dropped; a full queue is worth a warning.
        auto written = pty.write_reply(reply);
        if (written) continue;
        // Only a refusal that has its first flag set logs a warning; every other failure, later
        // refusals included, goes to the debug log.
        if (written.error().kind == pty::unix::WriteError::Kind::Refused && written.error().first) {
            KLOG_WARN("pane {} does not read its input: dropping terminal replies ({})", id,
                      written.error().message());
        } else {
            KLOG_DEBUG("dropped a reply to pane {}: {}", id, written.error().message());
        }
    }
}

// The latch in read_chunk keeps an earlier answer counting after a reset has cleared the
// terminal's own flag.
bool Pane::device_attributes_answered() const { return da1_answered || terminal.da1_seen; }

void Pane::on_prompt_ready() {
    // A prompt report that comes before any DA1 answer does nothing here, and the command waits
    // for the deadline instead.
    if (!startup_command || !device_attributes_answered()) {
        return;
    }
    send_startup_command(SendReason::Prompt);
}

void Pane::check_startup_deadline(std::chrono::steady_clock::time_point now) {
    // The check is strict, so a now equal to the deadline already sends the command.
    if (!startup_command || now < startup_command->deadline) {
        return;
    }
    // The reason changes only which messages are logged; the bytes sent are the same.
    send_startup_command(device_attributes_answered() ? SendReason::DeadlineAfterQuery
                                                      : SendReason::DeadlineWithoutQuery);
}

// Precondition: startup_command is set; both callers return early when it is empty.
void Pane::send_startup_command(SendReason reason) {
    // Cleared before the write: a failed write is not retried.
    std::string line = std::move(startup_command->text);
    startup_command.reset();
    // The trailing newline makes the shell run the line as if Enter had been pressed.
    line.push_back('\n');
    auto written = pty.write_all(std::string_view(line));
    switch (reason) {
    case SendReason::Prompt:
        if (!written) KLOG_ERROR("Failed to send startup command: {}", written.error().message());
        KLOG_DEBUG("Sent startup command on prompt ready");
        return;
    case SendReason::DeadlineAfterQuery:
        if (!written) KLOG_ERROR("Failed to send startup command (deadline): {}", written.error().message());
        KLOG_DEBUG("Sent startup command after DA1 + deadline");
        return;
    case SendReason::DeadlineWithoutQuery:
        if (!written) KLOG_ERROR("Failed to send startup command (deadline): {}", written.error().message());
        KLOG_DEBUG("Sent startup command at the deadline, without a DA1 query");
        return;
    }
}

}  // namespace kelvane::ui::pane
