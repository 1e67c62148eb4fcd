/*
 * Formats and parses RFC 3339 times, including the ends of the range that Time can hold. The tests
 * mostly use fixed texts, and the first also parses each text back, so the instant and the zone
 * offset must both survive the round trip.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  // 1714557600 is 10:00 UTC, so an offset of 7200 seconds shows 12:00 and -19800 shows 04:30.
  // Trailing zeros of the fraction are dropped: 120 ns prints as .00000012. Nanoseconds count
  // forward even before 1970, so -1 with 999'999'999 is just before midnight.
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1714557600, 500'000'000, 7200), "2024-05-01T12:00:00.5+02:00"},
      {Time::FromUnix(1714557600, 120, -19800), "2024-05-01T04:30:00.00000012-05:30"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->unix_nanos, c.t.unix_nanos) << c.want;
    EXPECT_EQ(back->offset_seconds, c.t.offset_seconds) << c.want;
  }
}

TEST(TimeTest, MillisAreTruncatedToThreeDigits) {
  std::string out;
  AppendRFC3339Millis(out, Time::FromUnix(1714557600, 999'999'999, 3600));
  EXPECT_EQ(out, "2024-05-01T11:00:00.999+01:00");
  // The function appends to the string, so the first result has to be cleared.
  out.clear();
  AppendRFC3339Millis(out, Time::FromUnix(1714557600));
  EXPECT_EQ(out, "2024-05-01T10:00:00.000Z");
}

// Seconds past either end of the range are clamped instead of wrapping into the other century.
TEST(TimeTest, FromUnixClampsToTheRepresentableRange) {
  // The limits are whole seconds within the reach of a signed 64-bit count of nanoseconds. Past
  // the upper end the result is the last nanosecond of the last second; past the lower end it is
  // the first second itself.
  const struct {
    int64_t seconds;
    std::string want;
  } cases[] = {
      {13'569'465'600, "2262-04-11T23:47:15.999999999Z"},  // 2400-01-01
      {INT64_MAX, "2262-04-11T23:47:15.999999999Z"},
      {Time::kMaxUnix, "2262-04-11T23:47:15Z"},
      {Time::kMinUnix, "1677-09-21T00:12:44Z"},
      {-12'000'000'000, "1677-09-21T00:12:44Z"},  // 1589
      {INT64_MIN, "1677-09-21T00:12:44Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(c.seconds)), c.want) << c.seconds;
  }
  EXPECT_FALSE(Time::Representable(Time::kMaxUnix + 1));
  EXPECT_FALSE(Time::Representable(Time::kMinUnix - 1));
}

// The range applies to the instant, not the written clock time: 21:47:15-02:00 is 23:47:15 UTC,
// the last second allowed.
TEST(TimeTest, ParseTakesBothEndsOfTheRange) {
  for (const char* edge : {"2262-04-11T23:47:15.999999999Z", "1677-09-21T00:12:44Z",
                           "2262-04-11T21:47:15-02:00"}) {
    auto t = ParseRFC3339(edge);
    ASSERT_TRUE(t.has_value()) << edge;
    EXPECT_EQ(FormatRFC3339(*t), edge);
  }
}

// The last five are well formed but out of range, two of them by a single second. They must be
// refused, not clamped as FromUnix does.
TEST(TimeTest, ParseRejectsMalformed) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+0100", "2024-05-01T10:00:00Zjunk",
                          "5746-05-01T03:30:00-04:30", "2262-04-11T23:47:16Z",
                          "1677-09-21T00:12:43Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
