#pragma once

// Test helpers: a temporary directory, scoped environment variables and a capture
// of the log lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace kelvane::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `text` to `relative`, creating the directories on the way.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
        auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) a variable and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Installs the log writer on a temporary file with every level enabled; `lines()`
// gives "LEVEL target: message" without the time stamps.
class LogCapture {
public:
    LogCapture() {
        auto file = dir_.path() / "log";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::uninstall();
        auto ok = log::install(fd, log::Filter::parse("trace"));
        EXPECT_TRUE(ok.has_value());
    }
    ~LogCapture() { log::uninstall(); }

    std::vector<std::string> lines() const {
        std::ifstream in(dir_.path() / "log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            // "2026-12-16T03:29:24.000042Z  INFO target: message"
            auto pos = line.find("Z ");
            std::string rest = pos == std::string::npos ? line : line.substr(pos + 2);
            while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            out.push_back(rest);
        }
        return out;
    }

    // The lines at `level` and above whose text starts with "LEVEL target:".
    std::vector<std::string> matching(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.starts_with(prefix)) out.push_back(l);
        }
        return out;
    }

private:
    TempDir dir_;
};

}  // namespace kelvane::test
