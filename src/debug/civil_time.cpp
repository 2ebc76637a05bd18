/*
 * Converts seconds since 1970 into UTC date text by plain integer arithmetic. One helper splits
 * the count into calendar fields, and the two formatters print those fields in different layouts.
 * No state is kept between calls.
 */
#include "debug/civil_time.h"

#include <chrono>
#include <cstdio>

namespace qm::debug {
namespace {
struct Civil {
  int64_t year, month, day, hour, minute, second;
};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes whole years, then whole months, off the day count: 5097600 s is 59 days, January and
// February 1970 use up 31 + 28, and the 0 days left make 1 March.
Civil civil(int64_t secs) {
  // Integer division truncates toward zero, so a negative count would give negative clock fields.
  if (secs < 0) secs = 0;
  int64_t days = secs / 86400;
  int64_t year = 1970;
  for (;;) {
    int64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  // December has no entry: days left after November end the loop with month at 12.
  const int64_t months[11] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30};
  int64_t month = 1;
  for (int64_t len : months) {
    if (days < len) break;
    days -= len;
    ++month;
  }
  return {year, month, days + 1, (secs / 3600) % 24, (secs / 60) % 60, secs % 60};
}
}  // namespace

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

std::string iso_utc(int64_t secs) {
  Civil c = civil(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day), static_cast<long long>(c.hour),
                static_cast<long long>(c.minute), static_cast<long long>(c.second));
  return buf;
}

std::string compact_utc(int64_t secs) {
  Civil c = civil(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld-%02lld%02lld%02lld", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day), static_cast<long long>(c.hour),
                static_cast<long long>(c.minute), static_cast<long long>(c.second));
  return buf;
}

}  // namespace qm::debug
