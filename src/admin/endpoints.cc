// The endpoints of the administration API. The guard has examined the request before any of
// these runs; each works through the manager and answers JSON.
#include <charconv>
#include <cstdint>
#include <map>

#include "admin/handler.h"
#include "admin/internal.h"
#include "config/config.h"
#include "guard/guard.h"
#include "hooks/hooks.h"
#include "session/session.h"

namespace tarnwick::admin {
namespace {

// The most entries one GET /api/logs answers; the page asks again with the newest id it has.
constexpr int kMaxLogEntries = 1000;  // also named in getLogs' refusal of a larger limit

// Inserts JSON text that is already complete (a record encoded by its own module).
void RawJSON(JsonWriter& w, std::string_view json) { w.RawNumber(json); }

template <class T, class F>
void WriteList(JsonWriter& w, std::string_view key, const std::vector<T>& items, F write) {
  w.Key(key);
  w.BeginArray();
  for (const T& item : items) write(w, item);
  w.EndArray();
}

void WriteBlocks(JsonWriter& w, const std::vector<guard::Block>& blocks) {
  WriteList(w, "blocked", blocks,
            [](JsonWriter& jw, const guard::Block& b) { guard::WriteJSON(jw, b); });
}

// An unsigned decimal number of at most 64 bits, digits only (from_chars refuses a sign for an
// unsigned type, and overflow).
bool ParseRecordID(std::string_view s, uint64_t& out) {
  const char* end = s.data() + s.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is given
  const auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return !s.empty() && ec == std::errc() && ptr == end;
}

JsonFieldDecoder StringField(std::string& out) {
  return [&out](const JsonValue& v, const std::string& path) { return DecodeString(v, path, out); };
}

// A switch of the desktop (starting at login, sign-in notices), as {"<key>": bool}: read from
// the system, so the page shows what is, not what it asked for.
void ReadSwitch(Response& res, const std::function<Result<bool>()>& get, std::string_view key) {
  if (!get) return WriteError(res, 404, "not offered here");
  auto on = get();
  if (!on) return WriteError(res, 500, on.error().message());
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key(key);
    w.Bool(*on);
    w.EndObject();
  });
}

void WriteSwitch(const Request& req, Response& res, const std::function<Result<bool>()>& get,
                 const std::function<Error(bool)>& set, std::string_view key) {
  if (!get || !set) return WriteError(res, 404, "not offered here");
  bool on = false;
  if (!ReadJSON(req, res, {{key, [&](const JsonValue& v, const std::string& p) {
                              return DecodeBool(v, p, on);
                            }}})) {
    return;
  }
  if (Error e = set(on)) return WriteError(res, 500, e.message());
  ReadSwitch(res, get, key);
}

}  // namespace

void handler::writeStatus(Response& res) const {
  const core::Status s = mgr_->Status();
  WriteJSON(res, 200, [&](JsonWriter& w) { core::WriteJSON(w, s); });
}

void handler::writeTokens(Response& res) const {
  const std::vector<core::TokenInfo> tokens = mgr_->ListTokens();
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    WriteList(w, "tokens", tokens,
              [](JsonWriter& jw, const core::TokenInfo& t) { core::WriteJSON(jw, t); });
    w.Key("max");
    w.Int(core::kMaxTokens);
    w.EndObject();
  });
}

void handler::app(const Request&, Response& res, std::string_view) const {
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("desktop");
    w.Bool(desktop());
    w.EndObject();
  });
}

void handler::status(const Request&, Response& res, std::string_view) const { writeStatus(res); }

void handler::start(const Request&, Response& res, std::string_view) const {
  // A failure to start shows in the status's error text, not in the answer's code.
  (void)mgr_->Start();
  writeStatus(res);
}

void handler::stop(const Request&, Response& res, std::string_view) const {
  (void)mgr_->Stop();
  writeStatus(res);
}

void handler::getConfig(const Request&, Response& res, std::string_view) const {
  WriteJSONBody(res, 200, config::Encode(mgr_->View()));
}

