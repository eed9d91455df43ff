#pragma once

// Installs the log writer on a temporary file for one scope, so a test can read what
// was logged.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace kelvane::test {

class LogFile {
public:
    explicit LogFile(std::string_view directives) {
        char path[] = "/tmp/kelvane-test-log-XXXXXX";
        int fd = ::mkstemp(path);
        path_ = path;
        EXPECT_TRUE(kelvane::log::install(fd, kelvane::log::Filter::parse(directives)).has_value());
    }
    ~LogFile() {
        kelvane::log::uninstall();
        ::unlink(path_.c_str());
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Everything logged so far.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // How often `needle` occurs in what was logged.
    std::size_t count(const std::string& needle) const {
        std::string t = text();
        std::size_t n = 0;
        for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) {
            ++n;
        }
        return n;
    }

private:
    std::string path_;
};

}  // namespace kelvane::test
