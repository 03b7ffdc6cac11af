// The gtest side of the black-box harness: a fixture that gives each test
// a fresh sandbox, and the checks that the tests share.
#pragma once

#include "sandbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harness {

// Expects a wait status of a normal exit with `code`.
::testing::AssertionResult ExitedWith(std::optional<int> status, int code);

// Names each case of a parameterised test after the `name` of its parameter.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const
    {
        return tested.param.name;
    }
};

// The fixture: one sandbox per test, skipped with a reason where no
// namespace can be made.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Launches with `plan` and returns the supervisor's id; the supervisor
    // may not have written its PID file yet.
    pid_t StartSupervisor(LaunchOptions options);
    pid_t StartSupervisor(const std::string& plan);
};

}  // namespace harness