void handler::putConfig(const Request& req, Response& res, std::string_view) const {
  auto body = ReadBody(req, res);
  if (!body) return;
  auto incoming = config::Decode(*body);
  if (!incoming) return WriteError(res, 400, "request body: " + incoming.error().message());
  if (Error e = mgr_->Apply(*incoming)) return WriteFailure(res, e);
  const std::string view = config::Encode(mgr_->View());
  const core::Status s = mgr_->Status();
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("config");
    RawJSON(w, view);
    w.Key("status");
    core::WriteJSON(w, s);
    w.EndObject();
  });
}

void handler::dashboard(const Request&, Response& res, std::string_view) const {
  const std::vector<session::Info> sessions = mgr_->Sessions();
  std::map<std::string, int64_t> counts;
  for (const session::Info& s : sessions) ++counts[s.Protocol];
  const core::Stats stats = mgr_->Stats();
  const std::vector<guard::Block> blocks = mgr_->Blocks();
  const std::vector<core::FileEvent> files = mgr_->RecentFiles();
  const std::vector<hooks::Result> webhooks = mgr_->WebhookResults();
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    WriteList(w, "sessions", sessions,
              [](JsonWriter& jw, const session::Info& i) { session::WriteJSON(jw, i); });
    w.Key("counts");
    w.BeginObject();
    for (const auto& [proto, n] : counts) {
      w.Key(proto);
      w.Int(n);
    }
    w.EndObject();
    w.Key("stats");
    core::WriteJSON(w, stats);
    WriteBlocks(w, blocks);
    WriteList(w, "files", files,
              [](JsonWriter& jw, const core::FileEvent& f) { core::WriteJSON(jw, f); });
    WriteList(w, "webhooks", webhooks,
              [](JsonWriter& jw, const hooks::Result& r) { hooks::WriteJSON(jw, r); });
    w.EndObject();
  });
}

void handler::connect(const Request&, Response& res, std::string_view) const {
  const std::vector<core::ServerConnect> servers = mgr_->Connect();
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    WriteList(w, "servers", servers,
              [](JsonWriter& jw, const core::ServerConnect& s) { core::WriteJSON(jw, s); });
    w.EndObject();
  });
}

void handler::disconnect(const Request&, Response& res, std::string_view id) const {
  if (!mgr_->Disconnect(id)) {
    return WriteError(res, 404, "no such session; it may have ended already");
  }
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("disconnected");
    w.String(id);
    w.EndObject();
  });
}

void handler::getBlocked(const Request&, Response& res, std::string_view) const {
  const std::vector<guard::Block> blocks = mgr_->Blocks();
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    WriteBlocks(w, blocks);
    w.EndObject();
  });
}

void handler::unblock(const Request& req, Response& res, std::string_view) const {
  std::string address;
  if (!ReadJSON(req, res, {{"address", StringField(address)}})) return;
  // Whether the address was blocked is not reported: the answer is the list as it now stands.
  (void)mgr_->Unblock(address);
  getBlocked(req, res, {});
}

void handler::getLogs(const Request& req, Response& res, std::string_view) const {
  uint64_t after = 0;
  if (auto text = QueryValue(req.Query, "after"); text && !text->empty()) {
    if (!ParseRecordID(*text, after)) return WriteError(res, 400, "after must be a record id");
  }
  uint64_t limit = kMaxLogEntries;
  if (auto text = QueryValue(req.Query, "limit"); text && !text->empty()) {
    if (!ParseRecordID(*text, limit) || limit < 1 || limit > kMaxLogEntries) {
      return WriteError(res, 400, "limit must be a number from 1 to 1000");
    }
  }
  bool oldest = false;
  if (auto text = QueryValue(req.Query, "oldest"); text && !text->empty()) {
    if (*text != "0" && *text != "1") return WriteError(res, 400, "oldest must be 0 or 1");
    oldest = *text == "1";
  }
  // Without "oldest" the answer keeps its first form (the newest entries after "after"), which
  // scripts rely on; a reader that must not skip any asks for the oldest ones and pages on.
  logbuf::Buffer::Page page;
  if (logs_ && oldest) {
    page = logs_->Oldest(after, static_cast<int>(limit));
  } else if (logs_) {
    page.Entries = logs_->After(after, static_cast<int>(limit));
  }
  std::string out = "{\"entries\":[";
  for (size_t i = 0; i < page.Entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    logbuf::WriteJSON(out, page.Entries[i]);
  }
  out += "]";
  if (oldest) {
    out += page.More ? ",\"more\":true" : ",\"more\":false";
    out += page.Missed ? ",\"missed\":true" : ",\"missed\":false";
  }
  out += "}";
  WriteJSONBody(res, 200, std::move(out));
}

