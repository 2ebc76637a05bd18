#pragma once
// Standard error of this process captured as gtest captures it, with the
// log's queued lines written out first (the log writes from a thread of its
// own): what was logged before the capture stays out, what was logged during
// it is in.
#include <string>

namespace qm::test {

void capture_stderr();
std::string captured_stderr();

}  // namespace qm::test
