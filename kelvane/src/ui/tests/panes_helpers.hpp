#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ui/manager.hpp"
#include "ui/pane.hpp"

namespace kelvane::ui::testing {

using namespace std::chrono_literals;

// A fresh directory, removed again with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-ui.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

    // An executable /bin/sh script; returns its absolute path.
    std::string script(const std::string& name, const std::string& body) const {
        auto file = path_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        ::chmod(file.c_str(), 0755);
        return file.string();
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// One pass of the main loop's pseudo-terminal step for one pane: output into the
// terminal, replies back to the child, then the start-up-command triggers.
// Returns the bytes read.
inline std::string pump(pane::Pane& p, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = p.pty.read(buf);
        if (!n || *n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf), *n);
        p.terminal.input(std::span<const std::uint8_t>(buf, *n));
    }
    while (!p.terminal.responses.empty()) {
        (void)p.pty.write_all(std::string_view(p.terminal.responses.front()));
        p.terminal.responses.pop_front();
    }
    if (p.terminal.prompt_ready) {
        p.terminal.prompt_ready = false;
        p.on_prompt_ready();
    }
    if (p.startup_command) {
        p.check_startup_deadline(now);
    }
    return out;
}

// Pumps `p` until `done` holds or ten seconds pass; returns whether it held.
inline bool pump_until(pane::Pane& p, const std::function<bool()>& done, std::string* output = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd fd{p.pty.master(), POLLIN, 0};
        ::poll(&fd, 1, 20);
        std::string got = pump(p);
        if (output != nullptr) {
            *output += got;
        }
    }
    return true;
}

// Shells started here read no profile of the user: HOME is a fresh directory.
class ShellTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv env_env{"ENV", std::nullopt};
    ScopedEnv ps1_env{"PS1", "$ "};
};

}  // namespace kelvane::ui::testing
