// The activity buffer: the first link of the program's log handler chain. Every record that
// passes through it becomes a numbered activity entry, kept in memory (the newest `capacity`
// are visible to readers), optionally written to a saved log, handed to one listener, and then
// passed on unchanged to the next handler (the console writer).
//
// Thread safety: Buffer and the handlers it makes are safe to use from any thread. Entry and
// AttrMap are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tarnwick::logbuf {

// Attributes keyed by text, kept sorted by key (byte order) with each key once. A flat vector:
// entries carry a handful of attributes, so a binary search beats a tree and copies are cheap.
class AttrMap {
 public:
  using const_iterator = std::vector<Attr>::const_iterator;

  AttrMap() = default;
  // From attributes in the order logged: a key given again overwrites the earlier value.
  explicit AttrMap(std::span<const Attr> attrs) : AttrMap(AttrMap(), attrs) {}
  // `base` with `more` laid over it, in order: a key of `more` overwrites the same key of `base`
  // or an earlier one of `more`.
  AttrMap(const AttrMap& base, std::span<const Attr> more);

  // Inserts or overwrites.
  void Set(std::string_view key, Value value);
  // The value stored under `key`, or nullptr.
  const Value* Find(std::string_view key) const;

  bool empty() const { return attrs_.empty(); }
  size_t size() const { return attrs_.size(); }
  void reserve(size_t n) { attrs_.reserve(n); }
  void clear() { attrs_.clear(); }
  // Attributes in key order.
  const_iterator begin() const { return attrs_.begin(); }
  const_iterator end() const { return attrs_.end(); }

  friend bool operator==(const AttrMap&, const AttrMap&) = default;

 private:
  std::vector<Attr> attrs_;
};

