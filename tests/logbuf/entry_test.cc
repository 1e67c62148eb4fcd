/*
 * Checks how entries hold attributes and how they travel to and from JSON lines. AttrMap is tested
 * first, since its sorted, duplicate-free keys give the encoder its fixed attribute order. The
 * encoding tests then compare ToJSON with exact text, and the decoding tests feed lines to
 * ParseEntry and encode the result again. Decoding does not restore each value's original kind, so
 * the round trip is judged by the text being the same, not by equal values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "logbuf/logbuf.h"

namespace tarnwick::logbuf {
namespace {

using namespace std::chrono_literals;

// A function that returns a value cannot use ASSERT_TRUE, so a parse failure is recorded and an
// empty JsonValue keeps the caller going.
std::shared_ptr<const JsonValue> Json(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return std::make_shared<const JsonValue>(v ? std::move(*v) : JsonValue{});
}

TEST(AttrMapTest, KeepsKeysInByteOrderAndLastValueWins) {
  const std::vector<Attr> logged = {{"path", "/a"}, {"_x", 1}, {"B", true},
                                    {"path", "/b"}, {"é", 2},  {"a", 3}};
  AttrMap m(logged);
  std::vector<std::string> keys;
  for (const Attr& a : m) keys.push_back(a.key);
  // Byte order: upper case < underscore < lower case < multi-byte UTF-8.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_x", "a", "path", "é"}));
  // "pat" is a prefix of a stored key and "z" would sort between "path" and "é"; neither may be
  // answered with a neighbouring entry.
  ASSERT_NE(m.Find("path"), nullptr);
  EXPECT_EQ(*m.Find("path"), Value("/b"));
  EXPECT_EQ(m.Find("pat"), nullptr);
  EXPECT_EQ(m.Find("z"), nullptr);
}

TEST(AttrMapTest, MergeMatchesAMapWhereTheLastValueWins) {
  // Key lists, each also used as the attributes laid over every other one; the long ones take
  // the path for records with many attributes.
  std::vector<std::vector<std::string>> lists = {
      {}, {"a"}, {"b", "a", "b"}, {"proto", "user", "remote"}, {"zz", "a", "user", "a", "m"}};
  std::vector<std::string> many;
  // 7 and 23 share no factor, so the 40 keys run through all 23 remainders out of order and then
  // repeat 17 of them. That covers sorting and duplicates in one long list.
  for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string((i * 7) % 23));
  lists.push_back(many);

  int serial = 0;
  auto attrs_of = [&](const std::vector<std::string>& keys) {
    std::vector<Attr> attrs;
    // The serial number makes each value unique, so a comparison shows which of several equal keys
    // won.
    for (const auto& k : keys) attrs.push_back({k, ++serial});
    return attrs;
  };
  for (const auto& base_keys : lists) {
    for (const auto& more_keys : lists) {
      const std::vector<Attr> base_attrs = attrs_of(base_keys);
      const std::vector<Attr> more = attrs_of(more_keys);
      std::map<std::string, Value> model;
      // The model is filled in logging order, base first, so later assignments overwrite earlier
      // ones. std::map<std::string> sorts by bytes, which is the order AttrMap has to keep.
      for (const Attr& a : base_attrs) model[a.key] = a.value;
      for (const Attr& a : more) model[a.key] = a.value;

      // All 36 pairs are tried, including an empty list on either side and a list laid over
      // itself.
      const AttrMap merged(AttrMap(base_attrs), more);
      std::vector<Attr> got(merged.begin(), merged.end());
      std::vector<Attr> want;
      for (const auto& [k, v] : model) want.push_back({k, v});
      EXPECT_EQ(got, want) << base_keys.size() << " + " << more_keys.size();
    }
  }
}

// `json` is the expected text of the value alone; the test puts the rest of the entry around it.
struct ValueCase {
  const char* name;
  Value value;
  std::string json;
};

TEST(EntryJsonTest, ValuesOfEveryKind) {
  // Some results are easy to misjudge. Each invalid UTF-8 byte becomes U+FFFD, while valid UTF-8
  // passes through except for the line separator, which is escaped. Durations are written in
  // nanoseconds, so 1500ms gives 1500000000. NaN has no JSON form and becomes null. Fractions of a
  // second lose their trailing zeros: 120000 ns gives .00012. A JsonNumber is copied digit for
  // digit, even beyond 64 bits, and nested objects get sorted keys.
  const ValueCase cases[] = {
      {"text", "sftp", R"("sftp")"},
      {"html", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"escapes", "q\"b\\n\nt\tc\x01", R"("q\"b\\n\nt\tc\u0001")"},
      {"invalid_utf8",
       std::string("a\xff"
                   "b\xc3"),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"utf8", "héllo 世界", "\"héllo 世界\""},
      {"line_sep", "a\u2028b", R"("a\u2028b")"},
      {"int", -42, "-42"},
      {"uint", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"float", 1.5, "1.5"},
      {"float_small", 1e-7, "1e-7"},
      {"float_large", 1e21, "1e+21"},
      {"float_nan", std::nan(""), "null"},
      {"bool", false, "false"},
      {"duration", Duration(1500ms), "1500000000"},
      {"duration_negative", Duration(-3ns), "-3"},
      {"time", Time::FromUnix(1714550400, 500'000'000, 7200), R"("2024-05-01T10:00:00.5+02:00")"},
      {"time_utc", Time::FromUnix(1714550400, 120'000), R"("2024-05-01T08:00:00.00012Z")"},
      {"number", JsonNumber{"123456789012345678901234567890"}, "123456789012345678901234567890"},
      {"nested", Json(R"({"b":1,"a":[true,"<",null,{"d":2,"c":1}]})"),
       R"({"a":[true,"\u003c",null,{"c":1,"d":2}],"b":1})"},
      {"null", Value(), "null"},
  };
  for (const auto& c : cases) {
    Entry e;
    e.ID = 1;
    e.Time = Time::FromUnix(0);
    e.Level = "INFO";
    e.Event = "x";
    e.Attrs.Set("v", c.value);
    EXPECT_EQ(ToJSON(e),
              R"({"id":1,"time":"1970-01-01T00:00:00Z","level":"INFO","event":"x","attrs":{"v":)" +
                  c.json + "}}")
        << c.name;
  }
}

TEST(EntryJsonTest, WholeEntryFieldOrderAndSortedKeys) {
  Entry e;
  e.ID = 12001;
  // The offset is -16200 seconds, which turns 08:00 UTC into 03:30-04:30 and covers a zone that is
  // not a whole number of hours.
  e.Time = Time::FromUnix(1714550400, 0, -(4 * 3600 + 30 * 60));
  e.Level = "WARN";
  e.Event = "login_failed<&>";
  e.Attrs.Set("user", "bob");
  e.Attrs.Set("remote", "192.0.2.7:50022");
  // Keys are escaped like values, and "Proto" sorts before "a<b" because upper case comes first in
  // byte order.
  e.Attrs.Set("a<b", 1);
  e.Attrs.Set("Proto", "ftp");
  EXPECT_EQ(ToJSON(e),
            R"({"id":12001,"time":"2024-05-01T03:30:00-04:30","level":"WARN",)"
            R"("event":"login_failed\u003c\u0026\u003e",)"
            R"("attrs":{"Proto":"ftp","a\u003cb":1,"remote":"192.0.2.7:50022","user":"bob"}})");

  e.Attrs.clear();
  std::string out = "prefix ";
  // WriteJSON appends, so the text already in `out` has to stay in front.
  WriteJSON(out, e);
  EXPECT_EQ(out, R"(prefix {"id":12001,"time":"2024-05-01T03:30:00-04:30","level":"WARN",)"
                 R"("event":"login_failed\u003c\u0026\u003e"})");
}

TEST(EntryDecodeTest, RoundTripKeepsTextAndNumbers) {
  Entry e;
  e.ID = std::numeric_limits<uint64_t>::max();
  e.Time = Time::FromUnix(1714550400, 123456789, 3600);
  e.Level = "ERROR";
  e.Event = "upload";
  e.Attrs.Set("bytes", uint64_t{18446744073709551615u});
  e.Attrs.Set("delta", -7);
  e.Attrs.Set("ratio", 0.25);
  e.Attrs.Set("took", Duration(2s));
  // The stray byte is replaced when the entry is encoded, so the decoded path holds U+FFFD and
  // further round trips change nothing.
  e.Attrs.Set("path", std::string("/d\xff/<x>"));
  e.Attrs.Set("ok", true);
  e.Attrs.Set("none", Value());
  e.Attrs.Set("at", Time::FromUnix(1, 0, 0));
  e.Attrs.Set("nested", Json(R"({"z":[1,2.50],"a":"x"})"));
  e.Attrs.Set("big", JsonNumber{"123456789012345678901234567890"});
  const std::string line = ToJSON(e);

  auto back = ParseEntry(line);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->ID, e.ID);
  EXPECT_EQ(back->Time, e.Time);
  // The offset is checked by itself, so a lost time zone is noticed even if comparing times looks
  // only at the instant.
  EXPECT_EQ(back->Time.offset_seconds, 3600);
  EXPECT_EQ(back->Level, "ERROR");
  EXPECT_EQ(back->Event, "upload");
  // Numbers come back as their exact text, everything else as JSON gives it.
  EXPECT_EQ(*back->Attrs.Find("bytes"), Value(JsonNumber{"18446744073709551615"}));
  EXPECT_EQ(*back->Attrs.Find("delta"), Value(JsonNumber{"-7"}));
  // A duration comes back as a plain number and a time as a string, since JSON has no kind for
  // either.
  EXPECT_EQ(*back->Attrs.Find("took"), Value(JsonNumber{"2000000000"}));
  EXPECT_EQ(*back->Attrs.Find("big"), Value(JsonNumber{"123456789012345678901234567890"}));
  EXPECT_EQ(*back->Attrs.Find("path"), Value("/d\xEF\xBF\xBD/<x>"));
  EXPECT_EQ(*back->Attrs.Find("at"), Value("1970-01-01T00:00:01Z"));
  EXPECT_EQ(*back->Attrs.Find("ok"), Value(true));
  EXPECT_EQ(back->Attrs.Find("none")->kind(), Value::Kind::kNull);
  ASSERT_EQ(back->Attrs.Find("nested")->kind(), Value::Kind::kJson);
  // "2.50" keeps its trailing zero because nested numbers are held as text too; reading it as a
  // double would give 2.5 and change the line.
  EXPECT_EQ(back->Attrs.Find("nested")->json().Find("z")->items[1].text, "2.50");
  // And the line it gives is the line it came from.
  EXPECT_EQ(ToJSON(*back), line);
}

TEST(EntryDecodeTest, LenientWhereHarmlessStrictOnTypes) {
  struct Case {
    const char* line;
    bool ok;
    const char* json_or_error;  // the re-encoded entry, or a part of the error message
  };
  // Accepted lines show the tolerance: field names match in any case, unknown fields are skipped,
  // null attributes count as none, a repeated key keeps its last value, and a missing id or time
  // becomes 0 or the start of 1970. Wrong types are refused with the field's name.
  // 18446744073709551616 is one more than a uint64_t can hold, so it is rejected instead of
  // wrapping to 0.
  const Case cases[] = {
      {R"({"id":3,"time":"2024-05-01T08:00:00Z","level":"INFO","event":"login"})", true,
       R"({"id":3,"time":"2024-05-01T08:00:00Z","level":"INFO","event":"login"})"},
      {R"({"ID":3,"Event":"login","extra":{"x":1},"attrs":null})", true,
       R"({"id":3,"time":"1970-01-01T00:00:00Z","level":"","event":"login"})"},
      {R"({"event":"x","attrs":{"k":1,"k":2}})", true,
       R"({"id":0,"time":"1970-01-01T00:00:00Z","level":"","event":"x","attrs":{"k":2}})"},
      {R"({"event":"x","attrs":{}})", true,
       R"({"id":0,"time":"1970-01-01T00:00:00Z","level":"","event":"x"})"},
      {"not json", false, "parse error"},
      {"", false, ""},
      {"[1,2]", false, "expected an object, found list"},
      {R"({"id":-1})", false, "id: -1 is not an integer"},
      {R"({"id":1.5})", false, "id: 1.5 is not an integer"},
      {R"({"id":18446744073709551616})", false, "is not an integer"},
      {R"({"id":"1"})", false, "id: expected a number, found string"},
      {R"({"time":"yesterday"})", false, "not an RFC 3339 time"},
      {R"({"level":4})", false, "level: expected a string"},
      {R"({"attrs":[1]})", false, "attrs: expected an object, found list"},
  };
  for (const auto& c : cases) {
    auto e = ParseEntry(c.line);
    // This has to stop the test on a mismatch, because the branches below read the entry or the
    // error, and only one of them exists.
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(ToJSON(*e), c.json_or_error) << c.line;
    } else {
      EXPECT_NE(e.error().message().find(c.json_or_error), std::string::npos)
          << c.line << " → " << e.error().message();
    }
  }
}

}  // namespace
}  // namespace tarnwick::logbuf
