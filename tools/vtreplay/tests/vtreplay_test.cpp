#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Outcome {
    int status;
    std::string out;
};

std::string bin() {
    const char* dir = std::getenv("KELVANE_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/vtreplay";
}

Outcome run(const std::string& args) {
    std::string cmd = bin() + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Outcome r{-1, {}};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string temp_file(const std::string& bytes) {
    char path[] = "/tmp/vtreplay-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

}  // namespace

TEST(Vtreplay, PrintsTheState) {
    // Longer than one 4096-byte chunk, with a sequence split across the chunk boundary.
    std::string input(4094, 'x');
    input += "\x1b[2J\x1b[H" "\x1b[1;4:2;38;2;1;2;3;44mA\x1b[0m\x1b]8;;u\x07" "b\x1b]8;;\x07\r\nabcd\x1b]2;T\x07\x1b[c\x1b[?2004h";
    std::string path = temp_file(input);
    Outcome r = run("--cols 4 --rows 3 --cells " + path);
    unlink(path.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["cols"], 4);
    EXPECT_EQ(j["rows"], 3);
    EXPECT_EQ(j["cursor"], (nlohmann::json{{"row", 1}, {"col", 4}, {"visible", true}}));
    EXPECT_EQ(j["title"], "T");
    EXPECT_EQ(j["alt_screen"], false);
    EXPECT_EQ(j["screen"], (nlohmann::json{"Ab", "abcd", ""}));
    EXPECT_EQ(j["wrapped"], (nlohmann::json{false, false, false}));
    EXPECT_EQ(j["scrollback"].size(), 1024u);  // 4094 x in rows of 4, the last three kept by ED 2
    EXPECT_EQ(j["replies"], "\x1b[?64;1;2;6;9;15;18;21;22c");
    EXPECT_EQ(j["modes"]["bracketed_paste"], true);
    EXPECT_EQ(j["modes"]["mouse_mode"], 0);
    EXPECT_EQ(j["modes"].size(), 14u);
    EXPECT_EQ(j["hyperlinks"], (nlohmann::json{{"1", "u"}}));
    EXPECT_TRUE(j["cwd"].is_null());
    ASSERT_EQ(j["cells"].size(), 6u);
    EXPECT_EQ(j["cells"][0], (nlohmann::json{{"row", 0},
                                             {"col", 0},
                                             {"c", "A"},
                                             {"fg", "#010203"},
                                             {"bg", 4},
                                             {"attrs", {"bold", "underline:2"}}}));
    EXPECT_EQ(j["cells"][1]["attrs"], (nlohmann::json{"hyperlink:1"}));
    EXPECT_EQ(j["cells"][1]["fg"], "default");
}

TEST(Vtreplay, ReadsStandardInput) {
    Outcome r = run("--rows 2 < /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["cols"], 80);
    EXPECT_EQ(j["screen"], (nlohmann::json{"", ""}));
    EXPECT_FALSE(j.contains("cells"));
}

TEST(Vtreplay, Errors) {
    Outcome missing = run("/nonexistent/file");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("cannot open /nonexistent/file"), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("No such file or directory"), std::string::npos) << missing.out;
    EXPECT_EQ(run("--cols x").status, 2);
    EXPECT_EQ(run("--rows").status, 2);
    EXPECT_EQ(run("--bogus").status, 2);
}
