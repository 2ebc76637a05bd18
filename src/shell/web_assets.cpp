/*
 * Finds the path by binary search in the sorted table and unpacks the match anew on each call,
 * into a buffer of its recorded original size.
 */
#include "shell/web_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/log.h"

namespace qm::shell {

std::optional<fw::Asset> web_asset(std::string_view path) {
  auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return std::nullopt;
  fw::Asset out;
  out.mime = std::string(it->mime);
  out.body.resize(it->original_size);
  size_t decoded = out.body.size();
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that yields fewer is refused as well.
  if (BrotliDecoderDecompress(it->size, it->data, &decoded, reinterpret_cast<uint8_t*>(out.body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->original_size) {
    log_line("assets", "the embedded asset " + std::string(path) + " could not be decompressed");
    return std::nullopt;
  }
  return out;
}

}  // namespace qm::shell
