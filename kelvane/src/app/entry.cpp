#include "app/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/app.hpp"
#include "app/cli.hpp"
#include "config/config.hpp"
#include "platform/error/error.hpp"
#include "platform/log/log.hpp"

namespace kelvane {

namespace {

constexpr std::string_view log_target = "kelvane";

// 0 for a normal end, else the "Error: " report and status 1.
int report(const std::expected<void, Error>& result) {
    if (result) return 0;
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
}

// Steps after the log and the command line: configuration, overrides, print-config.
std::expected<void, Error> run(const Cli& cli, int& status) {
    KLOG_INFO("kelvane starting");

    config::Config config;
    if (cli.config) {
        auto loaded = config::Config::load_from_file(*cli.config);
        if (!loaded) {
            std::fprintf(stderr, "Error loading config: %s\n", loaded.error().to_string().c_str());
            status = 1;
            return {};
        }
        config = std::move(*loaded);
    } else {
        config = config::Config::load();
    }

    if (cli.command) config.general.shell = *cli.command;
    if (cli.working_directory) config.general.working_directory = std::filesystem::path(*cli.working_directory);
    if (cli.font_size) config.font.size = *cli.font_size;
    if (cli.vsync) config.general.vsync = true;
    // --title is accepted and has no effect: the title comes from the configuration.

    if (cli.print_config) {
        auto text = config.serialize();
        if (!text) return std::unexpected(Error(text.error()));
        *text += '\n';
        if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
            return std::unexpected(Error("failed printing to stdout", Error::io(errno)));
        }
        return {};
    }

    if (config.general.vsync) {
        KLOG_INFO("VSync mode enabled (dirty-flag rendering)");
    } else {
        KLOG_INFO("Continuous rendering mode (60fps timer-based)");
    }

    auto app = app::App::create(std::move(config));
    if (!app) {
        if (app.error().exit_status != 1) {
            std::fprintf(stderr, "%s\n", app.error().fatal_text.c_str());
            status = app.error().exit_status;
            return {};
        }
        return std::unexpected(std::move(app.error().error));
    }
    auto result = (*app)->run();
    // Torn down before an error is reported: the children are ended by then.
    app->reset();
    return result;
}

}  // namespace

std::expected<int, std::string> open_log_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(io_error_text(errno));
    auto fail = [fd](std::string message) {
        ::close(fd);
        return std::unexpected(std::move(message));
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(io_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return fail("not a regular file owned by the current user");
    }
    // A hard link planted at the path would have us truncate the file it shares.
    if (st.st_nlink > 1) return fail("the file has more than one link");
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return fail(io_error_text(errno));
    // Back to blocking writes.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error_text(errno));
    return fd;
}

int run_main(int argc, char** argv) {
    // A write to a closed pipe or socket fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto fd = open_log_file(log_file_path);
    if (!fd) {
        std::fprintf(stderr, "Failed to create log file: %s\n", fd.error().c_str());
        return 101;
    }
    if (auto installed = log::install(*fd, log::Filter::from_env()); !installed) {
        std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
        return 101;
    }

    auto cli = Cli::parse(argc, argv, std::cout, std::cerr);
    if (!cli) {
        std::cout.flush();
        return cli.error();
    }

    int status = 0;
    auto result = run(*cli, status);
    return status != 0 ? status : report(result);
}

}  // namespace kelvane
