/*
 * Checks JSON writing, parsing and strict decoding into a struct. Writing goes through JsonWriter
 * and the Append functions, which add to a string the test owns; parsing yields a JsonValue tree.
 * Decoding takes two steps, ParseJson first and then DecodeRec, which maps the tree onto a Rec, so
 * text that is valid JSON can still be refused for a wrong type or an unknown key.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendJSONString(out, s, html);
  return out;
}

TEST(JsonTest, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\/", true, R"("q\"\\/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\0\x1f", 2), true, R"("\u0000\u001f")"},
      {"ok\xff!", true, "\"ok\xef\xbf\xbd!\""},
      {"\xe2\x80\xa8", true, R"("\u2028")"},
      {"\xc3\xa9", true, "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in, c.html), c.want) << c.want;
}

TEST(JsonTest, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  // The two small values sit on either side of the switch to an exponent: 0.000001 is written out,
  // 1e-7 is not.
  const Case cases[] = {{0, "0"}, {1.5, "1.5"}, {-2, "-2"}, {1e21, "1e+21"},
                        {1e-7, "1e-7"}, {123456789.25, "123456789.25"}, {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, IndentedWriterLayout) {
  std::string out;
  JsonWriter w(out, 2);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("empty_list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("x");
  w.Null();
  w.EndObject();
  w.String("s");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, R"({
  "a": 1,
  "empty_list": [],
  "empty_obj": {},
  "list": [
    {
      "x": null
    },
    "s"
  ]
})");
  std::string compact;
  JsonWriter c(compact);
  c.BeginObject();
  c.Key("k");
  c.BeginArray();
  c.Bool(true);
  // The largest 64-bit unsigned value, which neither a signed integer nor a double could carry
  // exactly.
  c.Uint(18446744073709551615ULL);
  c.EndArray();
  c.EndObject();
  EXPECT_EQ(compact, R"({"k":[true,18446744073709551615]})");
}

TEST(JsonTest, ParseReadsOnlyTheFirstValueAndKeepsNumberText) {
  auto v = ParseJson(R"({"big": 123456789012345678901234567890, "f": 1.50, "n": -7} trailing junk)");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->type, JsonValue::Type::kObject);
  // Numbers are kept as written, so all 30 digits survive and 1.50 keeps its zero.
  EXPECT_EQ(v->Find("big")->text, "123456789012345678901234567890");
  EXPECT_EQ(v->Find("f")->text, "1.50");
  EXPECT_EQ(v->Find("n")->text, "-7");
}

TEST(JsonTest, ParseRefusesBadInput) {
  const std::string deep(kMaxJsonDepth + 1, '[');
  for (const std::string& bad : {std::string(""), std::string("{\"a\":"), std::string("\x89PNG\r\n"),
                                 std::string("{\"a\":\"\xff\"}"), deep}) {
    auto v = ParseJson(bad);
    EXPECT_FALSE(v.has_value());
    if (!v) {
      EXPECT_FALSE(v.error().message().empty());
    }
  }
  // Exactly kMaxJsonDepth nested lists are still accepted; the limit is inclusive.
  EXPECT_TRUE(ParseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
}

struct Rec {
  std::string name;
  int64_t port = 0;
  bool flag = false;
  OptList<std::string> tags;
};

// Each entry pairs a key with a function that writes one field of r. The path handed to it becomes
// the start of the error text, which is how a bad list item is reported as "tags[0]".
Error DecodeRec(const JsonValue& v, Rec& r) {
  return DecodeObject(v, "",
                      {{"name", [&](auto& j, auto& p) { return DecodeString(j, p, r.name); }},
                       {"port", [&](auto& j, auto& p) { return DecodeInt(j, p, r.port); }},
                       {"flag", [&](auto& j, auto& p) { return DecodeBool(j, p, r.flag); }},
                       {"tags", [&](auto& j, auto& p) { return DecodeStringList(j, p, r.tags); }}});
}

TEST(JsonTest, StrictDecoding) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
    const char* name;
    int64_t port;
  };
  // 9223372036854775808 is one more than an int64_t holds, and 21.0 is refused although its value
  // is whole.
  const Case cases[] = {
      {R"({"name":"a","port":21})", "", "a", 21},
      {R"({"NAME":"a","Port":21})", "", "a", 21},            // letter case ignored
      {R"({"Name":"x","name":"a"})", "", "a", 0},            // exact match wins; last value stays
      {R"({"name":"a","name":"b"})", "", "b", 0},            // repeated key: the last value
      {R"({"name":null,"port":null})", "", "", 0},            // null leaves the field unchanged
      {R"({"nme":"a"})", R"(unknown key "nme")", "", 0},
      {R"({"port":"21"})", R"(port: expected an integer, found string "21")", "", 0},
      {R"({"port":21.0})", "port: 21.0 is not an integer", "", 0},
      {R"({"port":9223372036854775808})", "port: 9223372036854775808 is not an integer", "", 0},
      {R"({"flag":1})", "flag: expected true or false, found number 1", "", 0},
      {R"({"tags":[1]})", "tags[0]: expected a string, found number 1", "", 0},
      {R"([1])", "expected an object, found list", "", 0},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    Rec r;
    Error e = DecodeRec(*v, r);
    if (*c.error == '\0') {
      EXPECT_TRUE(e.ok()) << c.json << ": " << e.message();
      EXPECT_EQ(r.name, c.name) << c.json;
      EXPECT_EQ(r.port, c.port) << c.json;
    } else {
      // A substring is enough here, and the fields of r are not looked at after an error.
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.json << ": " << e.message();
    }
  }
}

// A missing key and null both leave the list null; [] makes it empty but not null, so "not given"
// and "given as nothing" stay apart.
TEST(JsonTest, OptListRemembersNullAndEmpty) {
  for (const auto& [json, null, size] : {std::tuple{R"({"tags":null})", true, 0u},
                                         std::tuple{R"({})", true, 0u},
                                         std::tuple{R"({"tags":[]})", false, 0u},
                                         std::tuple{R"({"tags":["a","b"]})", false, 2u}}) {
    Rec r;
    ASSERT_TRUE(DecodeRec(*ParseJson(json), r).ok());
    EXPECT_EQ(r.tags.IsNull(), null) << json;
    EXPECT_EQ(r.tags.size(), size) << json;
  }
}

TEST(JsonTest, WriteValueSortsKeysOnRequest) {
  auto v = ParseJson(R"({"b":1,"a":[true,null],"b":2})");
  ASSERT_TRUE(v);
  std::string out;
  JsonWriter w(out);
  WriteJSON(w, *v, true);
  // The repeated b is written once with its last value, 2, and a moves ahead of b.
  EXPECT_EQ(out, R"({"a":[true,null],"b":2})");
}

}  // namespace
}  // namespace tarnwick
