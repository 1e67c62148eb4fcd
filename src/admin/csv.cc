// The activity log as CSV: one record per entry, streamed through a small buffer so that a saved
// log of any size costs a few KiB of memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "admin/internal.h"
#include "base/events.h"
#include "base/fs.h"
#include "base/text.h"
#include "logbuf/logbuf.h"

namespace tarnwick::admin {
namespace {

namespace attr = events::attr;

// The attributes with a column of their own, in column order.
constexpr std::array<std::string_view, 7> kAttrColumns = {
    attr::kProto,  attr::kUser,  attr::kRemote, attr::kPath,
    attr::kTarget, attr::kBytes, attr::kError};

constexpr size_t kBufferSize = 4096;

// A comma, quote or line break: a plain loop, where find_first_of searches the set per byte.
bool HasSpecial(std::string_view cell) {
  for (char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool NeedsQuotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (HasSpecial(cell)) return true;
  size_t n = 0;
  return IsSpace(DecodeRune(cell, n));
}

// Collects pieces and hands them on in blocks of at most kBufferSize; a piece that does not fit
// goes out after what is held. The first error of the sink sticks.
class BufferedSink {
 public:
  explicit BufferedSink(const CSVSink& sink) : sink_(sink) { buf_.reserve(kBufferSize); }

  Error Write(std::string_view piece) {
    if (err_) return err_;
    if (buf_.size() + piece.size() <= kBufferSize) {
      buf_.append(piece);
      return Error();
    }
    if (Error e = Flush()) return e;
    if (piece.size() >= kBufferSize) {
      err_ = sink_(piece);
      return err_;
    }
    buf_.append(piece);
    return Error();
  }

  Error Flush() {
    if (err_ || buf_.empty()) return err_;
    err_ = sink_(buf_);
    buf_.clear();
    return err_;
  }

 private:
  const CSVSink& sink_;
  std::string buf_;
  Error err_;
};

// SECURITY: spreadsheets run a cell beginning with one of these as a formula; the quote makes it
// text (a negative number too, which then reads as text).
bool LooksLikeFormula(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}

void MakeInert(std::string& cell) {
  if (LooksLikeFormula(cell)) cell.insert(0, 1, '\'');
}

// One cell as MakeInert and AppendCSVRecord together write it, without copying it first. With
// the quote in front, the cell no longer starts with a space, so only its special characters
// decide the quoting.
void AppendCell(std::string& out, std::string_view cell) {
  const bool inert = LooksLikeFormula(cell);
  const bool quoted = inert ? HasSpecial(cell) : NeedsQuotes(cell);
  if (quoted) out.push_back('"');
  if (inert) out.push_back('\'');
  if (!quoted) {
    out.append(cell);
    return;
  }
  for (char ch : cell) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

bool IsAttrColumn(std::string_view key) {
  return std::find(kAttrColumns.begin(), kAttrColumns.end(), key) != kAttrColumns.end();
}

// The "other" cell: the attributes without a column of their own, keys in byte order (the map
// keeps them so); empty when there are none.
void AppendOther(std::string& out, const logbuf::AttrMap& attrs) {
  JsonWriter w(out);
  w.BeginObject();
  for (const Attr& a : attrs) {
    if (IsAttrColumn(a.key)) continue;
    w.Key(a.key);
    WriteValue(w, a.value);
  }
  w.EndObject();
}

}  // namespace

const std::vector<std::string_view> kCSVHead = {
    "time",      "level",       "event",      attr::kProto, attr::kUser, attr::kRemote,
    attr::kPath, attr::kTarget, attr::kBytes, attr::kError, "other"};

std::string InertCell(std::string_view cell) {
  std::string out(cell);
  MakeInert(out);
  return out;
}

void AppendCSVRecord(std::string& out, std::span<const std::string> cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& c = cells[i];
    if (!NeedsQuotes(c)) {
      out.append(c);
      continue;
    }
    out.push_back('"');
    for (char ch : c) {
      if (ch == '"') out.push_back('"');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

std::vector<std::string> EntryCells(const logbuf::Entry& e) {
  std::vector<std::string> cells;
  cells.reserve(kCSVHead.size());
  // Whole seconds, in the entry's own zone.
  const Time whole{e.Time.Unix() * 1'000'000'000, e.Time.offset_seconds};
  cells.push_back(FormatRFC3339(whole));
  cells.push_back(e.Level);
  cells.push_back(e.Event);
  size_t used = 0;
  for (std::string_view key : kAttrColumns) {
    const Value* v = e.Attrs.Find(key);
    if (v == nullptr) {
      cells.emplace_back();
      continue;
    }
    ++used;
    cells.push_back(v->Text());
  }
  std::string other;
  if (used < e.Attrs.size()) AppendOther(other, e.Attrs);
  cells.push_back(std::move(other));
  return cells;
}

void AppendEntryRecord(std::string& out, const logbuf::Entry& e, std::string& scratch) {
  scratch.clear();
  AppendRFC3339(scratch, Time{e.Time.Unix() * 1'000'000'000, e.Time.offset_seconds});
  AppendCell(out, scratch);
  out.push_back(',');
  AppendCell(out, e.Level);
  out.push_back(',');
  AppendCell(out, e.Event);
  size_t used = 0;
  for (std::string_view key : kAttrColumns) {
    out.push_back(',');
    const Value* v = e.Attrs.Find(key);
    if (v == nullptr) continue;
    ++used;
    // Texts and exact numbers are their own cell text; only the rest is formatted.
    if (v->kind() == Value::Kind::kString) {
      AppendCell(out, v->str());
    } else if (v->kind() == Value::Kind::kNumber) {
      AppendCell(out, v->number().text);
    } else {
      AppendCell(out, v->Text());
    }
  }
  out.push_back(',');
  if (used < e.Attrs.size()) {
    scratch.clear();
    AppendOther(scratch, e.Attrs);
    AppendCell(out, scratch);
  }
  out.push_back('\n');
}

std::string LogFileName(const Time& now) {
  using namespace std::chrono;
  const int64_t local = now.Unix() + now.offset_seconds;
  const sys_days day{days{local >= 0 ? local / 86400 : (local - 86399) / 86400}};
  const int64_t secs = local - day.time_since_epoch().count() * 86400;
  const year_month_day ymd{day};
  return fmt::format("tarnwick-log-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.csv",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
}

Error WriteCSV(const logbuf::Buffer* logs, const CSVSink& sink) {
  BufferedSink out(sink);
  std::string line;
  std::string scratch;
  auto write_record = [&](std::vector<std::string>& raw) {
    for (std::string& c : raw) MakeInert(c);
    line.clear();
    AppendCSVRecord(line, raw);
    return out.Write(line);
  };
  std::vector<std::string> head(kCSVHead.begin(), kCSVHead.end());
  if (Error e = write_record(head)) return e;
  if (logs != nullptr) {
    Error e = logs->Each([&](const logbuf::Entry& entry) {
      line.clear();
      AppendEntryRecord(line, entry, scratch);
      return out.Write(line);
    });
    if (e) return e;
  }
  return out.Flush();
}

Error WriteCSVFile(const logbuf::Buffer* logs, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Errno("open " + path);
  Error written = WriteCSV(logs, [&](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write " + path);
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  });
  const int raw = fd.release();
  Error closed = ::close(raw) == 0 ? Error() : Errno("close " + path);
  return written ? written : closed;
}

}  // namespace tarnwick::admin
