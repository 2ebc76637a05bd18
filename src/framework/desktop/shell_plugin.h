#pragma once
// The "shell" plug-in: process launching and opening files and addresses with
// the user's default program. It offers no command to pages; what it provides
// is the Shell facility as managed state, which other plug-ins (the navigation
// guard) take from the application.
#include <functional>
#include <string>

#include "core/result.h"
#include "framework/app.h"
#include "platform/open_external.h"

namespace qm::fw {

class Shell {
 public:
  using Opener = std::function<Status(const std::string& target, platform::OpenFinished finished)>;
  explicit Shell(Opener opener = platform::open_with_default_program) : opener_(std::move(opener)) {}

  // Opens the target with its default program without waiting for that
  // program; `finished` hears how the opener ended. Call it off the main thread.
  Status open(const std::string& target, platform::OpenFinished finished = {}) const {
    return opener_(target, std::move(finished));
  }

 private:
  Opener opener_;
};

// `opener` replaces xdg-open (tests).
Plugin shell_plugin(Shell::Opener opener = platform::open_with_default_program);

}  // namespace qm::fw
