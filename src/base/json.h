// JSON: a writer with exact key order and escaping, a reader that keeps number text exactly,
// and strict decoding helpers for records (unknown keys refused at every level).
//
// Encoding rules: strings escape ", \, control characters (\b \f \n \r \t or \u00XX), U+2028 and
// U+2029; with escape_html also <, > and & as \u003c, \u003e, \u0026; invalid UTF-8 becomes
// U+FFFD. Indented output puts each member on its own line, `indent` spaces per level, with
// "key": value and empty containers written as {} and [].
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarnwick {

// Appends `s` as a JSON string literal (with the quotes).
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float the way JSON encoders of the Go family do: shortest text that reads back to
// the same value, plain notation between 1e-6 and 1e21, exponent notation outside. NaN and
// infinities, which JSON cannot hold, are written as null.
void AppendJSONFloat(std::string& out, double v);

class JsonWriter {
 public:
  // Appends to `out`. indent 0 writes compact JSON.
  explicit JsonWriter(std::string& out, int indent = 0, bool escape_html = true)
      : out_(out), indent_(indent), escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; must be followed by exactly one value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  void Time(const tarnwick::Time& t);  // RFC 3339 string
  // A number whose text is already valid JSON (kept exactly).
  void RawNumber(std::string_view text);

  bool escape_html() const { return escape_html_; }
  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void Newline();
  void EndContainer(char close);
  struct Level {
    bool first = true;
  };
  std::string& out_;
  int indent_;
  bool escape_html_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// A parsed JSON value. Numbers keep their text exactly as written; object members keep their
// order and any repeated keys.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // the string's contents, or the number's text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Defined (as defaults) in json.cc, where the type is complete: clang with libstdc++ 12 cannot
  // define them inline for a type that holds itself inside a pair.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool is_null() const { return type == Type::kNull; }
  // The value of the last member named exactly `key`, or nullptr.
  const JsonValue* Find(std::string_view key) const;
};

// Deepest nesting a document may have; deeper input is refused rather than risking the stack.
inline constexpr int kMaxJsonDepth = 256;

// Reads the first JSON value of `text`; whatever follows it is not looked at. Fails with a
// message naming the position for syntax errors, invalid UTF-8, empty input and nesting deeper
// than kMaxJsonDepth.
Result<JsonValue> ParseJson(std::string_view text);

// Writes `v` back as JSON (object members in their order; `sort_keys` orders them by byte value
// and keeps only the last of repeated keys).
void WriteJSON(JsonWriter& w, const JsonValue& v, bool sort_keys = false);

// The name of a value's type for messages: "string", "number", "object", ...
std::string_view JsonTypeName(const JsonValue& v);

// ---- Strict decoding into records ------------------------------------------------------------
//
// Every decoder takes the value and the path of the value for messages ("servers[0].port"), and
// returns an error whose message begins with that path. A JSON null leaves the target unchanged,
// as a missing key does.

// A list that remembers whether it was absent (written as null) or present but empty ([]).
template <class T>
class OptList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  OptList() = default;
  OptList(std::vector<T> v) : std::vector<T>(std::move(v)), present(true) {}  // NOLINT
  // True when the list is written as null.
  bool IsNull() const { return this->empty() && !present; }
  bool present = false;  // matters only when empty
};

using JsonFieldDecoder = std::function<Error(const JsonValue& v, const std::string& path)>;
struct JsonField {
  std::string_view key;
  JsonFieldDecoder decode;
};

// Joins a path and a key ("servers[0]" + "port" → "servers[0].port"; "" + "root" → "root").
std::string JsonPath(std::string_view parent, std::string_view key);
std::string JsonPath(std::string_view parent, size_t index);

// Decodes an object member by member in document order. Each key is matched against `fields`:
// an exact match wins, else a match ignoring ASCII letter case; a key matching no field fails
// with `unknown key "k"`. A key given twice is decoded twice, so the last value stays.
Error DecodeObject(const JsonValue& v, const std::string& path, std::span<const JsonField> fields);
inline Error DecodeObject(const JsonValue& v, const std::string& path,
                          std::initializer_list<JsonField> fields) {
  return DecodeObject(v, path, std::span<const JsonField>(fields.begin(), fields.size()));
}

Error DecodeString(const JsonValue& v, const std::string& path, std::string& out);
Error DecodeBool(const JsonValue& v, const std::string& path, bool& out);
// Integers must be written as JSON integers (no fraction or exponent) within int64.
Error DecodeInt(const JsonValue& v, const std::string& path, int64_t& out);
Error DecodeTime(const JsonValue& v, const std::string& path, tarnwick::Time& out);

// Decodes an array element by element with `item`; null leaves the list absent.
// `out` is a std::vector or an OptList.
template <class L, class F>
Error DecodeList(const JsonValue& v, const std::string& path, L& out, F item) {
  using T = typename L::value_type;
  if (v.is_null()) {
    out.clear();
    if constexpr (requires { out.present; }) out.present = false;
    return Error();
  }
  if (v.type != JsonValue::Type::kArray) {
    return Error(ErrorKind::kInvalidArgument,
                 path + ": expected a list, found " + std::string(JsonTypeName(v)));
  }
  std::vector<T> result;
  result.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    T value{};
    if (Error e = item(v.items[i], JsonPath(path, i), value)) return e;
    result.push_back(std::move(value));
  }
  static_cast<std::vector<T>&>(out) = std::move(result);  // NOLINT: OptList keeps its flag
  if constexpr (requires { out.present; }) out.present = true;
  return Error();
}

template <class L>
Error DecodeStringList(const JsonValue& v, const std::string& path, L& out) {
  return DecodeList(v, path, out, [](const JsonValue& item, const std::string& p, std::string& s) {
    return DecodeString(item, p, s);
  });
}

}  // namespace tarnwick