void handler::exportLogs(const Request&, Response& res, std::string_view) const {
  res.Status = 200;
  res.Headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  res.Headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"" + LogFileName(now()) + "\"");
  // The buffer is shared, so the stream keeps it alive even if the handler goes first.
  res.Stream = [logs = logs_](const BodySink& sink) {
    // A failure while writing cannot be reported any more: the download just ends early.
    (void)WriteCSV(logs.get(), [&](std::string_view piece) {
      return sink(piece) ? Error() : Error(ErrorKind::kClosed, "the client has gone");
    });
  };
}

void handler::getTokens(const Request&, Response& res, std::string_view) const { writeTokens(res); }

void handler::postToken(const Request& req, Response& res, std::string_view) const {
  std::string label, scope;
  if (!ReadJSON(req, res, {{"label", StringField(label)}, {"scope", StringField(scope)}})) return;
  auto created = mgr_->CreateToken(label, scope);
  if (!created) return WriteFailure(res, created.error());
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("token");
    w.String(created->Token);
    w.Key("info");
    core::WriteJSON(w, created->Info);
    w.EndObject();
  });
}

void handler::deleteToken(const Request&, Response& res, std::string_view id) const {
  auto found = mgr_->RevokeToken(id);
  if (!found) return WriteError(res, 500, found.error().message());
  if (!*found) return WriteError(res, 404, "no such token");
  writeTokens(res);
}

void handler::chooseFolder(const Request& req, Response& res, std::string_view) const {
  std::string current;
  if (!ReadJSON(req, res, {{"current", StringField(current)}})) return;
  if (!desktop_->ChooseFolder) return WriteError(res, 500, "no folder dialog");
  auto chosen = desktop_->ChooseFolder(current);
  if (!chosen) return WriteError(res, 500, chosen.error().message());
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("path");
    w.String(*chosen);
    w.EndObject();
  });
}

void handler::saveLogs(const Request&, Response& res, std::string_view) const {
  if (!desktop_->SaveFile) return WriteError(res, 500, "no save dialog");
  auto chosen = desktop_->SaveFile(LogFileName(now()));
  if (!chosen) return WriteError(res, 500, chosen.error().message());
  if (!chosen->empty()) {
    if (Error e = WriteCSVFile(logs_.get(), *chosen)) return WriteError(res, 500, e.message());
  }
  WriteJSON(res, 200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("path");
    w.String(*chosen);
    w.EndObject();
  });
}

void handler::getAutostart(const Request&, Response& res, std::string_view) const {
  ReadSwitch(res, desktop_->Autostart, "enabled");
}

void handler::putAutostart(const Request& req, Response& res, std::string_view) const {
  WriteSwitch(req, res, desktop_->Autostart, desktop_->SetAutostart, "enabled");
}

void handler::getNotifications(const Request&, Response& res, std::string_view) const {
  ReadSwitch(res, desktop_->LoginNotices, "logins");
}

void handler::putNotifications(const Request& req, Response& res, std::string_view) const {
  WriteSwitch(req, res, desktop_->LoginNotices, desktop_->SetLoginNotices, "logins");
}

}  // namespace tarnwick::admin
