// Transfer counters and recent file events, both derived from activity entries.
#include <array>
#include <cmath>

#include "base/text.h"
#include "core/internal.h"

namespace tarnwick::core {
namespace {

// Fixed: the dashboard lists changes to files and folders, not logins or refusals.
constexpr std::array<std::string_view, 5> kFileEvents = {
    events::kUpload, events::kDownload, events::kDelete, events::kRename, events::kMkdir};

// A missing attribute and one of another kind both give an empty text, which the JSON writer then
// leaves out for the optional fields.
std::string TextAttr(const logbuf::Entry& e, std::string_view key) {
  const Value* v = e.Attrs.Find(key);
  if (v == nullptr || v->kind() != Value::Kind::kString) return std::string();
  return v->str();
}

}  // namespace

int64_t NumberAttr(const logbuf::Entry& entry, std::string_view key) {
  const Value* v = entry.Attrs.Find(key);
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case Value::Kind::kInt:
      return v->int64();
    case Value::Kind::kUint:
      // Values from 2^63 up turn negative: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(v->uint64());
    case Value::Kind::kFloat: {
      // Drops the fraction toward zero, so 1536.9 gives 1536 and -2.7 gives -2. The range test
      // below is written as a negation because each comparison with NaN is false, which sends NaN
      // to the 0 result too. Its limit lies just under 2^63, about 9.223e18.
      const double d = std::trunc(v->float64());
      // Out of range (or NaN) has no meaningful count; a cast would be undefined.
      if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kNumber: {
      // Entries loaded back from the saved log keep their numbers as text; a transfer's byte
      // count is always a plain integer there.
      int64_t n = 0;
      // The parsed value is used only on success; a text such as "1.5" is not an integer and
      // counts as 0.
      return ParseInt64(v->number().text, n) ? n : 0;
    }
    default:
      return 0;
  }
}

// Byte counts are read before the lock is taken, so it covers only the additions. After an upload
// of 2048 bytes and one failed upload, Uploads is 1, BytesUp is 2048 and Failures is 1: a failed
// transfer adds no bytes. Other events change nothing.
void Counters::Count(const logbuf::Entry& e) {
  const std::string_view ev = e.Event;
  if (ev == events::kUpload) {
    const int64_t bytes = NumberAttr(e, events::attr::kBytes);
    std::lock_guard lock(mu_);
    ++stats_.Uploads;
    stats_.BytesUp += bytes;
  } else if (ev == events::kDownload) {
    const int64_t bytes = NumberAttr(e, events::attr::kBytes);
    std::lock_guard lock(mu_);
    ++stats_.Downloads;
    stats_.BytesDown += bytes;
  } else if (ev == events::kUploadFailed || ev == events::kDownloadFailed) {
    std::lock_guard lock(mu_);
    ++stats_.Failures;
  }
}

void Counters::Reset() {
  std::lock_guard lock(mu_);
  stats_ = core::Stats();
}

core::Stats Counters::Get() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool IsFileEvent(std::string_view event) {
  for (std::string_view e : kFileEvents) {
    if (e == event) return true;
  }
  return false;
}

FileEvent ToFileEvent(const logbuf::Entry& e) {
  return FileEvent{
      .Time = e.Time,
      .Event = e.Event,
      .Protocol = TextAttr(e, events::attr::kProto),
      .User = TextAttr(e, events::attr::kUser),
      .Path = TextAttr(e, events::attr::kPath),
      .Target = TextAttr(e, events::attr::kTarget),
      .Bytes = NumberAttr(e, events::attr::kBytes),
  };
}

// The counters' lock is released before mu is taken, so the two are not nested here. Stopping does
// not clear the counters, so after a stop the last run's totals are still given, only without
// Since.
core::Stats Manager::Stats() {
  core::Stats s = impl_->stats.Get();
  std::lock_guard lock(impl_->mu);
  if (impl_->srv) s.Since = impl_->since;
  return s;
}

std::vector<FileEvent> Manager::RecentFiles() {
  std::shared_ptr<logbuf::Buffer> logs;
  {
    std::lock_guard lock(impl_->mu);
    logs = impl_->logs;
  }
  if (!logs) return {};
  // The filter runs inside the buffer, so the limit of 30 applies to file events alone: logins
  // between two uploads do not use up places.
  const std::vector<logbuf::Entry> entries =
      logs->Recent(kRecentFiles, [](const logbuf::Entry& e) { return IsFileEvent(e.Event); });
  std::vector<FileEvent> out;
  out.reserve(entries.size());
  for (const logbuf::Entry& e : entries) out.push_back(ToFileEvent(e));
  return out;
}

void WriteJSON(JsonWriter& w, const core::Stats& s) {
  w.BeginObject();
  if (s.Since) {
    w.Key("since");
    w.Time(*s.Since);
  }
  w.Key("uploads");
  w.Int(s.Uploads);
  w.Key("downloads");
  w.Int(s.Downloads);
  w.Key("bytes_up");
  w.Int(s.BytesUp);
  w.Key("bytes_down");
  w.Int(s.BytesDown);
  w.Key("failures");
  w.Int(s.Failures);
  w.EndObject();
}

// A transfer of zero bytes is written without "bytes", so a reader must take the missing key as 0.
// "path" is written even when empty.
void WriteJSON(JsonWriter& w, const FileEvent& f) {
  w.BeginObject();
  w.Key("time");
  w.Time(f.Time);
  w.Key("event");
  w.String(f.Event);
  if (!f.Protocol.empty()) {
    w.Key("protocol");
    w.String(f.Protocol);
  }
  if (!f.User.empty()) {
    w.Key("user");
    w.String(f.User);
  }
  w.Key("path");
  w.String(f.Path);
  if (!f.Target.empty()) {
    w.Key("target");
    w.String(f.Target);
  }
  if (f.Bytes != 0) {
    w.Key("bytes");
    w.Int(f.Bytes);
  }
  w.EndObject();
}

}  // namespace tarnwick::core
