// Window icons: the size table, the carried images, and setting an icon only
// when a window's needed size changes (scale factors injected by the host).
#include <gtest/gtest.h>

#include "shell/app_icon.h"
#include "shell/window_event_handler.h"
#include "shell/window_icon.h"
#include "desktop_test_app.h"

namespace qm::test {
namespace {

// The target is 24 times the scale, rounded to a whole number, and the image is then picked for
// that target. Scale 1.75 gives 42, which has no image of its own, so 48 is used; 0.6 gives 14.4,
// so target 14 and image 16.
TEST(WindowIcon, ScaleFactorToTargetAndImage) {
  struct Case {
    double scale;
    uint32_t target;
    uint32_t image;
  };
  // Zero, negative and NaN scales all end at target 0, which still gets the smallest image. A huge
  // scale stops at the largest uint32_t value instead of wrapping round.
  for (auto c : {Case{1.0, 24, 24}, Case{1.25, 30, 30}, Case{1.5, 36, 36}, Case{1.75, 42, 48}, Case{2.0, 48, 48},
                 Case{3.0, 72, 96}, Case{5.5, 132, 256}, Case{0.6, 14, 16}, Case{0.5, 12, 16},
                 Case{0.6875, 17, 20},  // 16.5 rounds away from zero
                 Case{0.0, 0, 16}, Case{-2.0, 0, 16}, Case{std::nan(""), 0, 16}, Case{1e12, 4294967295u, 256},
                 Case{1.3333, 32, 32}, Case{2.25, 54, 54}, Case{2.5, 60, 60}, Case{2.6667, 64, 64},
                 Case{1.6667, 40, 40}, Case{5.0, 120, 128}})
    EXPECT_EQ(std::pair(shell::icon_target_size(c.scale), shell::icon_image_size(shell::icon_target_size(c.scale))),
              std::pair(c.target, c.image))
        << "scale " << c.scale;
  // Every boundary of the table: the smallest image at least as large.
  struct Edge {
    uint32_t target, image;
  };
  // Targets above 256 have no image at least as large, so they get the largest one.
  for (auto e : {Edge{16, 16}, Edge{17, 20}, Edge{20, 20}, Edge{21, 24}, Edge{25, 30}, Edge{31, 32}, Edge{33, 36},
                 Edge{37, 40}, Edge{41, 48}, Edge{49, 54}, Edge{55, 60}, Edge{61, 64}, Edge{65, 96}, Edge{97, 128},
                 Edge{128, 128}, Edge{129, 256}, Edge{100000, 256}})
    EXPECT_EQ(shell::icon_image_size(e.target), e.image) << e.target;
}

TEST(WindowIcon, CarriedImagesDecodeAtTheirSizes) {
  std::vector<uint32_t> sizes;
  for (const auto& image : shell::app_icon_images()) {
    sizes.push_back(image.size);
    auto rgba = shell::decode_png(image.bytes());
    // The assertion has to end the test here, because the checks below read through the decoded
    // result.
    ASSERT_TRUE(rgba) << image.size << ": " << rgba.error().message;
    EXPECT_EQ(rgba->width, image.size);
    EXPECT_EQ(rgba->height, image.size);
    // Four bytes per pixel, with alpha at offset 3, which the two checks below rely on.
    EXPECT_EQ(rgba->pixels.size(), size_t(image.size) * image.size * 4);
    // Opaque in the middle, transparent in the corner.
    size_t mid = (size_t(image.size / 2) * image.size + image.size / 2) * 4;
    EXPECT_EQ(rgba->pixels[mid + 3], 255);
    EXPECT_EQ(rgba->pixels[3], 0);
  }
  // The order counts as well as the sizes: the images must come in ascending order.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 20, 24, 30, 32, 36, 40, 48, 54, 60, 64, 96, 128, 256}));
  EXPECT_FALSE(shell::decode_png("not a png at all"));
  // Forty bytes keep the 8-byte PNG signature and the 25-byte header chunk but end inside the next
  // chunk, so decoding has to fail after a valid start.
  std::string truncated(shell::app_icon_images()[0].bytes().substr(0, 40));
  EXPECT_FALSE(shell::decode_png(truncated));
}

class IconApp : public ::testing::Test {
 protected:
  // The icon cache is process-wide: start each test without entries for our windows.
  void SetUp() override {
    shell::forget_window_icon("icon-main");
    shell::forget_window_icon("icon-detached");
  }
  // An entry reads "icon", the label, then the size. At the scales used in these tests target and
  // image size are equal, so the entries don't show which of the two is recorded.
  std::vector<std::string> icons() {
    return t.on_main_value<std::vector<std::string>>([&] {
      std::vector<std::string> out;
      for (const auto& op : t.host().ops)
        if (op.starts_with("icon ")) out.push_back(op);
      return out;
    });
  }
  void focus(const std::string& label) {
    t.on_main([&] { shell::handle_window_event(t.app(), {.kind = fw::WindowEventKind::Focused, .label = label}); });
  }
  // The host's scale and the event's scale are set to the same value, so the two sources never
  // disagree.
  void rescale(const std::string& label, double scale) {
    t.on_main([&] {
      t.host().scale[label] = scale;
      shell::handle_window_event(t.app(), {.kind = fw::WindowEventKind::ScaleFactorChanged, .label = label, .scale_factor = scale});
    });
  }
  DesktopTestApp t{{"icon-main", "icon-detached"}};
};

TEST_F(IconApp, SetOncePerSizeAndAgainAfterAScaleChange) {
  t.on_main([&] { t.host().scale["icon-main"] = 1.0; });
  focus("icon-main");
  focus("icon-main");
  EXPECT_EQ(icons(), std::vector<std::string>{"icon icon-main 24"});
  rescale("icon-main", 2.0);
  rescale("icon-main", 2.0);
  EXPECT_EQ(icons(), (std::vector<std::string>{"icon icon-main 24", "icon icon-main 48"}));
  // No scale factor from the host: 1.0.
  focus("icon-detached");
  EXPECT_EQ(icons().back(), "icon icon-detached 24");
}

// If the failed attempt were remembered as size 36, the second focus would find nothing changed
// and the list would stay empty.
TEST_F(IconApp, FailureLeavesNoEntrySoTheNextEventTriesAgain) {
  t.on_main([&] {
    t.host().scale["icon-main"] = 1.5;
    t.host().icon_failure = "the window is gone";
  });
  focus("icon-main");
  EXPECT_TRUE(icons().empty());
  t.on_main([&] { t.host().icon_failure.reset(); });
  focus("icon-main");
  EXPECT_EQ(icons(), std::vector<std::string>{"icon icon-main 36"});
}

TEST_F(IconApp, DestroyingOneWindowForgetsOnlyItsOwnEntry) {
  focus("icon-main");
  focus("icon-detached");
  t.on_main([&] { shell::handle_window_event(t.app(), {.kind = fw::WindowEventKind::Destroyed, .label = "icon-detached"}); });
  focus("icon-main");      // still cached: nothing set
  focus("icon-detached");  // a window with this label again: set anew
  // One entry for icon-main shows its cache survived the other window's end; the repeated
  // icon-detached entry, at an unchanged size, shows that one was dropped.
  EXPECT_EQ(icons(), (std::vector<std::string>{"icon icon-main 24", "icon icon-detached 24", "icon icon-detached 24"}));
}

}  // namespace
}  // namespace qm::test
