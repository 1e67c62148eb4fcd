// The structured logger: records of (time, level, message, ordered attributes) passed along a
// chain of handlers. Every activity event of the program is one record whose message is the
// event name.
//
// Handlers are immutable once built (WithAttrs/WithGroup return new ones) and safe to call from
// any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tarnwick {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);
// Reads a level name; false for anything else.
bool ParseLevel(std::string_view name, Level& out);

// A number kept as its exact decimal text (entries read back from JSON).
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

// An attribute value; it keeps the kind it was logged with.
class Value {
 public:
  enum class Kind { kNull, kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kNumber, kJson };

  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}          // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}            // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}     // NOLINT
  Value(bool b) : v_(b) {}                              // NOLINT
  Value(double d) : v_(d) {}                            // NOLINT
  Value(Duration d) : v_(d) {}                          // NOLINT
  Value(const Time& t) : v_(t) {}                       // NOLINT
  Value(JsonNumber n) : v_(std::move(n)) {}             // NOLINT
  Value(const tarnwick::Error& e) : v_(e.message()) {}  // NOLINT: errors are logged as text
  Value(std::shared_ptr<const JsonValue> j) : v_(std::move(j)) {}  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class Rep, class Period>
  requires(!std::same_as<std::chrono::duration<Rep, Period>, Duration>)
      Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  Duration duration() const { return std::get<Duration>(v_); }
  const Time& time() const { return std::get<Time>(v_); }
  const JsonNumber& number() const { return std::get<JsonNumber>(v_); }
  const JsonValue& json() const { return *std::get<std::shared_ptr<const JsonValue>>(v_); }

  // The plain text of the value: strings as they are, numbers in decimal, durations as Go-style
  // text ("1.5s"), times in RFC 3339, nested JSON as compact JSON.
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration, Time,
               JsonNumber, std::shared_ptr<const JsonValue>>
      v_;
};

// Writes a value as JSON: texts as strings, numbers as numbers, durations as integer
// nanoseconds, times as RFC 3339 strings.
void WriteValue(JsonWriter& w, const Value& v);

struct Attr {
  Attr() = default;
  // Keys are mostly the named constants of base/events.h.
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}

  std::string key;
  Value value;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// One log record. The attributes are borrowed from the caller for the duration of Handle;
// a handler that keeps them must copy them.
struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual tarnwick::Error Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// A logger without a handler discards everything; copying a logger is cheap.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  void Log(Level level, std::string_view message, std::span<const Attr> attrs) const;
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger whose records all carry `attrs` before their own.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::span<const Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
};

// A handler that writes each record as one JSON object per line on `fd`: "time" (RFC 3339 in the
// record's zone with exactly three fractional digits), "level", "msg", then the attributes in
// order, groups as nested objects. Records below `min_level` are dropped. Each line is written
// with one write call, so concurrent lines never interleave. The fd is not owned.
std::shared_ptr<const Handler> NewJsonLineHandler(int fd, Level min_level = Level::kInfo);

// Where a JSON line handler puts its lines: one call per whole line, "\n" included, possibly from
// several threads at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual tarnwick::Error Put(std::string_view line) = 0;
};

// The same lines, handed to `sink` instead of written to a descriptor.
std::shared_ptr<const Handler> NewJsonLineHandler(std::shared_ptr<LineSink> sink,
                                                  Level min_level = Level::kInfo);

// A handler that drops everything (for tests and absent loggers).
std::shared_ptr<const Handler> NewDiscardHandler();

}  // namespace tarnwick
