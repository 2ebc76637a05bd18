/*
 * Turns a window's display scale into a pixel size, picks an app icon image for it, decodes the
 * PNG to RGBA and hands it to the desktop host. apply_window_icon runs these steps and records the
 * size under the label only after the host has accepted the icon, so a failed try is repeated on
 * the next call. forget_window_icon removes that record.
 */
#include "shell/window_icon.h"

#include <png.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "shell/app_icon.h"
#include "core/log.h"

namespace qm::shell {
namespace {
// Label -> the target size the window's icon was last set for. Its lock is a
// leaf, held only for one look-up, store or removal.
std::mutex icon_cache_mutex;
// Callers hold icon_cache_mutex for as long as they use the returned reference.
std::map<std::string, uint32_t, std::less<>>& window_icon_cache() {
  static std::map<std::string, uint32_t, std::less<>> cache;
  return cache;
}

}  // namespace

uint32_t icon_target_size(double scale_factor) {
  // A scale of 1.25 gives 30 and 1.5 gives 36.
  double t = std::round(scale_factor * 24.0);  // std::round takes halves away from zero
  if (!(t > 0)) return 0;                      // negative, zero and NaN
  // Tested before the cast, because converting a double beyond the range of uint32_t is undefined.
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(t);
}

uint32_t icon_image_size(uint32_t target) {
  // The first image large enough is the smallest such only while the list is in ascending size; it
  // must not be empty, as the last image serves larger targets.
  for (const auto& image : app_icon_images())
    if (image.size >= target) return image.size;
  return app_icon_images().back().size;
}

Result<fw::RgbaImage> decode_png(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return fail("not a PNG image");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("invalid PNG: ") + image.message);
  // Set before PNG_IMAGE_SIZE is used, which then counts four bytes a pixel whatever the file's
  // own colour type.
  image.format = PNG_FORMAT_RGBA;
  fw::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("invalid PNG: " + why);
  }
  return out;
}

void apply_window_icon(const fw::App& app, const std::string& label) {
  fw::DesktopHost* desktop = fw::desktop_host(app);
  if (!desktop) return;
  double scale = desktop->scale_factor(label).value_or(1.0);
  uint32_t target = icon_target_size(scale);
  {
    std::lock_guard lock(icon_cache_mutex);
    auto it = window_icon_cache().find(label);
    if (it != window_icon_cache().end() && it->second == target) return;
  }
  uint32_t size = icon_image_size(target);
  const AppIconImage* chosen = nullptr;
  // The size came from this same list, so `chosen` is set; among equal sizes the last one wins.
  for (const auto& image : app_icon_images())
    if (image.size == size) chosen = &image;
  auto report = [&](const std::string& error) {
    log_raw("[window-icon] " + std::to_string(target) + "px entry: " + error);
  };
  auto decoded = decode_png(chosen->bytes());
  if (!decoded) return report(decoded.error().message);
  if (auto set = desktop->set_icon(label, *decoded); !set) return report(set.error().message);
  std::lock_guard lock(icon_cache_mutex);
  window_icon_cache()[label] = target;
}

void forget_window_icon(const std::string& label) {
  std::lock_guard lock(icon_cache_mutex);
  window_icon_cache().erase(label);
}

}  // namespace qm::shell
