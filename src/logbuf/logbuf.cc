#include "logbuf/logbuf.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "logbuf/internal.h"

namespace tarnwick::logbuf {

// ---- AttrMap ---------------------------------------------------------------------------------

// Every record goes through here, so each attribute is copied exactly once: `more` is put in key
// order (by index, keeping the last of equal keys) and then merged with the sorted `base`.
AttrMap::AttrMap(const AttrMap& base, std::span<const Attr> more) {
  attrs_.reserve(base.size() + more.size());
  if (more.empty()) {
    attrs_ = base.attrs_;
    return;
  }
  constexpr size_t kInline = 16;  // records carry a handful of attributes
  std::array<uint32_t, kInline> inline_order;
  std::vector<uint32_t> heap_order;
  std::span<uint32_t> order;
  if (more.size() <= kInline) {
    order = std::span<uint32_t>(inline_order).first(more.size());
  } else {
    heap_order.resize(more.size());
    order = heap_order;
  }
  for (size_t i = 0; i < more.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto key_less = [&](uint32_t x, uint32_t y) { return more[x].key < more[y].key; };
  if (order.size() <= kInline) {
    // Insertion sort: stable, and unlike std::stable_sort it never allocates.
    for (size_t i = 1; i < order.size(); ++i) {
      const uint32_t v = order[i];
      size_t k = i;
      for (; k > 0 && key_less(v, order[k - 1]); --k) order[k] = order[k - 1];
      order[k] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), key_less);
  }

  auto b = base.attrs_.begin();
  const auto b_end = base.attrs_.end();
  for (size_t j = 0; j < order.size(); ++j) {
    const Attr& m = more[order[j]];
    if (j + 1 < order.size() && more[order[j + 1]].key == m.key) continue;  // a later one wins
    for (; b != b_end && b->key < m.key; ++b) attrs_.push_back(*b);
    if (b != b_end && b->key == m.key) ++b;
    attrs_.push_back(m);
  }
  attrs_.insert(attrs_.end(), b, b_end);
}

void AttrMap::Set(std::string_view key, Value value) {
  // Saved lines hold their keys in byte order, so reading one back only ever appends.
  if (attrs_.empty() || attrs_.back().key < key) {
    attrs_.emplace_back(key, std::move(value));
    return;
  }
  auto it = std::lower_bound(attrs_.begin(), attrs_.end(), key,
                             [](const Attr& a, std::string_view k) { return a.key < k; });
  if (it != attrs_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  attrs_.insert(it, Attr{std::string(key), std::move(value)});
}

const Value* AttrMap::Find(std::string_view key) const {
  auto it = std::lower_bound(attrs_.begin(), attrs_.end(), key,
                             [](const Attr& a, std::string_view k) { return a.key < k; });
  if (it != attrs_.end() && it->key == key) return &it->value;
  return nullptr;
}

// ---- JSON form -------------------------------------------------------------------------------

void WriteJSON(std::string& out, const Entry& e) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, e.ID);
  (void)ec;  // 24 bytes hold any uint64
  out += "{\"id\":";
  out.append(buf, end);
  out += ",\"time\":\"";
  AppendRFC3339(out, e.Time);
  out += "\",\"level\":";
  AppendJSONString(out, e.Level);
  out += ",\"event\":";
  AppendJSONString(out, e.Event);
  if (!e.Attrs.empty()) {
    out += ",\"attrs\":{";
    bool first = true;
    for (const Attr& a : e.Attrs) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, a.key);
      out += ':';
      JsonWriter w(out);
      WriteValue(w, a.value);
    }
    out += '}';
  }
  out += '}';
}

std::string ToJSON(const Entry& e) {
  std::string out;
  WriteJSON(out, e);
  return out;
}

namespace {

Error Invalid(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

Error DecodeID(const JsonValue& v, uint64_t& out) {
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kNumber) {
    return Invalid("id: expected a number, found " + std::string(JsonTypeName(v)));
  }
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || ptr != last) {
    return Invalid("id: " + v.text + " is not an integer within 0..2^64-1");
  }
  out = id;
  return Error();
}

