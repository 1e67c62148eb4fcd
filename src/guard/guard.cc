/*
 * Decides at accept time whether a peer address may connect, and bans addresses that fail too many
 * logins. The wrapped listener asks Admit about an IP peer; an admitted connection comes back
 * wrapped, and its first close or its destruction calls Release to give the counted place back.
 * LoginFailed gathers failures by address and turns them into a ban, which Admit and Blocked look
 * up afterwards; remembered bans raise the level of the next one. Settings, counts and bans share
 * one mutex, and events are logged after it is released.
 */
#include "guard/guard.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <tuple>

#include "base/events.h"

namespace tarnwick::guard {

namespace {

constexpr int64_t kBytesPerMB = 1'048'576;
constexpr std::string_view kBanReason = "too many wrong passwords";

// Bans are computed from settings without an upper bound on "ban_minutes"; a ban that would end
// past the range of Time ends at its last instant instead of wrapping into the past.
Time AddSaturated(Time t, Duration d) {
  int64_t out = 0;
  // Two numbers overflow only when they have the same sign, so the sign of the duration alone
  // tells which end of the range was passed.
  if (__builtin_add_overflow(t.unix_nanos, d.count(), &out)) {
    out = d.count() > 0 ? INT64_MAX : INT64_MIN;
  }
  return Time{out, t.offset_seconds};
}

Duration MinutesSaturated(int64_t minutes) {
  constexpr int64_t kNanosPerMinute = 60'000'000'000;
  // Tested before converting, because the multiplication to nanoseconds would overflow above
  // 153,722,867 minutes.
  if (minutes > INT64_MAX / kNanosPerMinute) return Duration::max();
  return std::chrono::minutes(minutes);
}

bool AnyContains(const std::vector<Network>& nets, const IPAddr& ip) {
  return std::any_of(nets.begin(), nets.end(), [&](const Network& n) { return n.Contains(ip); });
}

std::vector<Network> ParseNetworks(const std::vector<std::string>& entries) {
  std::vector<Network> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    if (auto n = ParseNetwork(e)) out.push_back(*n);
  }
  return out;
}

}  // namespace

// A connection the guard admitted: everything is the inner connection's, except that the first
// Close (or destruction without Close) gives its place in the counts back.
class GuardedConn final : public Conn {
 public:
  GuardedConn(std::unique_ptr<Conn> inner, std::shared_ptr<Guard> g, IPAddr ip)
      : inner_(std::move(inner)), g_(std::move(g)), ip_(std::move(ip)) {}
  ~GuardedConn() override { ReleaseOnce(); }

  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  Error Close() override {
    ReleaseOnce();
    return inner_->Close();
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  void SetIdleTimeout(Duration idle) override { inner_->SetIdleTimeout(idle); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<UniqueFd> DupFd() const override { return inner_->DupFd(); }

 private:
  // A session may be closed by its own thread and by a forced disconnect at the same time;
  // only one of them may lower the counts.
  void ReleaseOnce() {
    // exchange returns the old value, so only the first caller sees false and releases; later
    // calls from Close or the destructor do nothing.
    if (!released_.exchange(true, std::memory_order_acq_rel)) g_->Release(ip_);
  }

  const std::unique_ptr<Conn> inner_;
  // Shared ownership keeps the guard alive until the last connection is gone, since even the
  // destructor may call Release.
  const std::shared_ptr<Guard> g_;
  const IPAddr ip_;
  std::atomic<bool> released_{false};
};

// Hands its caller admitted connections only: refusals are dealt with inside Accept's loop and
// never look like an accept error, which would end a server's accept loop.
class GuardedListener final : public tarnwick::Listener {
 public:
  GuardedListener(std::unique_ptr<tarnwick::Listener> inner, std::shared_ptr<Guard> g,
                  std::string proto)
      : inner_(std::move(inner)), g_(std::move(g)), proto_(std::move(proto)) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      auto conn = inner_->Accept();
      if (!conn) return conn;
      const auto ip = IPOf((*conn)->RemoteAddr());
      if (!ip) return conn;  // not an IP peer: nothing to check it against
      const std::string_view reason = g_->Admit(*ip);
      if (reason.empty()) {
        // Admit has already counted this connection; from here the wrapper owes the matching
        // Release.
        return std::unique_ptr<Conn>(std::make_unique<GuardedConn>(std::move(*conn), g_, *ip));
      }
      // SECURITY: closed before the server sends a greeting or starts a TLS or SSH handshake,
      // so a refused client costs no more than the accept.
      (*conn)->Close();
      g_->Refused(proto_, *ip, reason);
    }
  }

