/*
 * Turns file metadata into the text a client reads, and a client's time stamp back into a Time.
 * ListLine and Facts each build one entry from a FileInfo, and all dates written here pass through
 * BreakDownUTC, so they agree on UTC. ParseTimeVal goes the other way, checking the shape first,
 * then the field ranges, then the calendar. The functions keep no mutable state between calls.
 */
#include "ftpd/engine/internal/listing.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>

#include "base/text.h"

namespace tarnwick::ftpd::engine {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// ls shows the time of day for entries less than half a year old.
constexpr int64_t kRecentSeconds = 182LL * 24 * 3600;

std::tm BreakDownUTC(const Time& t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

char TypeChar(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'l';
    case S_IFIFO:
      return 'p';
    case S_IFSOCK:
      return 's';
    case S_IFCHR:
      return 'c';
    case S_IFBLK:
      return 'b';
    default:
      return '-';
  }
}

// Bit 0400 >> i belongs to column 1 + i. The set-ID and sticky bits have no column of their own
// and overwrite the execute column, in lower case when execute is also set: a regular file with
// 04755 gives "-rwsr-xr-x", with 04644 "-rwSr--r--".
std::string ModeString(uint32_t mode) {
  std::string s(10, '-');
  s[0] = TypeChar(mode);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
  return s;
}

// True for empty text, which lets ParseTimeVal accept a missing fraction.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers check Digits first and pass at most nine characters, so the value (up to 999999999) fits
// an int.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string ListingName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 names would turn
    // into question marks.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

std::string ListLine(const FileInfo& fi, const Time& now) {
  const std::tm tm = BreakDownUTC(fi.ModTime);
  const int64_t age = now.Unix() - fi.ModTime.Unix();
  std::string when;
  if (age >= 0 && age < kRecentSeconds) {
    when =
        fmt::format("{} {:>2} {:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  } else {
    // Padding the year to five columns matches the width of "15:04", so names line up in both
    // forms.
    when = fmt::format("{} {:>2} {:>5}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  }
  return fmt::format("{} 1 ftp ftp {:>12} {} {}", ModeString(fi.Mode), fi.Size, when,
                     ListingName(fi.Name));
}

std::string Facts(const FileInfo& fi) {
  std::string_view type = "file";
  if (fi.IsDir()) {
    type = "dir";
  } else if (S_ISLNK(fi.Mode)) {
    type = "OS.unix=symlink";
  } else if (!fi.IsRegular()) {
    type = "OS.unix=special";
  }
  // The mask drops the file type bits: 0100644 is written as 0644.
  return fmt::format("type={};size={};modify={};UNIX.mode={:04o}; ", type, fi.Size,
                     FormatTimeVal(fi.ModTime), fi.Mode & 07777);
}

std::string_view FactNames() { return "type*;size*;modify*;UNIX.mode*;"; }

std::string FormatTimeVal(const Time& t) {
  const std::tm tm = BreakDownUTC(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<Time> ParseTimeVal(std::string_view text) {
  const auto bad = [&] {
    return Fail(Error(ErrorKind::kInvalidArgument, "bad time value " + Quote(text)));
  };
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view frac;
  if (whole.size() < text.size()) frac = text.substr(whole.size() + 1);
  if (whole.size() != 14 || !Digits(whole) || frac.size() > 9 || !Digits(frac)) return bad();
  std::tm tm{};
  tm.tm_year = Num(whole.substr(0, 4)) - 1900;
  tm.tm_mon = Num(whole.substr(4, 2)) - 1;
  tm.tm_mday = Num(whole.substr(6, 2));
  tm.tm_hour = Num(whole.substr(8, 2));
  tm.tm_min = Num(whole.substr(10, 2));
  tm.tm_sec = Num(whole.substr(12, 2));
  // Only digits got this far, so just month and day, where "00" is possible, need a lower bound.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return bad();
  }
  // timegm rewrites tm in place, so the requested date is kept for comparison.
  const std::tm asked = tm;
  const time_t secs = ::timegm(&tm);
  // timegm normalises 31 February into March; such a date does not exist.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return bad();
  if (!Time::Representable(static_cast<int64_t>(secs))) return bad();
  int64_t nanos = 0;
  if (!frac.empty()) {
    std::string padded(frac);
    // Digits count from the decimal point: ".5" becomes "500000000", half a second, not 5 ns.
    padded.resize(9, '0');
    nanos = Num(padded.substr(0, 9));
  }
  return Time::FromUnix(static_cast<int64_t>(secs), nanos);
}

}  // namespace tarnwick::ftpd::engine
