/*
 * Writes JSON text piece by piece, parses JSON into a JsonValue tree and decodes such trees
 * strictly into typed variables. JsonWriter appends to one output string and keeps a stack of open
 * containers, from which commas and indentation follow. ParseJson feeds parser events to
 * TreeBuilder, which holds numbers as text so that WriteJSON can put them out again without
 * rounding. DecodeObject matches members to a field table and hands each value to that field's
 * decoder, passing along a path that error messages show.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tarnwick {

// ---- Writing ---------------------------------------------------------------------------------

namespace {

// Bytes written as they are: printable ASCII other than " and \ (and <, >, & with HTML
// escaping). A table lookup keeps the common all-plain text at a few instructions a byte.
struct PlainBytes {
  // The first index is 1 with HTML escaping and 0 without. Control bytes and bytes from 0x80 up
  // stay false, which sends them to the slower branches of AppendJSONString.
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html) {
      for (int b = 0x20; b < 0x80; ++b) {
        plain[html][b] = b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'));
      }
    }
  }
};
constexpr PlainBytes kPlainBytes;

}  // namespace

// Copies runs of unchanged bytes in one append. `plain_start` marks the first byte not yet copied;
// each escape flushes the run before it and then moves the mark past the escaped character. Valid
// multi-byte characters just extend the run.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* plain = kPlainBytes.plain[escape_html ? 1 : 0];
  out += '"';
  size_t i = 0;
  size_t plain_start = 0;
  auto flush = [&](size_t upto) {
    if (upto > plain_start) out.append(s.data() + plain_start, upto - plain_start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {  // ASCII that needs escaping
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      plain_start = ++i;
      continue;
    }
    size_t n;
    const char32_t r = DecodeRune(s.substr(i), n);
    // A length of 1 tells an undecodable byte from a real U+FFFD in the text, which takes three
    // bytes and is copied as it is. Each bad byte is replaced by one U+FFFD, so the output stays
    // valid UTF-8.
    if (r == kReplacementChar && n == 1) {
      flush(i);
      out += "\xEF\xBF\xBD";
      plain_start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {  // valid JSON, but they end lines in JavaScript
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      plain_start = i += n;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void AppendJSONFloat(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  // Plain decimals are used from 1e-6 up to but not including 1e21: 1e20 is written as 1 and
  // twenty zeros, 1e21 as 1e+21. Zero is named apart because it lies below the lower bound.
  const bool plain = abs == 0 || (abs >= 1e-6 && abs < 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold the shortest form
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (!plain) {
    // 1e-07 → 1e-7, as the encoders our peers use write it.
    const size_t n = text.size();
    // to_chars writes at least two exponent digits. In "1e-07" n is 5, so "1e-" is kept and "7"
    // added; "1e-10" has no zero to drop. Large numbers need no such step, as their exponents
    // start at 21.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

void JsonWriter::Newline() {
  out_ += '\n';
  // The indentation follows the number of open containers, so the stack must be up to date before
  // this is called.
  out_.append(static_cast<size_t>(indent_) * stack_.size(), ' ');
}

// Puts out what must stand before a value or key. A value right after its key needs nothing more,
// since Key has already written the comma and colon; a top-level value needs nothing either.
// Otherwise a comma goes before all but the first entry of the container.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_ += ',';
  level.first = false;
  if (indent_ > 0) Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Level{});
}

// Needs an open container. The level is popped before the line break so that the closing bracket
// lines up with the line that opened it; an empty container stays on one line as {} or [].
void JsonWriter::EndContainer(char close) {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline();
  out_ += close;
}

void JsonWriter::EndObject() { EndContainer('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Level{});
}

void JsonWriter::EndArray() { EndContainer(']'); }

// Exactly one value must follow. The flag set here makes that value's BeforeValue skip the comma:
// in {"a":1,"b":2} the comma comes from the key "b", not from the 2.
void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJSONString(out_, key, escape_html_);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s, escape_html_);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JsonWriter::Float(double v) {
  BeforeValue();
  AppendJSONFloat(out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Time(const tarnwick::Time& t) {
  BeforeValue();
  out_ += '"';
  AppendRFC3339(out_, t);
  out_ += '"';
}

// The text goes out unchecked, so it must already be a valid JSON number.
void JsonWriter::RawNumber(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

// ---- Reading ---------------------------------------------------------------------------------

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// Searches from the back, so the last of several members with the same key wins. The pointer leads
// into this value and lasts only while `members` is not changed.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Builds a JsonValue tree from the SAX events of the parser, keeping number text.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // The parser goes on while the event methods return true and stops at the first false.
  bool null() { return Add(JsonValue{}) != nullptr; }
  bool boolean(bool v) {
    JsonValue j;
    j.type = JsonValue::Type::kBool;
    j.boolean = v;
    return Add(std::move(j)) != nullptr;
  }
  bool number_integer(number_integer_t v) { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return Number(std::to_string(v)); }
  // Gets numbers with a fraction or exponent, and integers too large for 64 bits, such as
  // 18446744073709551616. The source text is kept instead of the rounded double.
  bool number_float(number_float_t, const string_t& text) { return Number(text); }
  bool string(string_t& s) {
    JsonValue j;
    j.type = JsonValue::Type::kString;
    j.text = std::move(s);
    return Add(std::move(j)) != nullptr;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(JsonValue::Type::kObject); }
  // The key waits here until its value arrives. In {"a":{"b":1}} the inner object takes "a" as it
  // opens, before "b" is stored, so one slot is enough.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(JsonValue::Type::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string msg = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
      msg.erase(0, pos + 2);
    }
    error_ = std::move(msg);
    return false;
  }

  JsonValue root;
  std::string error_;

 private:
  bool Number(std::string text) {
    JsonValue j;
    j.type = JsonValue::Type::kNumber;
    j.text = std::move(text);
    return Add(std::move(j)) != nullptr;
  }
  bool Open(JsonValue::Type type) {
    // Checked before the container is added, so exactly kMaxJsonDepth levels may be open at once.
    // The limit also bounds the recursion of WriteJSON on a parsed tree.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    JsonValue j;
    j.type = type;
    JsonValue* added = Add(std::move(j));
    // What goes on the stack is the address inside the tree; the local `j` has been moved from and
    // is about to vanish.
    stack_.push_back(added);
    return true;
  }
  // Pointers on the stack stay valid: a container only grows while it is the innermost open one.
  JsonValue* Add(JsonValue v) {
    // With no container open, this value is the document itself.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = stack_.back();
    if (parent->type == JsonValue::Type::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(key_), std::move(v));
    return &parent->members.back().second;
  }

  // The containers now open, innermost last; the pointers lead into `root`.
  std::vector<JsonValue*> stack_;
  std::string key_;
};

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& ex) {  // the parser's own failures are reported, not thrown on
    return Fail(Error(ErrorKind::kInvalidArgument, ex.what()));
  }
  if (!ok) {
    // Covers an event method that returned false without leaving a message.
    if (builder.error_.empty()) builder.error_ = "invalid JSON";
    return Fail(Error(ErrorKind::kInvalidArgument, std::move(builder.error_)));
  }
  // A member of a local object is not moved on return by itself; without std::move the whole tree
  // would be copied.
  return std::move(builder.root);
}

// Walks the tree depth first, putting numbers out with their stored text.
void WriteJSON(JsonWriter& w, const JsonValue& v, bool sort_keys) {
  switch (v.type) {
    case JsonValue::Type::kNull: w.Null(); break;
    case JsonValue::Type::kBool: w.Bool(v.boolean); break;
    case JsonValue::Type::kNumber: w.RawNumber(v.text); break;
    case JsonValue::Type::kString: w.String(v.text); break;
    case JsonValue::Type::kArray:
      w.BeginArray();
      for (const auto& item : v.items) WriteJSON(w, item, sort_keys);
      w.EndArray();
      break;
    case JsonValue::Type::kObject:
      w.BeginObject();
      if (sort_keys) {
        std::map<std::string_view, const JsonValue*> sorted;
        // For a repeated key the later member overwrites the earlier, the same choice as Find
        // makes. Without sorting, repeated keys are written as often as they occur. The map only
        // borrows the keys from `v`, in byte order.
        for (const auto& [k, m] : v.members) sorted[k] = &m;
        for (const auto& [k, m] : sorted) {
          w.Key(k);
          WriteJSON(w, *m, sort_keys);
        }
      } else {
        for (const auto& [k, m] : v.members) {
          w.Key(k);
          WriteJSON(w, m, sort_keys);
        }
      }
      w.EndObject();
      break;
  }
}

std::string_view JsonTypeName(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBool: return "boolean";
    case JsonValue::Type::kNumber: return "number";
    case JsonValue::Type::kString: return "string";
    case JsonValue::Type::kArray: return "list";
    case JsonValue::Type::kObject: return "object";
  }
  return "value";
}

// ---- Strict decoding -------------------------------------------------------------------------

std::string JsonPath(std::string_view parent, std::string_view key) {
  // At the top level there is no leading dot: "" and "a" give "a", and then "a" and "b" give
  // "a.b".
  if (parent.empty()) return std::string(key);
  std::string p(parent);
  p += '.';
  p += key;
  return p;
}

std::string JsonPath(std::string_view parent, size_t index) {
  std::string p(parent);
  p += '[';
  p += std::to_string(index);
  p += ']';
  return p;
}

namespace {

// Numbers and strings are shown with their content, other kinds by name only, as in "a.b: expected
// a string, found number 5".
Error TypeError(const std::string& path, std::string_view want, const JsonValue& v) {
  std::string msg = path.empty() ? std::string() : path + ": ";
  msg += "expected ";
  msg += want;
  msg += ", found ";
  msg += JsonTypeName(v);
  if (v.type == JsonValue::Type::kNumber || v.type == JsonValue::Type::kString) {
    msg += ' ';
    msg += v.type == JsonValue::Type::kString ? Quote(v.text) : v.text;
  }
  return Error(ErrorKind::kInvalidArgument, std::move(msg));
}

}  // namespace

// Members are decoded in document order and the first error ends the work, so fields decoded
// before it keep their new values. Null in place of the object changes nothing, and fields absent
// from the document are not touched.
Error DecodeObject(const JsonValue& v, const std::string& path, std::span<const JsonField> fields) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kObject) return TypeError(path, "an object", v);
  for (const auto& [key, value] : v.members) {
    const JsonField* match = nullptr;
    // An exact match is looked for among all fields first; only then does a spelling that differs
    // in ASCII case count. A field whose key fits exactly therefore beats an earlier one that
    // differs in case.
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFoldASCII(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      std::string msg = path.empty() ? std::string() : path + ": ";
      msg += "unknown key " + Quote(key);
      return Error(ErrorKind::kInvalidArgument, std::move(msg));
    }
    // The path uses the field's own spelling, not the one in the document.
    if (Error e = match->decode(value, JsonPath(path, match->key))) return e;
  }
  return Error();
}

// As in the decoders below, null leaves `out` as it was, so a default set beforehand survives, and
// `out` is written only on success.
Error DecodeString(const JsonValue& v, const std::string& path, std::string& out) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kString) return TypeError(path, "a string", v);
  out = v.text;
  return Error();
}

Error DecodeBool(const JsonValue& v, const std::string& path, bool& out) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kBool) return TypeError(path, "true or false", v);
  out = v.boolean;
  return Error();
}

Error DecodeInt(const JsonValue& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kNumber) return TypeError(path, "an integer", v);
  int64_t parsed;
  // Reads the stored text and not a double, so 9007199254740993 keeps its last digit. JSON allows
  // no leading plus, so one is refused before ParseInt64 sees it.
  if (v.text.starts_with('+') || !ParseInt64(v.text, parsed)) {
    return Error(ErrorKind::kInvalidArgument,
                 path + ": " + v.text + " is not an integer within -2^63..2^63-1");
  }
  out = parsed;
  return Error();
}

Error DecodeTime(const JsonValue& v, const std::string& path, tarnwick::Time& out) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kString) return TypeError(path, "a time", v);
  auto t = ParseRFC3339(v.text);
  // The parse error is passed on with the path as context, so the message tells which field held
  // the bad time.
  if (!t) return Wrap(path, t.error());
  out = *t;
  return Error();
}


}  // namespace tarnwick
