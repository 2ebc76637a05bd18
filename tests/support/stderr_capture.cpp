/*
 * Brackets gtest's own capture with a log flush at each end; the calls must pair up.
 */
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace qm::test {

void capture_stderr() {
  (void)flush_log();
  testing::internal::CaptureStderr();
}

std::string captured_stderr() {
  (void)flush_log();
  return testing::internal::GetCapturedStderr();
}

}  // namespace qm::test