// Attribute values as JSON gives them; numbers keep their exact text.
Value AttrValue(JsonValue&& v) {
  switch (v.type) {
    case JsonValue::Type::kNull:
      return Value();
    case JsonValue::Type::kBool:
      return Value(v.boolean);
    case JsonValue::Type::kNumber:
      return Value(JsonNumber{std::move(v.text)});
    case JsonValue::Type::kString:
      return Value(std::move(v.text));
    case JsonValue::Type::kArray:
    case JsonValue::Type::kObject:
      return Value(std::make_shared<const JsonValue>(std::move(v)));
  }
  return Value();
}

Error DecodeAttrs(JsonValue&& v, AttrMap& out) {
  out.clear();
  if (v.is_null()) return Error();
  if (v.type != JsonValue::Type::kObject) {
    return Invalid("attrs: expected an object, found " + std::string(JsonTypeName(v)));
  }
  out.reserve(v.members.size());
  for (auto& [key, value] : v.members) out.Set(key, AttrValue(std::move(value)));
  return Error();
}

}  // namespace

namespace {

// The reader of ParseFlatEntry: a cursor over the line that recognises only forms
// whose meaning is beyond doubt and leaves every other one to the general parser.
class FlatCursor {
 public:
  explicit FlatCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return p_ == end_; }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  bool Eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string of ASCII text without escapes: its decoded value is its bytes as they stand.
  // Escapes, control characters and non-ASCII bytes (which need UTF-8 checking) are not taken.
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  // An integer the general parser would hand back with exactly this text. It rewrites "-0" and
  // integers beyond 64 bits, and refuses leading zeros: all of these are not taken, and neither
  // are fractions and exponents.
  bool Integer(std::string_view& out) {
    const char* start = p_;
    Eat('-');
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18) return false;
    if (*digits == '0' && (n > 1 || digits != start)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

bool FlatAttrs(FlatCursor& c, AttrMap& out) {
  if (!c.Eat('{')) return false;
  out.clear();
  if (c.Eat('}')) return true;
  out.reserve(8);  // a handful per entry: one allocation instead of four
  do {
    std::string_view key;
    if (!c.String(key) || !c.Eat(':')) return false;
    Value value;
    std::string_view text;
    switch (c.peek()) {
      case '"':
        if (!c.String(text)) return false;
        value = Value(std::string(text));
        break;
      case 't':
        if (!c.Literal("true")) return false;
        value = Value(true);
        break;
      case 'f':
        if (!c.Literal("false")) return false;
        value = Value(false);
        break;
      case 'n':
        if (!c.Literal("null")) return false;
        break;
      default:
        if (!c.Integer(text)) return false;
        value = Value(JsonNumber{std::string(text)});
        break;
    }
    out.Set(key, std::move(value));
  } while (c.Eat(','));
  return c.Eat('}');
}

constexpr std::string_view kFieldNames[] = {"id", "time", "level", "event", "attrs"};

Result<Entry> ParseEntryTree(std::string_view line);

}  // namespace

bool ParseFlatEntry(std::string_view line, Entry& out) {
  FlatCursor c(line);
  Entry e;
  if (!c.Eat('{')) return false;
  if (!c.Eat('}')) {
    unsigned seen = 0;
    do {
      std::string_view key;
      if (!c.String(key) || !c.Eat(':')) return false;
      unsigned field = 0;
      while (field < std::size(kFieldNames) && kFieldNames[field] != key) ++field;
      // Other spellings, unknown keys and repeated keys take the general path.
      if (field == std::size(kFieldNames) || (seen & (1u << field)) != 0) return false;
      seen |= 1u << field;
      std::string_view text;
      switch (field) {
        case 0: {
          if (!c.Integer(text) || text.front() == '-') return false;
          auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), e.ID);
          if (ec != std::errc() || ptr != text.data() + text.size()) return false;
          break;
        }
        case 1: {
          if (!c.String(text)) return false;
          auto t = ParseRFC3339(text);
          if (!t) return false;
          e.Time = *t;
          break;
        }
        case 2:
          if (!c.String(text)) return false;
          e.Level.assign(text);
          break;
        case 3:
          if (!c.String(text)) return false;
          e.Event.assign(text);
          break;
        default:
          if (!FlatAttrs(c, e.Attrs)) return false;
          break;
      }
    } while (c.Eat(','));
    if (!c.Eat('}')) return false;
  }
  if (!c.done()) return false;
  out = std::move(e);
  return true;
}

