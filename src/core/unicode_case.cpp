/*
 * Lower-cases text by one of two routes: pure ASCII is lowered byte by byte, and anything else is
 * made valid UTF-8 and given to ICU. If ICU fails, the valid text comes back not lowered, with no
 * sign of the failure.
 */
#include "core/unicode_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "core/unicode_text.h"

namespace qm {
namespace {
struct CaseMapFree {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
}  // namespace

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = is_valid_utf8(text) ? std::string(text) : to_lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapFree> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return valid;
  // The spare bytes cover mappings that lengthen the text, such as "İ", which grows from two bytes
  // to three.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when handed a failed status, so the overflow must be cleared before
    // the second attempt.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                     static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed; the extra byte leaves room for ICU's terminator.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace qm
