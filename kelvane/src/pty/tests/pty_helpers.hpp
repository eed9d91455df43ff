#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pty/unix.hpp"

namespace kelvane::pty::testing {

using namespace std::chrono_literals;
using unix::ChildState;
using unix::Pty;
using unix::WindowSize;

inline constexpr WindowSize default_size{24, 80, 640, 480};

// A fresh directory, removed again with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-pty.XXXXXX").string();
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

    // An executable shell script; returns its absolute path.
    std::string script(const std::string& name, const std::string& body) const {
        auto file = path_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        ::chmod(file.c_str(), 0755);
        return file.string();
    }

private:
    std::filesystem::path path_;
};

// Sets or unsets an environment variable for one scope.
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

// Reads the child's output until it contains `needle` or ten seconds pass; returns all of it.
inline std::string read_until(Pty& pty, std::string_view needle, std::string* sink = nullptr) {
    std::string local;
    std::string& out = sink != nullptr ? *sink : local;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty.master(), POLLIN, 0};
        ::poll(&p, 1, 100);
        std::uint8_t buf[4096];
        for (;;) {
            auto n = pty.read(buf);
            if (!n || *n == 0) {
                break;
            }
            out.append(reinterpret_cast<const char*>(buf), *n);
        }
    }
    return out;
}

// Polls the child until it has ended or ten seconds pass.
inline ChildState wait_exit(Pty& pty) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    ChildState state = pty.try_wait();
    while (!state.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        state = pty.try_wait();
    }
    return state;
}

// Shells started here read no profile of the user: HOME is a fresh directory.
class ShellTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv env_env{"ENV", std::nullopt};
    ScopedEnv bash_env{"BASH_ENV", std::nullopt};

    Pty spawn(std::string_view shell, std::optional<std::filesystem::path> cwd = std::nullopt,
              WindowSize size = default_size) {
        auto pty = Pty::spawn(shell, size, cwd);
        if (!pty) {
            throw std::runtime_error("spawn failed: " + pty.error().to_string());
        }
        return std::move(*pty);
    }
};

}  // namespace kelvane::pty::testing
