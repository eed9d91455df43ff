/*
 * Checks the report layout for zero, one and several causes, the conversion of a component error
 * through its to_error(), the system error texts, and that copies share one source chain.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "platform/error/error.hpp"

using kelvane::Error;

namespace {

// The shape component errors take: fixed text per variant, optional source.
struct DemoError {
    enum class Kind { Open, Fork } kind;
    int err;
    Error to_error() const {
        auto source = Error::from_errno(err);
        if (kind == Kind::Open) {
            // The Open variant keeps the errno error as its source. Fork folds that text into its
            // message and has no source.
            return Error("failed to open: " + source.message(), source);
        }
        return Error("fork failed: " + source.message());
    }
};

// Returning a DemoError where an Error is expected goes through the converting constructor that
// calls to_error().
Error fail() { return DemoError{DemoError::Kind::Open, ENOENT}; }

}  // namespace

TEST(Error, ReportWithoutCauses) {
    EXPECT_EQ(Error("no display").report(), "Error: no display\n");
}

TEST(Error, ReportWithOneCause) {
    auto e = Error("outer", Error("inner"));
    EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    inner\n");
}

TEST(Error, ReportNumbersTwoOrMoreCauses) {
    // Each context() call wraps the previous error, so "a" is outermost and "c" is the deepest
    // cause.
    auto e = Error("c").context("b").context("a");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(e.report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(Error, ComponentErrorConvertsWithSource) {
    Error e = fail();
    EXPECT_EQ(e.message(), "failed to open: ENOENT: No such file or directory");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->message(), "ENOENT: No such file or directory");
    Error f = DemoError{DemoError::Kind::Fork, EAGAIN};
    EXPECT_EQ(f.source(), nullptr);
}

TEST(Error, SystemErrorTexts) {
    EXPECT_EQ(kelvane::errno_text(ENOENT), "ENOENT: No such file or directory");
    EXPECT_EQ(kelvane::io_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::io(EACCES).message(), "Permission denied (os error 13)");
}

TEST(Error, CopiesShareTheChain) {
    Error a = Error("x", Error("y"));
    // The copy holds the same shared source, so both errors render alike.
    Error b = a;
    EXPECT_EQ(b.source()->message(), "y");
    EXPECT_EQ(a.report(), b.report());
}
