// Key actions end to end: build/bin/kelvane driven by xdotool; the shells of its panes
// write which terminal they run on, and its size, into files of the temporary home.

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>

#include "tests/support/e2e.hpp"

namespace {

using namespace kelvane::e2e;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Keys : public ::testing::Test {
protected:
    // The standard test configuration, or `config` as config.toml.
    void start(std::map<std::string, std::string> env = {}, const std::string& config = "") {
        if (config.empty()) {
            k_.configure("/bin/bash");
        } else {
            k_.home().write("config/kelvane/config.toml", config);
        }
        k_.start({}, std::move(env));
        window_ = k_.window();
        ASSERT_TRUE(window_) << k_.stderr_text() << read_file(log_path);
        // The first prompt: the shell is reading.
        ASSERT_EQ(shell("echo ready"), "ready") << read_file(log_path);
    }

    // Presses key combinations (xdotool names, e.g. "alt+t") in the window.
    void key(const std::string& combo) { k_.key(*window_, combo); }

    // The output of `command` run by the focused pane's shell.
    std::optional<std::string> shell(const std::string& command) {
        const std::string name = "out" + std::to_string(outputs_++);
        k_.type_line(*window_, command + " > " + k_.dir() + "/" + name);
        return k_.wait_file(name);
    }

    std::optional<std::string> tty() { return shell("tty"); }

    // The window's bottom right corner shows `want`, the background, once.
    void background_is(Rgb want) {
        std::optional<Image> img;
        eventually([&] {
            img = k_.screenshot(*window_);
            return img && near(img->at(img->width - 4, img->height - 4), want);
        });
        ASSERT_TRUE(img);
        const Rgb corner = img->at(img->width - 4, img->height - 4);
        EXPECT_TRUE(near(corner, want)) << show(corner);
    }

    std::size_t tabs() {
        const std::string out = k_.ctl({"info"}).out;
        const auto at = out.find("\"tabs\": ");
        return at == std::string::npos ? 0 : std::stoul(out.substr(at + 8));
    }

    // Rows and columns of the focused pane.
    std::pair<int, int> size() {
        auto text = shell("stty size");
        if (!text) return {0, 0};
        int rows = 0, cols = 0;
        std::sscanf(text->c_str(), "%d %d", &rows, &cols);
        return {rows, cols};
    }

    Kelvane k_{wm_display()};
    std::optional<std::uint32_t> window_;
    int outputs_ = 0;
};

TEST_F(Keys, TabsSplitsAndFocus) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto a = tty();
    ASSERT_TRUE(a);
    const auto [rows, cols] = size();
    ASSERT_GT(cols, 20);

    // Alt+h: side by side, the new pane focused.
    key("alt+h");
    const auto b = tty();
    ASSERT_TRUE(b);
    EXPECT_NE(*b, *a);
    const auto [b_rows, b_cols] = size();
    EXPECT_LT(b_cols, cols / 2 + 1);
    EXPECT_EQ(b_rows, rows);

    key("alt+Left");
    EXPECT_EQ(tty(), a);

    // Alt+v divides the left pane: stacked, the new one below.
    key("alt+v");
    const auto c = tty();
    ASSERT_TRUE(c);
    EXPECT_NE(*c, *a);
    EXPECT_NE(*c, *b);
    const auto [c_rows, c_cols] = size();
    EXPECT_LT(c_rows, rows / 2 + 1);
    EXPECT_EQ(c_cols, b_cols);

    key("alt+Up");
    EXPECT_EQ(tty(), a);
    key("alt+Right");
    EXPECT_EQ(tty(), b);
    key("alt+Down");  // nothing below the right pane
    EXPECT_EQ(tty(), b);

    // Alt+t: a second tab with one pane; Alt+1 and Alt+2 switch between the tabs.
    key("alt+t");
    const auto d = tty();
    ASSERT_TRUE(d);
    EXPECT_NE(*d, *a);
    EXPECT_NE(*d, *b);
    EXPECT_NE(*d, *c);
    key("alt+1");
    EXPECT_EQ(tty(), b) << "the first tab keeps its focused pane";
    key("alt+2");
    EXPECT_EQ(tty(), d);
    key("alt+3");  // no third tab: consumed, nothing changes
    EXPECT_EQ(tty(), d);
    EXPECT_TRUE(k_.running());
}

TEST_F(Keys, SearchModeTakesTheKeysUntilReturnOrEscape) {
    ASSERT_NO_FATAL_FAILURE(start({{"KELVANE_LOG", "debug"}}));
    key("ctrl+shift+f");
    // These go to the query, Return leaves search mode: the shell sees none of them.
    key("x y z Return");
    EXPECT_EQ(shell("echo after-return"), "after-return");

    key("ctrl+shift+f");
    key("q w Escape");
    EXPECT_EQ(shell("echo after-escape"), "after-escape");

    // Typed characters are logged without the character.
    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("Key press: Char(..), modifiers: ctrl=false, shift=false, alt=false"), std::string::npos);
    EXPECT_EQ(log.find("Char('"), std::string::npos);
    EXPECT_TRUE(k_.running());
}

TEST_F(Keys, FontSizeKeysChangeTheColumns) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto [rows, cols] = size();
    ASSERT_GT(cols, 0);

    key("ctrl+shift+plus");
    const auto big = size();
    EXPECT_LT(big.second, cols);
    EXPECT_LE(big.first, rows);
    EXPECT_TRUE(k_.log_line("Changing font size to 15"));

    key("ctrl+equal");
    // 16 points may round to the same cell width as 15.
    const auto bigger = size();
    EXPECT_LE(bigger.second, big.second);
    EXPECT_LE(bigger.first, big.first);
    key("ctrl+shift+underscore");
    EXPECT_EQ(size(), big);
    key("ctrl+shift+parenright");
    EXPECT_EQ(size(), std::make_pair(rows, cols));
}

