#pragma once
#include "framework/module.h"

namespace qm::testing {

// Test tracking in terminals: every terminal's output is watched for test runs,
// published to the page as "pty-test-<id>" (the terminal area answers pty_test_run).
fw::Module testing_module();

}  // namespace qm::testing
