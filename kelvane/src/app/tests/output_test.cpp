// Clipboard updates from the terminal's output.

#include <gtest/gtest.h>

#include <string>

#include "app/core/output.hpp"

namespace kelvane::app {
namespace {

// Checks that clipboard_update turns Set and Clear events into an update whose clipboard and
// primary flags follow the event's selection, keeping Set's text as given. It returns nothing when
// its second argument is false, for a Query, or for text that is not UTF-8.
TEST(ClipboardUpdate, SelectionsAndText) {
    using Kind = terminal::ClipboardEvent::Kind;
    using terminal::ClipboardSelection;
    // Copies the string's raw bytes into the event's data, so a test can pass bytes that are not
    // valid UTF-8.
    auto event = [](Kind kind, ClipboardSelection selection, std::string text) {
        terminal::ClipboardEvent e;
        e.kind = kind;
        e.selection = selection;
        e.data.assign(text.begin(), text.end());
        return e;
    };
    // "hé" is three bytes in UTF-8, and the update's text must match them unchanged.
    auto set_both = clipboard_update(event(Kind::Set, ClipboardSelection::Both, "hé"), true);
    ASSERT_TRUE(set_both);
    EXPECT_TRUE(set_both->clipboard && set_both->primary);
    EXPECT_EQ(set_both->text, "hé");
    auto primary = clipboard_update(event(Kind::Set, ClipboardSelection::Primary, "p"), true);
    ASSERT_TRUE(primary);
    EXPECT_TRUE(!primary->clipboard && primary->primary);
    auto clear = clipboard_update(event(Kind::Clear, ClipboardSelection::Clipboard, ""), true);
    ASSERT_TRUE(clear);
    EXPECT_TRUE(clear->clipboard && !clear->primary && clear->text.empty());

    // With the second argument false, even a Set or a Clear gives no update.
    EXPECT_FALSE(clipboard_update(event(Kind::Set, ClipboardSelection::Both, "x"), false));
    EXPECT_FALSE(clipboard_update(event(Kind::Clear, ClipboardSelection::Both, ""), false));
    EXPECT_FALSE(clipboard_update(event(Kind::Set, ClipboardSelection::Both, "\xff"), true)) << "not UTF-8";
    EXPECT_FALSE(clipboard_update(event(Kind::Query, ClipboardSelection::Clipboard, ""), true));
}

}  // namespace
}  // namespace kelvane::app
