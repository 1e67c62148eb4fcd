/*
 * Runs the text helpers over small tables: quoting, trimming, integer parsing, UTF-8 and ASCII
 * case. Many inputs are written as raw bytes, so that invalid or unusual UTF-8 reaches the helpers
 * exactly as given.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  // The input with a zero byte needs its explicit length of 5, or it would end after "nul".
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable Unicode stays
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                         // invalid UTF-8 byte by byte
      {"\xc2\x85", R"("\u0085")"},                                 // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                             // line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                     // private use plane
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                       // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, TrimSpaceAndBlank) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic and no-break space
  // A lone 0xff is not valid UTF-8 and not a space either, so trimming must stop at it and keep
  // it.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_TRUE(IsBlank("\t"));
  EXPECT_FALSE(IsBlank(" a"));
}

// The whole text must be a number, so spaces, a fraction or an exponent are refused.
// 9223372036854775808 is one above INT64_MAX and must fail instead of wrapping.
TEST(TextTest, ParseInt64) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+42", true, 42},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(ParseInt64(c.in, got), c.ok) << c.in;
    // After a failure the output value is not checked, so callers shouldn't rely on it.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(TextTest, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));  // overlong '/'
  // Three are counted: h, the two-byte é and the invalid byte, which counts as one.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff"), 3u);
  std::string out;
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(TextTest, AsciiCase) {
  struct Case {
    std::string_view in, upper, lower;
  };
  // Only ASCII letters change: digits, punctuation and the bytes of UTF-8 stay as they are.
  const Case cases[] = {
      {"", "", ""},
      {"retr", "RETR", "retr"},
      {"Auth tls", "AUTH TLS", "auth tls"},
      {"a-z@[`{0", "A-Z@[`{0", "a-z@[`{0"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  // The characters @, [, ` and { sit directly beside the letter ranges in ASCII, so a range that
  // is off by one would change them.
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpperASCII(c.in), c.upper) << Quote(c.in);
    EXPECT_EQ(ToLowerASCII(c.in), c.lower) << Quote(c.in);
  }
}

}  // namespace
}  // namespace tarnwick