  Error Close() override { return inner_->Close(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  const std::unique_ptr<tarnwick::Listener> inner_;
  const std::shared_ptr<Guard> g_;
  const std::string proto_;
};

void WriteJSON(JsonWriter& w, const Block& b) {
  w.BeginObject();
  w.Key("address");
  w.String(b.Address);
  w.Key("until");
  w.Time(b.Until);
  w.Key("level");
  w.Int(b.Level);
  w.EndObject();
}

std::optional<IPAddr> IPOf(std::string_view remote) {
  auto hp = SplitHostPort(remote);
  if (!hp) return std::nullopt;
  auto ip = ParseIP(hp->host);
  if (!ip) return std::nullopt;
  return ip->Unmap().WithoutZone();
}

size_t Guard::IPHash::operator()(const IPAddr& a) const {
  const auto bytes = a.Bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Guard::Guard(Logger log, ClockFn now) : log_(std::move(log)), now_(std::move(now)) {}

std::shared_ptr<Guard> Guard::New(Logger log, const config::SecurityConfig& cfg, ClockFn now) {
  if (!now) now = [] { return tarnwick::Now(); };
  // The guard must be owned by a shared_ptr from the start, because Guard::Listener calls
  // shared_from_this.
  std::shared_ptr<Guard> g(new Guard(std::move(log), std::move(now)));
  g->Configure(cfg);
  return g;
}

// May be called again while connections are open. The counts stay, so a lowered limit closes
// nobody and only refuses newcomers; a running ban keeps the end it was given. Parsing happens
// before the lock to keep the locked part short.
void Guard::Configure(const config::SecurityConfig& cfg) {
  std::vector<Network> allow = ParseNetworks(cfg.Allow);
  std::vector<Network> deny = ParseNetworks(cfg.Deny);
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  allow_ = std::move(allow);
  deny_ = std::move(deny);
  if (cfg_.MaxLoginFailures <= 0) {
    // Turning bans off lifts every ban and forgets what would lead to the next one.
    failures_.clear();
    blocked_.clear();
    history_.clear();
  }
}

std::unique_ptr<tarnwick::Listener> Guard::Listener(std::unique_ptr<tarnwick::Listener> inner,
                                                    std::string proto) {
  if (!inner) return inner;
  return std::make_unique<GuardedListener>(std::move(inner), shared_from_this(), std::move(proto));
}

// Returns the reason for refusal, or an empty view after counting the connection; exactly one
// Release must follow an empty result. Checking and counting under one lock keeps two simultaneous
// accepts from both taking the last place. Expects the address in the form IPOf gives.
std::string_view Guard::Admit(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  const Time now = now_();
  Prune(now);
  if (AnyContains(deny_, ip)) return kReasonDenied;
  // Deny was tested first, so an address on both lists is refused. An empty allow list restricts
  // nothing.
  if (!allow_.empty() && !AnyContains(allow_, ip)) return kReasonNotAllowed;
  if (IsBlocked(ip, now)) return kReasonBlocked;
  // A limit of 0 or less means no limit. With a limit of 10, the connection that finds 9 open gets
  // in and the one that finds 10 does not.
  if (cfg_.MaxConnections > 0 && total_ >= cfg_.MaxConnections) return kReasonTooMany;
  auto it = per_ip_.find(ip);
  const int64_t from_ip = it == per_ip_.end() ? 0 : it->second;
  if (cfg_.MaxConnectionsPerIP > 0 && from_ip >= cfg_.MaxConnectionsPerIP) {
    return kReasonTooManyFromIP;
  }
  ++total_;
  if (it == per_ip_.end()) {
    per_ip_.emplace(ip, 1);
  } else {
    ++it->second;
  }
  return {};
}

void Guard::Release(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = per_ip_.find(ip);
  // Dropping the entry at zero keeps the map to addresses that have a connection open.
  if (it != per_ip_.end() && --it->second <= 0) per_ip_.erase(it);
}

void Guard::Refused(std::string_view proto, const IPAddr& ip, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    // Address and reason together form the key, so one address refused for a second reason still
    // gets its own event at once.
    auto [it, inserted] = logged_.try_emplace(Refusal{ip, std::string(reason)}, now);
    if (!inserted) {
      // A suppressed refusal leaves the time alone, so a steady stream still gives one event
      // per interval.
      if (now.Sub(it->second) < kRefusedLogInterval) return;
      it->second = now;
    }
  }
  log_.Warn(events::kRefused, {{events::attr::kProto, proto},
                               {events::attr::kRemote, ip.String()},
                               {events::attr::kReason, reason}});
}

// REQUIRES: mu_ is held. A ban is over at the very instant it ends. Only the ban is erased here;
// its level stays in history_ for the next one.
bool Guard::IsBlocked(const IPAddr& ip, Time now) {
  auto it = blocked_.find(ip);
  if (it == blocked_.end()) return false;
  if (now < it->second) return true;
  blocked_.erase(it);
  return false;
}

// REQUIRES: mu_ is held. IsBlocked, BanLength, LoginFailed and Refused compare times themselves,
// so to them a late prune costs memory and changes no result.
void Guard::Prune(Time now) {
  if (now.Sub(last_prune_) < kPruneInterval) return;
  last_prune_ = now;
  std::erase_if(blocked_, [&](const auto& kv) { return kv.second <= now; });
  const Duration memory = Memory();
  // Memory runs from the end of the ban, not its start. The boundary must match the test in
  // BanLength, or a level could be dropped while it still counts.
  std::erase_if(history_,
                [&](const auto& kv) { return AddSaturated(kv.second.until, memory) <= now; });
  std::erase_if(failures_, [&](const auto& kv) {
    // Failures are appended as they happen, so when the last one has left the window the earlier
    // ones have too.
    return kv.second.empty() || now.Sub(kv.second.back()) >= kFailureWindow;
  });
  std::erase_if(logged_, [&](const auto& kv) { return now.Sub(kv.second) >= kRefusedLogInterval; });
}

Duration Guard::Memory() const { return std::chrono::hours(cfg_.BanEscalation.MemoryHours); }

// Gives the level and the minutes of the next ban. REQUIRES: mu_ is held. With 10 minutes,
// multiplier 3 and maximum 60, level 1 lasts 10, level 2 lasts 30, and level 3 lasts 60, because
// 90 would pass the maximum.
std::pair<int64_t, int64_t> Guard::BanLength(const IPAddr& ip, Time now) const {
  int64_t level = 1;
  if (auto it = history_.find(ip);
      it != history_.end() && now < AddSaturated(it->second.until, Memory())) {
    level = it->second.level + 1;
  }
  int64_t length = cfg_.BanMinutes;
  const int64_t multiplier = cfg_.BanEscalation.Multiplier;
  // Without a real multiplier the length stays at BanMinutes and the maximum is not applied,
  // though the level still rises.
  if (multiplier < 2) return {level, length};
  const int64_t max = cfg_.BanEscalation.MaxMinutes;
  // Multiplying step by step, testing against max before each step, never overflows.
  for (int64_t n = level; n > 1 && length > 0 && length < max; --n) {
    if (max / multiplier < length) {
      length = max;
      break;
    }
    length *= multiplier;
  }
  // Matters when BanMinutes itself is above the maximum: 90 with a maximum of 60 gives 60 even at
  // level 1.
  if (max > 0 && length > max) length = max;
  return {level, length};
}

bool Guard::Blocked(std::string_view remote) {
  const auto ip = IPOf(remote);
  if (!ip) return false;
  std::lock_guard lock(mu_);
  return IsBlocked(*ip, now_());
}

void Guard::LoginFailed(std::string_view remote) {
  const auto ip = IPOf(remote);
  if (!ip) return;
  int64_t level = 0;
  int64_t minutes = 0;
  {
    std::lock_guard lock(mu_);
    if (cfg_.MaxLoginFailures <= 0) return;
    const Time now = now_();
    std::vector<Time>& times = failures_[*ip];
    // The window slides: only failures younger than kFailureWindow count, so slow, scattered
    // mistakes don't add up to a ban.
    std::erase_if(times, [&](const Time& t) { return now.Sub(t) >= kFailureWindow; });
    times.push_back(now);
    if (static_cast<int64_t>(times.size()) < cfg_.MaxLoginFailures) return;
    // The next ban needs a full new set of failures. This also destroys the vector behind `times`,
    // which must not be used from here on.
    failures_.erase(*ip);
    // Must run before history_ is overwritten below, since it reads the previous ban's level from
    // there.
    std::tie(level, minutes) = BanLength(*ip, now);
    const Time until = AddSaturated(now, MinutesSaturated(minutes));
    blocked_[*ip] = until;
    history_[*ip] = BanRecord{level, until};
  }
  log_.Warn(events::kBlocked, {{events::attr::kRemote, ip->String()},
                               {events::attr::kMinutes, minutes},
                               {events::attr::kLevel, level},
                               {events::attr::kReason, kBanReason}});
}

int64_t Guard::MaxUpload() const {
  std::lock_guard lock(mu_);
  if (cfg_.MaxUploadMB <= 0) return 0;
  // Stops at the largest value instead of wrapping to a negative size.
  if (cfg_.MaxUploadMB > INT64_MAX / kBytesPerMB) return INT64_MAX;
  return cfg_.MaxUploadMB * kBytesPerMB;
}

std::vector<Block> Guard::Blocks() const {
  std::vector<Block> out;
  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    for (const auto& [ip, until] : blocked_) {
      if (until <= now) continue;  // run out; removed when looked at or pruned
      auto h = history_.find(ip);
      // Level 0 means that no history is held for the address.
      out.push_back(Block{ip.String(), until, h == history_.end() ? 0 : h->second.level});
    }
  }
  std::sort(out.begin(), out.end(), [](const Block& a, const Block& b) {
    if (a.Until != b.Until) return a.Until < b.Until;
    return a.Address < b.Address;
  });
  return out;
}

bool Guard::Unblock(std::string_view address) {
  const auto parsed = ParseIP(address);
  if (!parsed) return false;
  // A zone stays on anything but a mapped IPv4 address, so such text matches no ban.
  const IPAddr ip = parsed->Unmap();
  bool found = false;
  {
    std::lock_guard lock(mu_);
    found = blocked_.erase(ip) > 0;
    // Pending failures go even when no ban was found. history_ is kept, so after lifting a level 2
    // ban, another one within the memory time is level 3.
    failures_.erase(ip);
  }
  if (found) log_.Info(events::kUnblocked, {{events::attr::kRemote, ip.String()}});
  return found;
}

// Peers without an IP address are not included, as Accept passes them on without asking Admit.
int64_t Guard::Connections() const {
  std::lock_guard lock(mu_);
  return total_;
}

// Takes a bare address without a port, unlike Blocked and LoginFailed; text that does not parse
// counts as 0.
int64_t Guard::ConnectionsFrom(std::string_view address) const {
  const auto parsed = ParseIP(address);
  if (!parsed) return 0;
  std::lock_guard lock(mu_);
  auto it = per_ip_.find(parsed->Unmap().WithoutZone());
  return it == per_ip_.end() ? 0 : it->second;
}

// ---- Absent guard ----

std::unique_ptr<tarnwick::Listener> Listener(Guard* g, std::unique_ptr<tarnwick::Listener> inner,
                                             std::string proto) {
  // A null guard adds no wrapper, so the caller gets its own listener back.
  return g == nullptr ? std::move(inner) : g->Listener(std::move(inner), std::move(proto));
}
bool Blocked(Guard* g, std::string_view remote) { return g != nullptr && g->Blocked(remote); }
void LoginFailed(Guard* g, std::string_view remote) {
  if (g != nullptr) g->LoginFailed(remote);
}
// 0 is also what a guard without an upload limit returns, so callers need not tell the two apart.
int64_t MaxUpload(const Guard* g) { return g == nullptr ? 0 : g->MaxUpload(); }
std::vector<Block> Blocks(const Guard* g) {
  return g == nullptr ? std::vector<Block>{} : g->Blocks();
}
bool Unblock(Guard* g, std::string_view address) { return g != nullptr && g->Unblock(address); }

}  // namespace tarnwick::guard