Result<Entry> ParseEntryGeneral(std::string_view line) { return ParseEntryTree(line); }

Result<Entry> ParseEntry(std::string_view line) {
  Entry e;
  if (ParseFlatEntry(line, e)) return e;
  return ParseEntryTree(line);
}

namespace {

Result<Entry> ParseEntryTree(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return Fail(parsed.error());
  JsonValue& root = *parsed;
  if (root.type != JsonValue::Type::kObject) {
    return Fail(Invalid("expected an object, found " + std::string(JsonTypeName(root))));
  }
  enum Field { kID, kTime, kLevel, kEvent, kAttrs, kCount };
  static constexpr std::string_view kNames[kCount] = {"id", "time", "level", "event", "attrs"};
  auto match = [](std::string_view key) {
    for (int f = 0; f < kCount; ++f) {
      if (kNames[f] == key) return f;
    }
    for (int f = 0; f < kCount; ++f) {
      if (EqualFoldASCII(kNames[f], key)) return f;
    }
    return static_cast<int>(kCount);
  };
  Entry e;
  for (auto& [key, value] : root.members) {
    Error err;
    switch (match(key)) {
      case kID:
        err = DecodeID(value, e.ID);
        break;
      case kTime:
        err = DecodeTime(value, "time", e.Time);
        break;
      case kLevel:
        err = DecodeString(value, "level", e.Level);
        break;
      case kEvent:
        err = DecodeString(value, "event", e.Event);
        break;
      case kAttrs:
        err = DecodeAttrs(std::move(value), e.Attrs);
        break;
      default:
        break;  // keys of later versions are no reason to lose the entry
    }
    if (err) return Fail(std::move(err));
  }
  return e;
}

}  // namespace

// ---- The handler -----------------------------------------------------------------------------

// The link of the handler chain in front of the buffer. `attrs_` holds the attributes added
// through WithAttrs already merged (a later key overwrites an earlier one), which records the
// same entries as merging them on every record, at a fraction of the cost.
class BufferHandler final : public tarnwick::Handler {
 public:
  BufferHandler(std::shared_ptr<Buffer> buf, std::shared_ptr<const tarnwick::Handler> next,
                AttrMap attrs)
      : buf_(std::move(buf)), next_(std::move(next)), attrs_(std::move(attrs)) {}

  bool Enabled(tarnwick::Level level) const override {
    return next_ == nullptr || next_->Enabled(level);
  }

  Error Handle(const Record& r) const override {
    Entry e;
    e.Time = r.time;
    e.Level = LevelName(r.level);
    e.Event = r.message;
    e.Attrs = AttrMap(attrs_, r.attrs);
    buf_->add(std::move(e));
    if (next_ == nullptr) return Error();
    return next_->Handle(r);
  }

  std::shared_ptr<const tarnwick::Handler> WithAttrs(std::span<const Attr> attrs) const override {
    return std::make_shared<BufferHandler>(buf_, next_ ? next_->WithAttrs(attrs) : nullptr,
                                           AttrMap(attrs_, attrs));
  }

  // Groups shape only the console output; the buffer's keys stay unqualified.
  std::shared_ptr<const tarnwick::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<BufferHandler>(buf_, next_ ? next_->WithGroup(name) : nullptr, attrs_);
  }

 private:
  std::shared_ptr<Buffer> buf_;
  std::shared_ptr<const tarnwick::Handler> next_;
  AttrMap attrs_;
};

// ---- Buffer ----------------------------------------------------------------------------------

Buffer::Buffer(int capacity, StoreOptions options, Passkey)
    : capacity_(capacity <= 0 ? 1 : static_cast<size_t>(capacity)),
      store_options_(std::move(options)) {}

Buffer::~Buffer() = default;

std::shared_ptr<Buffer> NewBuffer(int capacity, StoreOptions options) {
  return std::make_shared<Buffer>(capacity, std::move(options), Buffer::Passkey());
}

