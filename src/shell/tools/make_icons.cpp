// Build tool: draws the application's icon once at a large size and scales it
// down to the 14 sizes the program carries, each encoded as PNG, written as the
// C++ source behind app/app_icon.h.
//   quillmere_make_icons <output.cpp> [<folder for the PNG files>]
// The drawing: a rounded square with a dusk-blue gradient holding a pale ring
// with an amber tail, a "Q".
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {
constexpr int kMaster = 1024;
constexpr int kSamples = 4;  // per axis, per master pixel
constexpr std::array<int, 14> kSizes = {16, 20, 24, 30, 32, 36, 40, 48, 54, 60, 64, 96, 128, 256};

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;  // premultiplied
};

Rgba over(Rgba top, Rgba bottom) {
  return {top.r + bottom.r * (1 - top.a), top.g + bottom.g * (1 - top.a), top.b + bottom.b * (1 - top.a),
          top.a + bottom.a * (1 - top.a)};
}

Rgba solid(uint32_t hex, double alpha = 1.0) {
  double r = ((hex >> 16) & 255) / 255.0, g = ((hex >> 8) & 255) / 255.0, b = (hex & 255) / 255.0;
  return {r * alpha, g * alpha, b * alpha, alpha};
}

Rgba mix(Rgba a, Rgba b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Signed distance to a rounded square centred at 0.5 (negative inside).
double rounded_square(double x, double y) {
  const double half = 0.46, radius = 0.2;
  double qx = std::abs(x - 0.5) - (half - radius), qy = std::abs(y - 0.5) - (half - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double capsule(double x, double y, double ax, double ay, double bx, double by, double r) {
  double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - dx * t, py - dy * t) - r;
}

// The colour of one point of the drawing.
Rgba sample(double x, double y) {
  Rgba out;
  if (rounded_square(x, y) > 0) return out;
  out = mix(solid(0x1E2B4A), solid(0x2F5D7C), y);
  double d = std::hypot(x - 0.46, y - 0.46);
  if (d <= 0.27 && d >= 0.165) out = over(solid(0xF5ECD7), out);
  if (capsule(x, y, 0.57, 0.59, 0.79, 0.81, 0.055) <= 0) out = over(solid(0xF2A93B), out);
  return out;
}

std::vector<Rgba> draw_master() {
  std::vector<Rgba> img(size_t(kMaster) * kMaster);
  for (int y = 0; y < kMaster; ++y) {
    for (int x = 0; x < kMaster; ++x) {
      Rgba acc;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Rgba s = sample((x + (sx + 0.5) / kSamples) / kMaster, (y + (sy + 0.5) / kSamples) / kMaster);
          acc.r += s.r, acc.g += s.g, acc.b += s.b, acc.a += s.a;
        }
      }
      const double n = kSamples * kSamples;
      img[size_t(y) * kMaster + x] = {acc.r / n, acc.g / n, acc.b / n, acc.a / n};
    }
  }
  return img;
}

// Area-average down to size x size, then straight (not premultiplied) 8-bit RGBA.
std::vector<uint8_t> scale_down(const std::vector<Rgba>& master, int size) {
  std::vector<uint8_t> out(size_t(size) * size * 4);
  const double step = double(kMaster) / size;
  for (int oy = 0; oy < size; ++oy) {
    for (int ox = 0; ox < size; ++ox) {
      double y0 = oy * step, y1 = y0 + step, x0 = ox * step, x1 = x0 + step;
      Rgba acc;
      double weight = 0;
      for (int my = int(y0); my < int(std::ceil(y1)) && my < kMaster; ++my) {
        double wy = std::min(y1, my + 1.0) - std::max(y0, double(my));
        for (int mx = int(x0); mx < int(std::ceil(x1)) && mx < kMaster; ++mx) {
          double w = wy * (std::min(x1, mx + 1.0) - std::max(x0, double(mx)));
          const Rgba& p = master[size_t(my) * kMaster + mx];
          acc.r += p.r * w, acc.g += p.g * w, acc.b += p.b * w, acc.a += p.a * w;
          weight += w;
        }
      }
      uint8_t* px = &out[(size_t(oy) * size + ox) * 4];
      double a = acc.a / weight;
      auto channel = [&](double premultiplied) {
        double v = a > 0 ? premultiplied / weight / a : 0;
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      px[0] = channel(acc.r);
      px[1] = channel(acc.g);
      px[2] = channel(acc.b);
      px[3] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0, 1.0) * 255));
    }
  }
  return out;
}

std::string encode_png(const std::vector<uint8_t>& rgba, int size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(length, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &length, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(length);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quillmere_make_icons <output.cpp> [<png folder>]\n";
    return 2;
  }
  std::vector<Rgba> master = draw_master();
  std::ostringstream out;
  out << "// Generated by quillmere_make_icons. Do not edit.\n#include \"shell/app_icon.h\"\n\nnamespace qm::shell {\n"
         "namespace {\n";
  for (int size : kSizes) {
    std::string png = encode_png(scale_down(master, size), size);
    if (png.empty()) {
      std::cerr << "cannot encode the " << size << "px image\n";
      return 1;
    }
    if (argc > 2) {
      std::ofstream f(std::filesystem::path(argv[2]) / ("quillmere-" + std::to_string(size) + ".png"), std::ios::binary);
      f << png;
    }
    out << "const unsigned char kIcon" << size << "[] = {";
    for (size_t k = 0; k < png.size(); ++k) {
      if (k % 20 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(png[k])) << ',';
    }
    out << "\n};\n";
  }
  out << "const AppIconImage kImages[] = {\n";
  for (int size : kSizes) out << "    {" << size << ", kIcon" << size << ", sizeof kIcon" << size << "},\n";
  out << "};\n}  // namespace\n\nstd::span<const AppIconImage> app_icon_images() { return kImages; }\n\n"
         "}  // namespace qm::shell\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
