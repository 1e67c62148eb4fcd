// Points in time with their zone offset, and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

// A point in time (nanoseconds since the Unix epoch) together with the zone offset it is shown
// in. Two Times are equal when they name the same instant, whatever their offsets.
struct Time {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  // The whole seconds a Time can hold: 1677-09-21T00:12:44Z to 2262-04-11T23:47:15Z.
  static constexpr int64_t kMinUnix = -9'223'372'036;
  static constexpr int64_t kMaxUnix = 9'223'372'035;
  static constexpr bool Representable(int64_t seconds) {
    return seconds >= kMinUnix && seconds <= kMaxUnix;
  }

  // `nanos` is below one second. Seconds outside the representable range (a file dated in the
  // year 2400) are clamped to its nearest end rather than wrapping around.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offset = 0) {
    if (seconds < kMinUnix) return Time{kMinUnix * 1'000'000'000, offset};
    if (seconds > kMaxUnix) return Time{kMaxUnix * 1'000'000'000 + 999'999'999, offset};
    return Time{seconds * 1'000'000'000 + nanos, offset};
  }
  static Time FromTimePoint(Clock::time_point tp, int32_t offset = 0);

  int64_t Unix() const;  // whole seconds, rounded towards the past
  int32_t Nanosecond() const;
  Clock::time_point ToTimePoint() const;
  Time UTC() const { return Time{unix_nanos, 0}; }
  Time Add(Duration d) const { return Time{unix_nanos + d.count(), offset_seconds}; }
  Duration Sub(const Time& earlier) const { return Duration(unix_nanos - earlier.unix_nanos); }
  bool IsZero() const { return unix_nanos == 0 && offset_seconds == 0; }

  friend bool operator==(const Time& a, const Time& b) { return a.unix_nanos == b.unix_nanos; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.unix_nanos <=> b.unix_nanos; }
};

// The current time in the local zone of this machine.
Time Now();
// The current time in UTC.
Time NowUTC();
// The local zone's offset from UTC at the given instant, in seconds.
int32_t LocalOffset(int64_t unix_seconds);

// RFC 3339 with the zone offset ("Z" for 0) and fractional seconds only when not zero, trailing
// zeros dropped: 2024-05-01T10:00:00.5+02:00.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// RFC 3339 with exactly three fractional digits (milliseconds, truncated).
void AppendRFC3339Millis(std::string& out, const Time& t);

// Reads RFC 3339 text (fractional seconds optional, "Z" or an offset).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace tarnwick