// One activity entry. Its JSON form (WriteJSON) is the line of the saved log, the body of a
// webhook request and an element of the administration API's entry lists.
struct Entry {
  uint64_t ID = 0;      // assigned by the buffer; 0 until recorded
  tarnwick::Time Time;  // when the record was made, with its zone
  std::string Level;    // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string Event;    // the record's message: the event name
  AttrMap Attrs;        // empty means absent

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Appends the compact JSON form of `e`: "id", "time", "level", "event", then "attrs" (left out
// when empty) with keys in byte order. <, > and & are written as \u003c, \u003e, \u0026,
// invalid UTF-8 as U+FFFD, durations as integer nanoseconds, times in RFC 3339.
void WriteJSON(std::string& out, const Entry& e);
std::string ToJSON(const Entry& e);

// Reads one entry from its JSON form. Keys are matched as written, else ignoring ASCII case;
// other keys are ignored. Numbers in "attrs" are kept as their exact text (JsonNumber), nested
// objects and lists as JsonValue, null as a null Value. "id" must be an unsigned integer and
// "time" an RFC 3339 text; a missing field stays at its zero value. An empty "event" is not an
// error here: callers that need one check it.
Result<Entry> ParseEntry(std::string_view line);

using Listener = std::function<void(const Entry&)>;
using Visitor = std::function<Error(const Entry&)>;

// What to attach as the saved log (Buffer::Keep).
struct Keep {
  std::string Dir;       // folder of the segment files; empty: nothing is saved
  Duration MaxAge{};     // segments last modified longer ago are removed; ≤ 0: no age limit
  int64_t MaxBytes = 0;  // limit on the total size of the segments; 0: no size limit
};

// The saved log's limits and its links to the world. Production code leaves every field at its
// default; tests shorten the limits and drive the clock so that nothing waits a day or a minute.
struct StoreOptions {
  // The clock for rotation, pruning and the report rate. Empty: Now().
  std::function<tarnwick::Time()> now;
  // Receives each write-failure report as one whole line, newline included, and the warning
  // about each file named like a segment that is not a regular file (at attach). Empty: written
  // straight to file descriptor 2 (never through the logger: the store runs under the buffer's
  // mutex, so logging from there would deadlock).
  std::function<void(std::string_view line)> report;
  // A segment that has reached this size is followed by a new one. 1 MiB keeps a segment quick
  // to read back and lets pruning free space in small steps.
  int64_t segment_bytes = 1 << 20;
  // A segment opened this long ago is followed by a new one, so age pruning works a day at a time.
  Duration segment_age = std::chrono::hours(24);
  // Pruning lists the folder; while writing it runs at most this often.
  Duration prune_interval = std::chrono::hours(1);
  // A failing disk fails every write: at most one report per interval.
  Duration report_interval = std::chrono::seconds(60);
};

class Store;  // the attached saved log (internal.h)

// The activity buffer. Create it with NewBuffer; handlers made by Handler() share ownership of
// it, so it lives as long as any logger built on it.
//
// Invariants: IDs strictly increase along the held list; after every addition the list holds
// fewer than 2 × capacity entries; readers see the newest `capacity` held entries (the window).
class Buffer : public std::enable_shared_from_this<Buffer> {
  struct Passkey {
    explicit Passkey() = default;
  };
  friend std::shared_ptr<Buffer> NewBuffer(int capacity, StoreOptions options);

 public:
  // Use NewBuffer.
  Buffer(int capacity, StoreOptions options, Passkey);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // n ≤ 0 counts as 1. Drops the oldest held entries beyond n at once.
  void SetCapacity(int n);

  // A log handler that records every record into this buffer and then passes it to `next`,
  // which also decides the levels recorded (Enabled). Attributes added with WithAttrs are
  // recorded too; groups never qualify the recorded keys. A null `next` records every level and
  // passes records nowhere.
  std::shared_ptr<const tarnwick::Handler> Handler(std::shared_ptr<const tarnwick::Handler> next);

  // Sets the one listener, replacing any earlier one; an empty function removes it. The
  // listener is called for every recorded entry, one at a time, in ID order, under the buffer's
  // mutex: it must neither log (that would deadlock) nor wait.
  void Notify(Listener listener);

  // Entries of the window with an ID greater than `id`, oldest first; at most `n` (the newest n
  // when more qualify). n ≤ 0 gives none.
  std::vector<Entry> After(uint64_t id, int n) const;

  // A reader that must not miss entries pages through the window oldest first.
  struct Page {
    std::vector<Entry> Entries;  // oldest first
    bool More = false;           // the window holds newer entries than the last one given
    bool Missed = false;         // entries with an ID greater than `id` have left the window
  };
  // The oldest `n` entries of the window with an ID greater than `id`. n ≤ 0 gives none (More
  // and Missed are still told).
  Page Oldest(uint64_t id, int n) const;

  // Up to `n` entries of the window for which `filter` is true, newest first. n ≤ 0 gives none;
  // an empty filter accepts every entry. `filter` runs under the buffer's mutex.
  std::vector<Entry> Recent(int n, const std::function<bool(const Entry&)>& filter) const;

  // Visits every held entry (not only the window), oldest first, on a copy taken under the
  // mutex, so `visitor` may log. Stops at the first error and returns it unchanged. With a saved
  // log attached it visits the entries of every saved segment instead, oldest first, with the
  // IDs as saved (falling back to the held entries when the folder holds no segment); a
  // segment removed meanwhile is skipped, any other read error ends the visit with that error.
  Error Each(const Visitor& visitor) const;

  // Attaches the saved log in k.Dir, or with the folder already attached takes over k's limits
  // and prunes, or detaches it when k.Dir is empty. Attaching creates the folder (0700) and
  // always opens a new segment numbered above every one in it; saved segments are never
  // appended to. On the first attach of a buffer that has never recorded anything, the newest
  // saved entries (up to the capacity) are loaded back and renumbered to increase strictly, so
  // numbering continues from them. Then every held entry not yet saved is written. Pipes,
  // devices and links named like segments are never opened for reading or followed: each is
  // reported once (StoreOptions::report) and otherwise left alone.
  // On failure (folder not creatable or listable, first segment not creatable) returns the
  // error and leaves no saved log attached, also when one was attached before; the buffer keeps
  // working in memory.
  Error Keep(const logbuf::Keep& k);

  // Closes the current segment and detaches the saved log; returns the error of closing the
  // file. Without a saved log: success. Entries recorded afterwards are held in memory only.
  Error Close();

 private:
  friend class BufferHandler;

  // Records one entry, assigning its ID.
  void add(Entry entry);
  // Appends the newest saved entries of `paths` (segments, oldest first) to the empty list and
  // continues the numbering from them. REQUIRES: mu_ held, nothing recorded yet.
  void LoadSaved(const std::vector<std::string>& paths);

  mutable std::mutex mu_;
  size_t capacity_;               // guarded by mu_; ≥ 1
  std::vector<Entry> entries_;    // guarded by mu_; oldest first, < 2 × capacity_ after add
  uint64_t last_id_ = 0;          // guarded by mu_; the last ID assigned, 0 when none
  uint64_t gone_ = 0;             // guarded by mu_; newest ID dropped from the list, 0 when none
  std::unique_ptr<Store> store_;  // guarded by mu_; the attached saved log, or none
  uint64_t saved_ = 0;            // guarded by mu_; ID of the last entry given to a saved log
  Listener notify_;               // guarded by mu_; the one listener, or none
  const StoreOptions store_options_;  // for every saved log attached
};

// An empty buffer with the given capacity (≤ 0 counts as 1), no saved log and no listener.
std::shared_ptr<Buffer> NewBuffer(int capacity);
// The same with the saved log's limits and clock changed: for tests.
std::shared_ptr<Buffer> NewBuffer(int capacity, StoreOptions options);

}  // namespace tarnwick::logbuf
