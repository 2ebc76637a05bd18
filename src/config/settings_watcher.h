#pragma once
// Tells the page when "quillmere.json" changes. A thread polls the file's
// modification time every 800 ms (metadata only, the file is never read) and
// emits "config-changed" (payload null) whenever it differs from the last one
// seen: on creation, deletion and every rewrite. Changes within one period give
// one event; nothing is sent at start.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "framework/app.h"

namespace qm::config {

inline constexpr std::chrono::milliseconds kWatchInterval{800};

// The polling loop: calls on_change once per observed change of fingerprint.
// Returns only when `stop` becomes true (the program's watcher never stops).
void poll_settings_changes(const std::filesystem::path& path, std::chrono::milliseconds interval,
                           const std::function<void()>& on_change, const std::atomic<bool>& stop);

// The body of the watcher thread: never returns.
[[noreturn]] void watch_settings_file(fw::App app, std::filesystem::path path);

// Set-up step: resolves the settings path, writes the schema beside it when its
// bytes differ and starts the watcher thread. Does nothing when no path resolves.
Status write_schema_and_watch_settings(const fw::App& app);

}  // namespace qm::config
