// `cmake --install` of the build tree into a temporary prefix: the two programs in its
// bin/ and nothing else, and the installed kelvane runs.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// Result of one shell command; status stays -1 when popen fails or the command ends without a
// normal exit, such as by a signal.
struct Outcome {
    int status = -1;
    std::string out;  // standard output and error
};

// A shell command line, its output and exit status.
Outcome run(const std::string& command) {
    Outcome r;
    // Appending 2>&1 sends standard error into the same pipe, so failure messages from cmake or
    // the programs show up in the assertion output.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    // Reads until fread returns 0, so all output is collected before pclose waits for the child.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(Install, PutsTheTwoProgramsInThePrefix) {
    kelvane::test::TempDir prefix;
    const Outcome install = run(quoted(std::getenv("KELVANE_CMAKE")) + " --install " +
                            quoted(std::getenv("KELVANE_BUILD_DIR")) + " --prefix " + quoted(prefix.path()));
    ASSERT_EQ(install.status, 0) << install.out;

    std::vector<std::string> files;
    // Directories such as bin itself are skipped, so only files, as paths relative to the prefix,
    // are compared.
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), prefix.path()).string());
    }
    // Sorting makes the comparison independent of directory iteration order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bin/kelvane", "bin/kelvanectl"}));
    for (const char* program : {"bin/kelvane", "bin/kelvanectl"}) {
        EXPECT_NE(fs::status(prefix.path() / program).permissions() & fs::perms::owner_exec, fs::perms::none)
            << program;
    }

    // The installed binary must run from its new location and print the default configuration.
    const Outcome printed = run(quoted(prefix.path() / "bin/kelvane") + " --print-config");
    EXPECT_EQ(printed.status, 0) << printed.out;
    EXPECT_TRUE(printed.out.starts_with("[general]\n")) << printed.out;
    EXPECT_NE(printed.out.find("[font]\nfamily = \"monospace\"\nsize = 14.0\n"), std::string::npos) << printed.out;
    const Outcome version = run(quoted(prefix.path() / "bin/kelvanectl") + " --version");
    EXPECT_EQ(version.status, 0) << version.out;
}

}  // namespace
