/*
 * Checks how the home, application data and runtime directories are derived from environment
 * variables, each set through a ScopedEnv.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/paths.h"
#include "support/test_support.h"

namespace qm {

TEST(Paths, HomeAndAppData) {
  test::ScopedEnv up("USERPROFILE", std::nullopt);
  test::ScopedEnv home("HOME", "/home/someone");
  test::ScopedEnv appdata("APPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(detect_home()->string(), "/home/someone");
  EXPECT_EQ(app_data_dir()->string(), "/home/someone/.config/dev.quillmere.app");
  {
    test::ScopedEnv a("APPDATA", "/x/appdata");
    EXPECT_EQ(app_data_dir()->string(), "/x/appdata/dev.quillmere.app");
  }
  {
    test::ScopedEnv u("USERPROFILE", "/win/home");
    EXPECT_EQ(detect_home()->string(), "/win/home");
  }
  {
    // A USERPROFILE that is set but empty still wins over HOME: the answer is no home, not
    // /home/someone.
    test::ScopedEnv u("USERPROFILE", "");
    EXPECT_FALSE(detect_home());
  }
  EXPECT_EQ(expand_tilde("~/src", fs::path("/h")), "/h/src");
  EXPECT_EQ(expand_tilde("~", fs::path("/h")), "/h");
  // Only a lone tilde or one followed by a slash stands for the home directory.
  EXPECT_EQ(expand_tilde("~x", fs::path("/h")), "~x");
}

TEST(Paths, RuntimeDirIsPrivate) {
  test::TempDir dir;
  test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().string());
  auto d = runtime_dir();
  ASSERT_TRUE(d);
  struct stat st{};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(d->c_str(), 0755);
  // The directory now exists with mode 0755, so this call has to tighten it, not merely find it.
  ASSERT_TRUE(runtime_dir());
  ::stat(d->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace qm
