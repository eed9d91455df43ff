#include "ui/pane.hpp"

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
    const pty::unix::WindowSize size{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols),
                                     static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    std::optional<std::filesystem::path> cwd;
    if (working_directory) {
        cwd = *working_directory;
    }
    auto spawned = pty::unix::Pty::spawn(shell, size, cwd);
    if (!spawned) {
        return std::unexpected(kelvane::Error(spawned.error()));
    }
    Pane pane(std::move(*spawned), std::move(term), id, width, height);
    if (command) {
        pane.startup_command = StartupCommand{*command, std::chrono::steady_clock::now() + startup_delay};
    }
    return pane;
}

void Pane::on_prompt_ready() {
    if (!startup_command || !terminal.da1_seen) {
        return;
    }
    send_startup_command(false);
}

void Pane::check_startup_deadline(std::chrono::steady_clock::time_point now) {
    if (!startup_command || now < startup_command->deadline) {
        return;
    }
    send_startup_command(true);
}

void Pane::send_startup_command(bool at_deadline) {
    // Cleared before the write: a failed write is not retried.
    std::string line = std::move(startup_command->text);
    startup_command.reset();
    line.push_back('\n');
    auto written = pty.write_all(std::string_view(line));
    if (at_deadline) {
        if (!written) {
            KLOG_ERROR("Failed to send startup command (deadline): {}", written.error().message());
        }
        KLOG_DEBUG("Sent startup command after DA1 + deadline");
    } else {
        if (!written) {
            KLOG_ERROR("Failed to send startup command: {}", written.error().message());
        }
        KLOG_DEBUG("Sent startup command on prompt ready");
    }
}

}  // namespace kelvane::ui::pane