std::shared_ptr<Buffer> NewBuffer(int capacity) { return NewBuffer(capacity, StoreOptions()); }

void Buffer::SetCapacity(int n) {
  std::lock_guard lock(mu_);
  capacity_ = n <= 0 ? 1 : static_cast<size_t>(n);
  if (entries_.size() > capacity_) {
    gone_ = (entries_.end() - static_cast<ptrdiff_t>(capacity_) - 1)->ID;
    entries_.erase(entries_.begin(), entries_.end() - static_cast<ptrdiff_t>(capacity_));
  }
}

std::shared_ptr<const tarnwick::Handler> Buffer::Handler(
    std::shared_ptr<const tarnwick::Handler> next) {
  return std::make_shared<BufferHandler>(shared_from_this(), std::move(next), AttrMap());
}

void Buffer::Notify(Listener listener) {
  std::lock_guard lock(mu_);
  notify_ = std::move(listener);
}

void Buffer::add(Entry entry) {
  std::lock_guard lock(mu_);
  entry.ID = ++last_id_;
  entries_.push_back(std::move(entry));
  if (store_) {
    store_->write(entries_.back());
    saved_ = entries_.back().ID;
  }
  // Trimming in bulk, once every `capacity_` additions, keeps an addition constant work.
  if (entries_.size() >= 2 * capacity_) {
    gone_ = (entries_.end() - static_cast<ptrdiff_t>(capacity_) - 1)->ID;
    entries_.erase(entries_.begin(), entries_.end() - static_cast<ptrdiff_t>(capacity_));
  }
  if (notify_) notify_(entries_.back());
}

namespace {

// The window of the held list: its newest `capacity` entries.
std::span<const Entry> Window(const std::vector<Entry>& entries, size_t capacity) {
  std::span<const Entry> all(entries);
  return all.size() > capacity ? all.last(capacity) : all;
}

}  // namespace

std::vector<Entry> Buffer::After(uint64_t id, int n) const {
  if (n <= 0) return {};
  std::lock_guard lock(mu_);
  const std::span<const Entry> window = Window(entries_, capacity_);
  auto from = std::upper_bound(window.begin(), window.end(), id,
                               [](uint64_t v, const Entry& e) { return v < e.ID; });
  if (window.end() - from > n) from = window.end() - n;
  return std::vector<Entry>(from, window.end());
}

Buffer::Page Buffer::Oldest(uint64_t id, int n) const {
  Page page;
  std::lock_guard lock(mu_);
  const std::span<const Entry> window = Window(entries_, capacity_);
  // The newest entry no reader can be given any more: held before the window, or dropped.
  const uint64_t newest_gone =
      window.size() < entries_.size() ? entries_[entries_.size() - window.size() - 1].ID : gone_;
  page.Missed = newest_gone > id;
  auto from = std::upper_bound(window.begin(), window.end(), id,
                               [](uint64_t v, const Entry& e) { return v < e.ID; });
  const auto to = window.end() - from > std::max(n, 0) ? from + std::max(n, 0) : window.end();
  page.Entries.assign(from, to);
  page.More = to != window.end();
  return page;
}

std::vector<Entry> Buffer::Recent(int n, const std::function<bool(const Entry&)>& filter) const {
  std::vector<Entry> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  const std::span<const Entry> window = Window(entries_, capacity_);
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    if (filter && !filter(*it)) continue;
    out.push_back(*it);
    if (out.size() == static_cast<size_t>(n)) break;
  }
  return out;
}

Error Buffer::Each(const Visitor& visitor) const {
  if (!visitor) return Error();
  std::string dir;
  {
    std::lock_guard lock(mu_);
    if (store_) dir = store_->dir();
  }
  // The folder is listed and read without the mutex: recording goes on meanwhile, and a line
  // being appended while it is read fails to decode and is skipped.
  if (!dir.empty()) {
    auto list = ListSegments(dir);
    if (list && !list->paths.empty()) return EachSaved(list->paths, visitor);
  }
  std::vector<Entry> held;
  {
    std::lock_guard lock(mu_);
    held = entries_;
  }
  for (const Entry& e : held) {
    if (Error err = visitor(e)) return err;
  }
  return Error();
}

}  // namespace tarnwick::logbuf
