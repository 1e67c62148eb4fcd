// The saved activity log: the buffer's copy of its entries on disk. Private to the module; the
// buffer reaches it through Buffer::Keep, Buffer::Close and Buffer::Each.
//
// Format. A folder (mode 0700) of segment files (mode 0600) named "events-", the segment number
// zero-padded to at least eight digits, ".jsonl": events-00000012.jsonl. Each holds UTF-8 text,
// one entry per line in its compact JSON form (WriteJSON), each line ended by one line feed,
// in recording order. Segments are only ever appended to by the program run that created them:
// every attach starts a new one numbered above the highest in the folder, so a segment's lines
// come from one run and its order of numbers is the order of history. Segments sort by the text
// of their paths, which with zero-padded numbers is the order of their numbers. Files in the
// folder that are not named like this are not segments and are never read or removed.
//
// Reading back. A line that, with its line feed, needs more than kMaxLine bytes is skipped, as
// is a line that does not decode as an entry, has no event or has an ID above kMaxSavedID; a
// carriage return before the line feed is dropped; a last line without a line feed counts.
// Numbers in attributes come back as their exact decimal text. Only regular files are read: a
// pipe, a device or a symbolic link named like a segment is not opened for reading, nor followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "logbuf/logbuf.h"

namespace tarnwick::logbuf {

// The longest line read back, line feed included.
inline constexpr size_t kMaxLine = 1 << 20;

// The highest entry ID read back. IDs count entries from 1, so a higher one was never written
// by counting: it is a damaged line, and continuing from it would run the numbering out (and
// past 2^53 the page, which reads IDs as JavaScript numbers, could not name it exactly).
inline constexpr uint64_t kMaxSavedID = (uint64_t{1} << 53) - 1;

// ParseEntry in two halves. ParseFlatEntry reads the lines the saved log is made of (the exact
// lowercase field names, each once, plain ASCII strings without escapes, integers, flat
// attributes) straight from the text; it returns false, leaving `out` alone, for anything else,
// valid or not. ParseEntryGeneral reads any line through the JSON tree. Where the first accepts
// a line, both give the same entry.
bool ParseFlatEntry(std::string_view line, Entry& out);
Result<Entry> ParseEntryGeneral(std::string_view line);

// "events-00000012.jsonl" for 12.
std::string SegmentName(uint64_t seq);

// The segments of a folder.
struct SegmentList {
  std::vector<std::string> paths;   // folder joined with the name, sorted by text
  std::vector<std::string> others;  // the same for what is named like one but is no regular file
  uint64_t highest = 0;             // the highest segment number of both; 0 when there is none
};

// Lists the segments of `dir`: every regular file whose name starts with "events-" and ends
// with ".jsonl" with a decimal number at the start of the part in between (leading zeros
// allowed, anything after the digits ignored). Pipes, devices, sockets and symbolic links so
// named go to `others` (they still count for `highest`, so that no new segment is opened under
// their names); folders are left out. Fails when the folder cannot be read.
Result<SegmentList> ListSegments(const std::string& dir);

// Calls `visit` for every valid entry of the segment at `path`, in order (see Reading back
// above). Returns the error of opening (kNotFound when the file is gone; kUnsupported when it is
// not a regular file) or reading the file, or the first error `visit` returns, unchanged.
Error ReadSegment(const std::string& path, const Visitor& visit);

// Visits the entries of the segments `paths`, in order. A segment that no longer exists is
// skipped (pruning may remove one while it waits its turn); any other error, the visitor's own
// included, ends the visit and is returned.
Error EachSaved(const std::vector<std::string>& paths, const Visitor& visit);

// One attached saved log: the folder, its limits and the open current segment.
//
// Not thread-safe: the owning buffer calls it only under its mutex, so nothing here may log or
// wait. Failures of write are reported through StoreOptions::report, never to the caller.
class Store {
 public:
  // A store for `keep` whose highest existing segment is `seq`; no segment is open until
  // rotate succeeds. Empty functions in `options` get their defaults.
  Store(Keep keep, uint64_t seq, StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return keep_.Dir; }
  Time now() const { return options_.now(); }

  // Takes over new limits for the same folder.
  void SetLimits(Duration max_age, int64_t max_bytes);

  // Appends one entry to the current segment, first rotating when the segment is full or old,
  // else pruning when the last prune is an interval ago. A failure (the next segment cannot be
  // opened, the write fails) leaves the entry unsaved for good and is reported at most once a
  // report interval; after a failed rotation the old segment stays current and every later
  // entry tries again.
  void write(const Entry& entry);

  // Opens the next segment and makes it current, then prunes. On failure returns the error and
  // the current segment, if any, stays open and current.
  Error rotate(Time now);

  // Removes every segment other than the current one that is empty or, with an age limit, last
  // modified more than MaxAge before `now`; then, with a size limit, removes the oldest
  // remaining segments (never the current one) while their total exceeds MaxBytes. Failures to
  // list, examine or remove files are ignored.
  void prune(Time now);

  // Closes the current segment; returns the error of closing it.
  Error close();

 private:
  // Writes all of `data` to the current segment and counts it into size_. A write that fails
  // part of the way (a full disk) is cut back, so that the segment ends with a whole line and
  // the next one written is not glued to a fragment.
  Error append(std::string_view data);
  void report(Time now, const Error& err);

  Keep keep_;
  StoreOptions options_;
  UniqueFd file_;          // the current segment, open for appending; invalid before rotate
  std::string path_;       // its path
  uint64_t seq_;           // its number
  int64_t size_ = 0;       // bytes written to it since it was opened
  Time started_;           // when it was opened
  Time last_prune_;        // when segments were last pruned
  Time last_err_;          // when a write failure was last reported
  bool reported_ = false;  // whether last_err_ holds a report yet
  bool torn_ = false;      // the segment ends with a fragment that could not be cut back
  std::string line_;       // scratch for the encoded entry, kept to spare an allocation per entry
};

}  // namespace tarnwick::logbuf
