/*
 * Converts between instants in nanoseconds since 1970 and RFC 3339 text, and finds the local
 * offset for the current time. A Time pairs the instant with an offset that affects only how it is
 * shown. Formatting adds the offset, splits the sum into days and time of day, and has
 * CivilFromDays make the date; parsing runs the other way through DaysFromCivil and subtracts the
 * offset. Divisions that may meet times before 1970 go through FloorDiv, so remainders stay
 * non-negative. The one piece of shared state is the cached local offset.
 */
#include "base/time.h"

#include <time.h>

#include <atomic>

#include "base/text.h"

namespace tarnwick {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division rounds toward zero, so one is taken off when the signs differ and there is a
// remainder: FloorDiv(-1, 900) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to civil date (proleptic Gregorian), after H. Hinnant.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March, so a leap day is the last day of its
  // year and does not shift the months before it.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  // The day within a 400-year era of 146097 days. Day 0 gives era 4, doe 135080, yoe 369 and doy
  // 306, which is day 1 of month 1; the step for January and February then turns 1969 into 1970.
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The inverse of CivilFromDays, with the same March-based year. 1970-01-01 becomes year 1969, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes `v` (≥ 0) with at least `width` digits, zero-padded; returns the end.
char* PutDigits(char* p, int64_t v, int width) {
  // Digits come out lowest first and are copied back in reverse. An int64 has at most 19 of them,
  // and `width` must not exceed the buffer either.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *p++ = buf[--n];
  return p;
}

// Writes date, time and the seconds' fraction; `frac_digits` < 0 means "as many as needed".
// Every log line passes through here, so the text is put together in a local buffer and
// appended once.
void AppendTime(std::string& out, const Time& t, int frac_digits) {
  // The offset is added first, so every field below, the date included, is that of the local
  // clock.
  const int64_t local = t.unix_nanos + static_cast<int64_t>(t.offset_seconds) * kNanosPerSecond;
  const int64_t secs = FloorDiv(local, kNanosPerSecond);
  const int64_t nanos = local - secs * kNanosPerSecond;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];  // int64 nanoseconds reach the years 1677 to 2262: at most about 45 characters
  char* p = buf;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  p = PutDigits(p, y, 4);
  *p++ = '-';
  p = PutDigits(p, m, 2);
  *p++ = '-';
  p = PutDigits(p, d, 2);
  *p++ = 'T';
  p = PutDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, sod % 60, 2);
  if (frac_digits > 0) {
    *p++ = '.';
    p = PutDigits(p, nanos / 1'000'000, 3);  // only milliseconds are asked for
  } else if (frac_digits < 0 && nanos != 0) {
    *p++ = '.';
    // All nine digits are written before trailing zeros are cut, since leading zeros count:
    // 5,000,000 ns is 005000000 and prints as .005.
    char* frac_end = PutDigits(p, nanos, 9);
    while (frac_end[-1] == '0') --frac_end;  // nanos != 0, so a non-zero digit stops this
    p = frac_end;
  }
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = t.offset_seconds;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    p = PutDigits(p, off / 60, 2);
    *p++ = ':';
    p = PutDigits(p, off % 60, 2);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

// Offset cache: the local offset rarely changes, and asking the C library takes a lock.
// Zone changes happen on quarter hours, so one answer holds for the quarter hour it was asked in.
std::atomic<int64_t> cached_quarter{INT64_MIN};
std::atomic<int32_t> cached_offset{0};

}  // namespace

Time Time::FromTimePoint(Clock::time_point tp, int32_t offset) {
  return Time{std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(),
              offset};
}

int64_t Time::Unix() const { return FloorDiv(unix_nanos, kNanosPerSecond); }

int32_t Time::Nanosecond() const {
  // Never negative, because Unix rounds down: for -1 ns Unix is -1 and this gives 999,999,999.
  return static_cast<int32_t>(unix_nanos - Unix() * kNanosPerSecond);
}

Clock::time_point Time::ToTimePoint() const {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(unix_nanos)));
}

int32_t LocalOffset(int64_t unix_seconds) {
  // Seconds 900 to 1799 share quarter 1, so only the first call in each quarter hour has to ask
  // the C library.
  const int64_t quarter = FloorDiv(unix_seconds, 900);
  if (cached_quarter.load(std::memory_order_acquire) == quarter) {
    return cached_offset.load(std::memory_order_relaxed);
  }
  const time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A failed conversion is treated as UTC and not cached, so the next call asks again.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  const auto off = static_cast<int32_t>(tm.tm_gmtoff);
  cached_offset.store(off, std::memory_order_relaxed);
  cached_quarter.store(quarter, std::memory_order_release);
  return off;
}

Time Now() {
  Time t = NowUTC();
  // The offset is looked up for this very instant, so both parts of the Time belong together.
  t.offset_seconds = LocalOffset(t.Unix());
  return t;
}

Time NowUTC() { return Time::FromTimePoint(Clock::now()); }

void AppendRFC3339(std::string& out, const Time& t) { AppendTime(out, t, -1); }

void AppendRFC3339Millis(std::string& out, const Time& t) { AppendTime(out, t, 3); }

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  const auto bad = [&] {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      "parsing time " + Quote(text) + ": not an RFC 3339 time"));
  };
  // Takes exactly `len` digits, so a sign or a space within a field fails. On failure `v` may hold
  // a partial value.
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The shortest valid text, such as "1970-01-01T00:00:00Z", has 20 characters. This length test
  // must stay first, because the fixed positions after it are read unchecked.
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) ||
      text[13] != ':' || !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before it indexes the table. February allows 29 here and the leap
  // rule follows below. A second of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDaysIn[mo - 1] || h > 23 || mi > 59 || s > 59) {
    return bad();
  }
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off, not rounded.
      // Shorter ones are scaled up below: ".5" becomes 500,000,000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
    offset = static_cast<int32_t>((oh * 60 + om) * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the text invalid.
  if (pos != text.size()) return bad();
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus the offset is UTC: 05:30:00+05:30 on 1970-01-01 gives 19800 - 19800 = 0.
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  // Years 0000-9999 parse, but a Time holds only 1677-2262.
  if (!Time::Representable(secs)) return bad();
  return Time{secs * kNanosPerSecond + nanos, offset};
}

}  // namespace tarnwick