TEST_F(Keys, ReloadsRecolourThePanes) {
    ASSERT_NO_FATAL_FAILURE(start());
    background_is({0x10, 0x20, 0x30});

    // SIGHUP: the full reload.
    auto config = read_file(k_.home().path() / "config/kelvane/config.toml");
    k_.home().write("config/kelvane/config.toml", config.replace(config.find("#102030"), 7, "#603020"));
    ASSERT_EQ(::kill(k_.pid(), SIGHUP), 0);
    background_is({0x60, 0x30, 0x20});
    EXPECT_TRUE(k_.log_line("Reloaded 27 keybindings from config"));

    // The reload key.
    k_.home().write("config/kelvane/config.toml", config.replace(config.find("#603020"), 7, "#206040"));
    key("ctrl+shift+r");
    background_is({0x20, 0x60, 0x40});
    EXPECT_TRUE(k_.running());
}

// A configuration file with a typo: the three reloads replace nothing (the defaults
// would bring tokyo night's background and bind Alt+T to a new tab again), and a
// corrected file is taken.
TEST_F(Keys, FailedReloadsKeepWhatRuns) {
    const std::string path = (k_.home().path() / "config/kelvane/config.toml").string();
    const std::string config = "[general]\nshell = \"/bin/bash\"\n\n[font]\nfamily = \"DejaVu Sans Mono\"\n\n"
                               "[window]\ntitle = \"" + k_.title() + "\"\n\n[colors]\npreset = \"gruvbox\"\n\n"
                               "[keybinds]\n\"alt+t\" = \"none\"\n";
    ASSERT_NO_FATAL_FAILURE(start({}, config));
    const Rgb gruvbox{0x28, 0x28, 0x28};
    ASSERT_NO_FATAL_FAILURE(background_is(gruvbox));
    auto alt_t_opens_nothing = [&] {
        key("alt+t");
        EXPECT_EQ(shell("echo typed"), "typed");  // Alt+T went to the shell before this
        EXPECT_EQ(tabs(), 1u);
    };
    alt_t_opens_nothing();

    std::string typo = config;
    typo.replace(typo.find("\"gruvbox\""), 9, "\"gruvbox");
    k_.home().write("config/kelvane/config.toml", typo);
    const std::string failure = "Failed to parse " + path + ": TOML parse error at line ";
    key("ctrl+shift+r");
    ASSERT_TRUE(k_.log_line("ERROR kelvane::app: Config reload failed, nothing replaced: " + failure));
    ASSERT_EQ(::kill(k_.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return count(read_file(log_path), "Config reload failed, nothing replaced") == 2; }));
    const CtlRun reload = k_.ctl({"reload"});
    EXPECT_EQ(reload.status, 1);
    EXPECT_NE(reload.out.find("Error: Failed to reload: " + failure), std::string::npos) << reload.out;
    EXPECT_EQ(count(read_file(log_path), "Config reload failed, nothing replaced"), 3u);

    alt_t_opens_nothing();
    background_is(gruvbox);
    EXPECT_EQ(read_file(log_path).find("Config reloaded"), std::string::npos);

    k_.home().write("config/kelvane/config.toml", config.substr(0, config.find("[keybinds]")) +
                                                      "background = \"#603020\"\n\n[keybinds]\n\"alt+t\" = \"none\"\n");
    EXPECT_EQ(k_.ctl({"reload"}).status, 0);
    background_is({0x60, 0x30, 0x20});
    EXPECT_TRUE(k_.running());
}

TEST_F(Keys, PasteAndFullscreen) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Ctrl+Shift+V asks for the CLIPBOARD selection; xclip owns it (in the foreground:
    // without -quiet it forks, and $! is a parent that is gone at once).
    const std::string file = k_.dir() + "/pasted";
    const std::string xclip = capture("printf 'echo pasted > " + file + "' | DISPLAY=" + k_.display() +
                                      " xclip -quiet -selection clipboard -loops 1 >/dev/null 2>&1 & echo $!");
    // xclip ends once it has answered the paste request: kelvane then has the answer
    // queued before any later key.
    auto xclip_gone = [pid = xclip.substr(0, xclip.find('\n'))] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.empty() || line.find(") Z ") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] {
        return capture("DISPLAY=" + k_.display() + " xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                   .find("UTF8_STRING") != std::string::npos;
    }));
    key("ctrl+shift+v");
    ASSERT_TRUE(eventually(xclip_gone)) << "the paste was never asked for";
    key("Return");
    EXPECT_EQ(k_.wait_file("pasted"), "pasted");

    // F11 asks the window manager for fullscreen, and again to leave it.
    auto geometry = [&] {
        const std::string out =
            capture("DISPLAY=" + k_.display() + " xdotool getwindowgeometry " + std::to_string(*window_));
        return out.substr(out.find("Geometry: ") + 10, out.find('\n', out.find("Geometry: ")) - out.find("Geometry: ") - 10);
    };
    const std::string normal = geometry();
    key("F11");
    EXPECT_TRUE(eventually([&] { return geometry() == "1280x1024"; })) << geometry();
    key("F11");
    EXPECT_TRUE(eventually([&] { return geometry() == normal; })) << geometry() << " " << normal;
    EXPECT_TRUE(k_.running());
}

}  // namespace
