/*
 * Runs the settings poller on its own thread against a file that is created, touched and deleted,
 * counting callbacks in an atomic. Each step waits for its count before the next begins, since two
 * changes between polls could be seen as one.
 */
#include "config/settings_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_support.h"

namespace qm::config {
namespace {
namespace fs = std::filesystem;

TEST(SettingsWatcher, OneChangePerCreationRewriteAndDeletion) {
  test::TempDir dir;
  auto path = dir / "quillmere.json";
  std::atomic<int> changes{0};
  std::atomic<bool> stop{false};
  std::thread watcher([&] { poll_settings_changes(path, std::chrono::milliseconds(10), [&] { ++changes; }, stop); });

  // Nothing at start, even across many polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(changes.load(), 0);

  test::write_text(path, "{}");
  EXPECT_TRUE(test::wait_until([&] { return changes.load() == 1; }));

  // Only the timestamps move here; the content is still "{}", yet it counts as a rewrite.
  timespec later[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_TRUE(test::wait_until([&] { return changes.load() == 2; }));

  fs::remove(path);
  EXPECT_TRUE(test::wait_until([&] { return changes.load() == 3; }));

  // The flag must be set before the join, which waits for the polling loop to end.
  stop = true;
  watcher.join();
  EXPECT_EQ(changes.load(), 3);
}

}  // namespace
}  // namespace qm::config
