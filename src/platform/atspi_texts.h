#pragma once
// The words of a foreign dialog through the accessibility bus: its labels and
// push buttons, in tree order. Every query has a short time limit; without an
// accessibility bus there is nothing to read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

struct DialogWords {
  std::vector<std::string> texts;    // labels
  std::vector<std::string> buttons;  // push buttons
};

// The showing top-level window of process `pid` whose name is `title`, read
// within about `limit`; nothing when no bus answers or no window matches.
std::optional<DialogWords> atspi_dialog_words(uint32_t pid, const std::string& title,
                                              std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace qm::platform
