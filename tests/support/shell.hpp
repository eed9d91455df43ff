#pragma once

// The fixture of tests that start shells.

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/fixtures.hpp"

namespace kelvane::test {

// Shells started here read no profile of the user: HOME is a fresh directory, and
// ENV and BASH_ENV are unset.
class ShellTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv env_env{"ENV", std::nullopt};
    ScopedEnv bash_env{"BASH_ENV", std::nullopt};
};

}  // namespace kelvane::test
