#pragma once
// The application's icon: 14 square PNG images of 16 to 256 pixels, made at
// build time from one drawing (tools/make_icons.cpp) and carried in the program.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::shell {

struct AppIconImage {
  uint32_t size;  // width and height in pixels
  const unsigned char* png;
  size_t length;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(png), length}; }
};

// In ascending size: 16, 20, 24, 30, 32, 36, 40, 48, 54, 60, 64, 96, 128, 256.
std::span<const AppIconImage> app_icon_images();

}  // namespace qm::shell
