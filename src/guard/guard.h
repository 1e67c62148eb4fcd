// The connection guard: decides for every incoming connection of every file server whether it
// may be accepted at all (allow and deny lists, connection limits overall and per address,
// bans), counts wrong passwords per address and bans an address that gives too many, each
// repeated ban longer than the last.
//
// Client addresses are IP addresses without port or zone; an IPv4 address that arrives as
// ::ffff:a.b.c.d is treated as the plain IPv4 address. All state lives in memory.
//
// Events (through the logger given to New):
//   "refused"   WARN  proto, remote, reason   a connection was closed unaccepted; at most one
//                                             per address and reason per minute
//   "blocked"   WARN  remote, minutes, level, reason="too many wrong passwords"
//   "unblocked" INFO  remote
// They are logged after the guard's lock is released, so a log handler may call into the guard.
//
// Thread safety: every operation may be called from any thread; one mutex guards all state.
//
// A server built without a guard holds a null pointer; the free functions at the end of this
// header accept one and then behave as if every connection were welcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/time.h"
#include "config/config.h"

namespace tarnwick::guard {

// One active ban, as the administration API lists it.
struct Block {
  std::string Address;  // "address": canonical text of the banned address
  Time Until;           // "until": when the ban ends, in the guard clock's zone (local time)
  int64_t Level = 0;    // "level": escalation level, 1 for a first ban

  friend bool operator==(const Block&, const Block&) = default;
};

// {"address":…,"until":…,"level":…} in that order; "until" in RFC 3339 with its zone offset.
void WriteJSON(JsonWriter& w, const Block& b);

// The guard's time source. Must be safe to call from any thread; it is called with the guard's
// lock held, so it must not call into the guard.
using ClockFn = std::function<Time()>;

// Refusal reasons, the "reason" of "refused" events.
inline constexpr std::string_view kReasonDenied = "address is on the refuse list";
inline constexpr std::string_view kReasonNotAllowed = "address is not on the allow list";
inline constexpr std::string_view kReasonBlocked = "address is blocked after wrong passwords";
inline constexpr std::string_view kReasonTooMany = "too many connections";
inline constexpr std::string_view kReasonTooManyFromIP = "too many connections from this address";

// Wrong passwords older than this are not counted.
inline constexpr Duration kFailureWindow = std::chrono::minutes(10);
// Cleaning the maps costs a pass over each, so admissions do it at most this often.
inline constexpr Duration kPruneInterval = std::chrono::seconds(60);
// A steady stream of refusals from one address must not flood the activity log.
inline constexpr Duration kRefusedLogInterval = std::chrono::seconds(60);

class GuardedListener;
class GuardedConn;

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  // A guard with no connections, failures or bans, then Configure(cfg). `now` defaults to the
  // system clock in the local zone. Listeners and connections the guard wraps keep it alive.
  static std::shared_ptr<Guard> New(Logger log, const config::SecurityConfig& cfg,
                                    ClockFn now = nullptr);

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Puts new settings in force. Allow and deny entries that do not parse as networks are left
  // out (validation refuses them earlier). With MaxLoginFailures 0 every ban, every recorded
  // wrong password and every escalation level is forgotten. Open connections stay open and
  // counted.
  void Configure(const config::SecurityConfig& cfg);

  // Wraps a listening socket: Accept returns only admitted connections, each wrapped so that
  // its first Close frees its place in the counts. Refused connections are closed before the
  // server sees them and reported as "refused" with `proto` ("sftp", "ftp" or "ftps").
  // Connections whose remote address is not an IP address pass unchecked and uncounted. Errors
  // of the inner listener are returned unchanged. Addr and Close are the inner listener's.
  std::unique_ptr<tarnwick::Listener> Listener(std::unique_ptr<tarnwick::Listener> inner,
                                               std::string proto);

  // Whether the client at `remote` ("host:port") is banned now. Unparsable text gives false.
  bool Blocked(std::string_view remote);
  // Records one wrong password from `remote` ("host:port"); the MaxLoginFailures-th within
  // kFailureWindow bans the address and logs "blocked".
  void LoginFailed(std::string_view remote);
  // The upload limit in bytes, 0 for none.
  int64_t MaxUpload() const;
  // The active bans, earliest end first, equal ends by address text.
  std::vector<Block> Blocks() const;
  // Lifts the ban of `address` (a plain IP address, no port) and forgets its wrong passwords,
  // but not its escalation level. True when a ban was recorded; then "unblocked" is logged.
  bool Unblock(std::string_view address);

  // Admitted connections still open: all of them, and those from one address (IP text).
  int64_t Connections() const;
  int64_t ConnectionsFrom(std::string_view address) const;

 private:
  friend class GuardedListener;
  friend class GuardedConn;

  struct IPHash {
    size_t operator()(const IPAddr& a) const;
  };
  struct BanRecord {
    int64_t level = 0;
    Time until;
  };
  struct Refusal {
    IPAddr ip;
    std::string reason;
    friend auto operator<=>(const Refusal&, const Refusal&) = default;
  };
  template <class V>
  using IPMap = std::unordered_map<IPAddr, V, IPHash>;

  Guard(Logger log, ClockFn now);

  // An empty reason admits and counts the connection.
  std::string_view Admit(const IPAddr& ip);
  void Release(const IPAddr& ip);
  void Refused(std::string_view proto, const IPAddr& ip, std::string_view reason);
  // REQUIRES: mu_ held.
  bool IsBlocked(const IPAddr& ip, Time now);
  void Prune(Time now);
  // (level, minutes) of a new ban of `ip` starting at `now`.
  std::pair<int64_t, int64_t> BanLength(const IPAddr& ip, Time now) const;
  Duration Memory() const;

  const Logger log_;
  const ClockFn now_;

  mutable std::mutex mu_;
  config::SecurityConfig cfg_;          // guarded by mu_
  std::vector<Network> allow_;          // guarded by mu_
  std::vector<Network> deny_;           // guarded by mu_
  int64_t total_ = 0;                   // guarded by mu_
  IPMap<int64_t> per_ip_;               // guarded by mu_; no zero counts
  IPMap<std::vector<Time>> failures_;   // guarded by mu_; oldest first
  IPMap<Time> blocked_;                 // guarded by mu_; end of each ban
  IPMap<BanRecord> history_;            // guarded by mu_; latest ban per address
  std::map<Refusal, Time> logged_;      // guarded by mu_
  Time last_prune_;                     // guarded by mu_
};

// The client address of a network address text ("host:port"): IPv4-mapped IPv6 turned into
// IPv4, the zone dropped. Nothing for text that is not an IP address with a port.
std::optional<IPAddr> IPOf(std::string_view remote);

// ---- The same operations for a guard that may be absent (null) ----
// Without a guard: Listener returns `inner` unchanged, Blocked false, LoginFailed does nothing,
// MaxUpload 0, Blocks an empty list, Unblock false.

std::unique_ptr<tarnwick::Listener> Listener(Guard* g, std::unique_ptr<tarnwick::Listener> inner,
                                             std::string proto);
bool Blocked(Guard* g, std::string_view remote);
void LoginFailed(Guard* g, std::string_view remote);
int64_t MaxUpload(const Guard* g);
std::vector<Block> Blocks(const Guard* g);
bool Unblock(Guard* g, std::string_view address);

}  // namespace tarnwick::guard
