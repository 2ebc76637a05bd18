#pragma once
#include "framework/app.h"

namespace qm::lib {

// Runs an application command by name. Answers through the invoke's responder
// and returns true for every known name; returns false (answering nothing) for
// any other name, so the framework answers "Command <name> not found".
bool dispatch_command(const fw::App& app, fw::Invoke& invoke);

struct CommandEntry;
// Runs one entry the way its kind says (the mechanism behind dispatch_command).
void dispatch_entry(const CommandEntry& entry, const fw::App& app, fw::Invoke& invoke);

// Where a fault inside a command ends up (the crash handler, once installed).
void set_fault_reporter(std::function<void(const std::string&)> reporter);

}  // namespace qm::lib
