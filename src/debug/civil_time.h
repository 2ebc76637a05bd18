#pragma once
// UTC dates for crash and hang reports, by the proleptic Gregorian calendar.
#include <cstdint>
#include <string>

namespace qm::debug {

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock; 0 when the
// clock reads earlier.
int64_t unix_now();

// "2024-03-05T07:08:09Z"; a negative time counts as 0.
std::string iso_utc(int64_t secs);
// "2024-03-05-070809"; a negative time counts as 0.
std::string compact_utc(int64_t secs);

}  // namespace qm::debug
