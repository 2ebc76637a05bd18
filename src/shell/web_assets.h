#pragma once
// The page's assets, carried in the program brotli-compressed: the build
// turns every file under web/ into a generated table (tools/embed_assets.cpp).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "framework/desktop/asset_server.h"

namespace qm::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to web/, with "/" separators
  std::string_view mime;
  const unsigned char* data;  // brotli stream
  size_t size;
  size_t original_size;
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The decompressed asset at a path, or nothing.
std::optional<fw::Asset> web_asset(std::string_view path);

}  // namespace qm::shell
