/*
 * Turns log calls into text and carries them to an output. Logger checks that its handler wants
 * the level, stamps the time and passes a borrowed Record on. JsonLineHandler joins the record to
 * attributes already encoded when they were bound, and gives the finished line to a LineSink, here
 * a file descriptor guarded by a mutex. Binding attributes or groups builds a new handler that
 * shares the sink and level of the old one, so existing loggers keep their output.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarnwick {

// A number outside the four named levels falls through the switch and reads as INFO.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Matches against LevelName itself, so both directions share one set of names. The match is exact,
// so "info" is refused, and `out` keeps its value on failure.
bool ParseLevel(std::string_view name, Level& out) {
  static constexpr Level kAll[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
  for (Level l : kAll) {
    if (LevelName(l) == name) {
      out = l;
      return true;
    }
  }
  return false;
}

namespace {

// Duration text as "1h2m3.5s", "1.5ms", "0s".
std::string DurationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negated as unsigned, because the most negative int64 has no positive counterpart and negating
  // it as signed would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, int prec, std::string& out) {
    // v has `prec` fractional digits; write v / 10^prec with trailing zeros dropped.
    std::string digits = std::to_string(v);
    // Pads to at least one digit before the point: 500000000 with prec 9 becomes "0500000000",
    // which splits into "0" and "500000000" and ends as "0.5".
    if (digits.size() <= static_cast<size_t>(prec)) {
      digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
    }
    std::string ip = digits.substr(0, digits.size() - prec);
    std::string fp = digits.substr(digits.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    out += ip;
    if (!fp.empty()) out += "." + fp;
  };
  std::string out = neg ? "-" : "";
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      frac(u, 3, out);
      out += "µs";
    } else {
      frac(u, 6, out);
      out += "ms";
    }
    return out;
  }
  // From one second up, units are peeled off from the largest: 3723500000000 ns gives 1 hour, then
  // 2 minutes, and the remaining 3500000000 is written as "3.5s".
  const uint64_t hours = u / 3'600'000'000'000ULL;
  u -= hours * 3'600'000'000'000ULL;
  const uint64_t minutes = u / 60'000'000'000ULL;
  u -= minutes * 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  frac(u, 9, out);
  out += "s";
  return out;
}

}  // namespace

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
      return str();
    case Kind::kInt:
      return std::to_string(int64());
    case Kind::kUint:
      return std::to_string(uint64());
    case Kind::kFloat: {
      std::string s;
      AppendJSONFloat(s, float64());
      return s;
    }
    case Kind::kBool:
      return boolean() ? "true" : "false";
    case Kind::kDuration:
      return DurationText(duration());
    case Kind::kTime:
      return FormatRFC3339(time());
    case Kind::kNumber:
      return number().text;
    case Kind::kJson: {
      std::string s;
      // Sorted keys make the text independent of member order, which operator== relies on.
      JsonWriter w(s, 0, false);
      WriteJSON(w, json(), true);
      return s;
    }
  }
  return {};
}

// Kinds must agree first, so a signed 1 and an unsigned 1 differ. JSON values are compared by
// text, since the variant holds shared pointers and comparing those would only tell whether both
// point to the same object.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::kJson) return a.Text() == b.Text();
  return a.v_ == b.v_;
}

// Differs from Value::Text in keeping JSON types: a duration of 1.5 s becomes the number
// 1500000000, not the text "1.5s".
void WriteValue(JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kString:
      w.String(v.str());
      break;
    case Value::Kind::kInt:
      w.Int(v.int64());
      break;
    case Value::Kind::kUint:
      w.Uint(v.uint64());
      break;
    case Value::Kind::kFloat:
      w.Float(v.float64());
      break;
    case Value::Kind::kBool:
      w.Bool(v.boolean());
      break;
    case Value::Kind::kDuration:
      w.Int(v.duration().count());
      break;
    case Value::Kind::kTime:
      w.Time(v.time());
      break;
    case Value::Kind::kNumber:
      w.RawNumber(v.number().text);
      break;
    case Value::Kind::kJson:
      WriteJSON(w, v.json(), true);
      break;
  }
}

// ---- Logger ----------------------------------------------------------------------------------

void Logger::Log(Level level, std::string_view message, std::span<const Attr> attrs) const {
  // Checked before the clock is read, so a dropped record costs little. Handlers rely on this
  // check, as JsonLineHandler::Handle doesn't test the level again.
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{Now(), level, message, attrs};
  (void)handler_->Handle(r);  // a logger has no one to report its own failures to
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

Logger Logger::With(std::span<const Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  // An empty name adds no nesting; the handler would otherwise open a group with an empty key.
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

// ---- JSON lines ------------------------------------------------------------------------------

namespace {

// Bound state is an unfinished piece of JSON. Binding a=1, then group g, then b=2 leaves prefix_
// as ,"a":1,"g":{"b":2 with open_groups_ at 1. A record with c=3 appends ,"c":3 and then one brace
// for g and one for the record.
class JsonLineHandler final : public Handler {
 public:
  // One instance serves a root handler and all handlers derived from it.
  struct Shared {
    std::shared_ptr<LineSink> sink;
    Level min_level;
  };

  explicit JsonLineHandler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(shared_->min_level);
  }

  tarnwick::Error Handle(const Record& r) const override {
    // Reused by every record of this thread to save allocations. The sink gets a view of it, so it
    // must finish with or copy the text before Put returns.
    thread_local std::string line;
    line.clear();
    line += "{\"time\":\"";
    AppendRFC3339Millis(line, r.time);
    line += "\",\"level\":\"";
    line += LevelName(r.level);
    line += "\",\"msg\":";
    AppendJSONString(line, r.message, false);
    // The bound attributes (and any groups they opened) are kept as ready JSON text.
    line += prefix_;
    // Counted in a local, since the handler is const and may be serving other threads.
    int open = open_groups_;
    // Without attributes of its own, a record leaves pending groups out instead of writing them as
    // empty objects.
    if (!r.attrs.empty()) {
      for (const auto& g : pending_groups_) {
        line += ',';
        AppendJSONString(line, g, false);
        line += ":{";
        ++open;
      }
      // Right after an opened brace the first attribute takes no comma; otherwise it follows "msg"
      // or the prefix and needs one.
      AppendAttrs(line, r.attrs, !pending_groups_.empty());
    }
    line.append(static_cast<size_t>(open), '}');
    line += "}\n";
    return shared_->sink->Put(line);
  }

  // Encodes the attributes once, at binding time, so later records only copy the text.
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<JsonLineHandler>(*this);
    if (attrs.empty()) return h;
    for (const auto& g : pending_groups_) {
      h->prefix_ += ',';
      AppendJSONString(h->prefix_, g, false);
      h->prefix_ += ":{";
      ++h->open_groups_;
    }
    h->pending_groups_.clear();
    // Asks this handler's pending groups, not those of `h`, which were just cleared.
    AppendAttrs(h->prefix_, attrs, !pending_groups_.empty());
    return h;
  }

  // Only notes the name; the brace is written once an attribute arrives to go inside.
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<JsonLineHandler>(*this);
    h->pending_groups_.emplace_back(name);
    return h;
  }

 private:
  // Writes ,"k":v for each attribute; the first one without its comma when `first_in_object`.
  static void AppendAttrs(std::string& out, std::span<const Attr> attrs, bool first_in_object) {
    for (const auto& a : attrs) {
      if (!first_in_object) out += ',';
      first_in_object = false;
      AppendJSONString(out, a.key, false);
      out += ':';
      JsonWriter w(out, 0, false);
      WriteValue(w, a.value);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::string prefix_;                       // ,"k":v,... of bound attributes, groups opened
  int open_groups_ = 0;                      // groups opened inside prefix_
  std::vector<std::string> pending_groups_;  // groups not opened yet (no attribute in them so far)
};

// Refusing every level makes Logger::Log return early, and there is no state for bound attributes
// or groups to change.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  tarnwick::Error Handle(const Record&) const override { return tarnwick::Error(); }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return std::make_shared<DiscardHandler>();
  }
};

// Each line with one write call (short writes continued under the lock), so that concurrent
// lines never interleave.
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  tarnwick::Error Put(std::string_view line) override {
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // Interrupted before any byte was written, so the same range is tried again.
        if (errno == EINTR) continue;
        return Errno("writing log line");
      }
      // After a short write of 60 bytes out of 100, the next pass offers the remaining 40.
      p += n;
      left -= static_cast<size_t>(n);
    }
    return tarnwick::Error();
  }

 private:
  const int fd_;
  // Belongs to one sink: derived handlers share it, but a second NewJsonLineHandler call on the
  // same fd makes a separate lock.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<const Handler> NewJsonLineHandler(int fd, Level min_level) {
  return NewJsonLineHandler(std::make_shared<FdSink>(fd), min_level);
}

// `sink` must not be null, as Handle calls it unchecked. The level is set here, before any handler
// can read it, and needs no lock.
std::shared_ptr<const Handler> NewJsonLineHandler(std::shared_ptr<LineSink> sink, Level min_level) {
  auto shared = std::make_shared<JsonLineHandler::Shared>();
  shared->sink = std::move(sink);
  shared->min_level = min_level;
  return std::make_shared<JsonLineHandler>(std::move(shared));
}

std::shared_ptr<const Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

}  // namespace tarnwick
