// The control core: the one object that owns the running system.
//
// The Manager holds the configuration as saved (`cfg`) and the effective configuration derived
// from it (`run`: the saved one with "security" and "log" filled with their defaults), and owns
// what is built from them: the connection guard, the webhook dispatcher, the event command
// runner, the transfer counters and, while the servers run, the server set. It starts and stops
// the servers as a whole, watches a run for its first failure, reports status, attaches the
// activity buffer and the saved log, applies configuration changes from the administration page
// and keeps the API tokens.
//
// Thread safety: every public method may be called from any thread. `mu_` serialises Start,
// Stop, Status, KeepLogs, View, Apply and the token operations.
//
// Lock order: mu_ may be held while a record is logged; logging takes the activity buffer's
// mutex, and inside it the activity listener takes only the counters' mutex and the
// dispatcher's and runner's own short locks. The listener never takes mu_ and never logs;
// `watch` logs and then takes only the leaf lock of the last error, never mu_, so that a stop
// holding mu_ may join it; Sessions, Disconnect and RecentFiles release mu_ before they call the
// server set or the buffer (closing a session and reading the buffer may log).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "guard/guard.h"
#include "hooks/commands.h"
#include "hooks/hooks.h"
#include "logbuf/logbuf.h"
#include "server/server.h"
#include "session/session.h"

namespace tarnwick::core {

// The program version, reported in Status and sent in the webhook user agent.
inline constexpr std::string_view kVersion = "1.0.0";
// The most API tokens the configuration accepts.
inline constexpr int kMaxTokens = 20;
// How many newest file events RecentFiles gives.
inline constexpr int kRecentFiles = 30;

// One configured server as the administrator sees it.
struct ServerStatus {
  std::string Protocol;   // "protocol"
  std::string Address;    // "address": the listening address while listening, else the configured
  bool Running = false;   // "running"
  bool Disabled = false;  // "disabled"
  int64_t Sessions = 0;   // "sessions"

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// The running status.
struct Status {
  std::string Version{kVersion};      // "version"
  bool Running = false;               // "running"
  std::optional<Time> Since;          // "since", left out when absent
  std::string Error;                  // "error", left out when empty
  std::vector<ServerStatus> Servers;  // "servers": one per server of the configuration, in order
};

// Transfer counters since the last start of the servers.
struct Stats {
  std::optional<Time> Since;  // "since", left out when absent (servers stopped)
  int64_t Uploads = 0;        // "uploads"
  int64_t Downloads = 0;      // "downloads"
  int64_t BytesUp = 0;        // "bytes_up"
  int64_t BytesDown = 0;      // "bytes_down"
  int64_t Failures = 0;       // "failures"

  friend bool operator==(const Stats&, const Stats&) = default;
};

// One recent file event, picked out of the activity buffer.
struct FileEvent {
  tarnwick::Time Time;   // "time"
  std::string Event;     // "event"
  std::string Protocol;  // "protocol", left out when empty
  std::string User;      // "user", left out when empty
  std::string Path;      // "path"
  std::string Target;    // "target", left out when empty
  int64_t Bytes = 0;     // "bytes", left out when 0

  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

// An API token as shown to the administrator: never its hash.
struct TokenInfo {
  std::string ID;                          // "id"
  std::string Label;                       // "label"
  std::string Scope;                       // "scope": "read" or "full"
  tarnwick::Time Created;                  // "created"
  std::optional<tarnwick::Time> LastUsed;  // "last_used", left out when absent

  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// One address a client can reach a server at.
struct ConnectAddress {
  std::string Host;  // "host": an IP literal or the public host name, without brackets
  // "url": the address to give a client, with the placeholder "USER" for the account name
  // ("sftp://USER@192.168.1.20:2222/"); explicit FTPS is "ftpes://", implicit "ftps://".
  std::string URL;

  friend bool operator==(const ConnectAddress&, const ConnectAddress&) = default;
};

// How clients reach one running server, and what they are asked to trust.
struct ServerConnect {
  std::string Protocol;                   // "protocol"
  std::string TLSMode;                    // "tls_mode": FTPS only, else left out
  std::string Address;                    // "address": the listening address
  int64_t Port = 0;                       // "port"
  std::vector<ConnectAddress> Addresses;  // "addresses"
  // "host_key" {"type", "bits", "fingerprint"} for SFTP, "certificate" {"fingerprint"} for FTPS.
  server::Identity Identity;

  friend bool operator==(const ServerConnect&, const ServerConnect&) = default;
};

// The hosts clients can use for a server listening on `bind_host` (the host part of its
// listening address), best first: `public_host` when not empty; then, for a wildcard bind
// ("0.0.0.0", "::" or empty), the machine's addresses in `interfaces` that are not loopback,
// IPv4 first and, unless the bind is the IPv4 wildcard, the IPv6 ones of global scope after
// them (link-local, multicast and mapped addresses left out); for any other bind the bind
// address itself. No host twice.
std::vector<std::string> ConnectHosts(std::string_view bind_host,
                                      std::span<const IPAddr> interfaces,
                                      std::string_view public_host);
// The URL scheme clients use: "sftp", "ftp", "ftpes" (explicit TLS) or "ftps" (implicit TLS).
std::string_view ConnectScheme(std::string_view protocol, std::string_view tls_mode);
// "<scheme>://<user>@<host>:<port>/", the host in brackets when it holds ":".
std::string ConnectURL(std::string_view scheme, std::string_view user, std::string_view host,
                       int64_t port);
// Every server's addresses and key fingerprint on one line for standard error, or empty when
// no server runs: "tarnwick: connect with sftp://USER@192.0.2.2:2222/ (host key ED25519
// SHA256:...), ftpes://USER@192.0.2.2:2990/ (certificate SHA-256 AB:CD:...)".
std::string ConnectLine(const std::vector<ServerConnect>& servers);

// JSON objects with the keys in the order given above.
void WriteJSON(JsonWriter& w, const ConnectAddress& a);
void WriteJSON(JsonWriter& w, const ServerConnect& s);
void WriteJSON(JsonWriter& w, const ServerStatus& s);
void WriteJSON(JsonWriter& w, const Status& s);
void WriteJSON(JsonWriter& w, const Stats& s);
void WriteJSON(JsonWriter& w, const FileEvent& f);
void WriteJSON(JsonWriter& w, const TokenInfo& t);

// The SHA-256 digest of `token` (its UTF-8 bytes, prefix included) as 64 lower-case hex digits.
std::string HashToken(std::string_view token);

// A new token and the record to store for it (nothing is stored). The label is trimmed and
// checked with config::ValidTokenLabel; the scope must be "read" or "full". Refusals carry the
// marker ErrorKind::kInvalidConfig ("invalid configuration: <reason>"); a failing random source
// is returned unchanged.
struct NewTokenResult {
  std::string Token;  // 68 characters: the fixed 4-character prefix and 64 hex digits
  config::TokenConfig Record;
};
Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope,
                                const std::function<Time()>& now = nullptr);

// The links of a manager to the world. Production code leaves every field at its default;
// tests swap the protocol servers, shorten the hooks' timings and drive the clock.
struct ManagerOptions {
  // How the server set builds its servers. Empty functions: server::DefaultBuilders().
  server::Builders Builders;
  hooks::DispatcherOptions Dispatcher;
  hooks::RunnerOptions Runner;
  // The clock of the run's start, token times and TouchToken's once-a-minute rule. Empty: Now().
  std::function<Time()> Now;
  // Given to the guard. Empty: the guard's default clock.
  guard::ClockFn GuardClock;
  // The machine's interface addresses, for Connect. Empty: InterfaceAddresses().
  std::function<Result<std::vector<IPAddr>>()> Interfaces;
};

// Created once at start-up, closed at program exit.
class Manager {
 public:
  // Builds the guard, the webhook dispatcher (user agent "tarnwick/1.0.0") and the command runner
  // (4 workers, 64 jobs) from the effective configuration of `cfg`. Starts nothing. `path` is the
  // absolute path of the configuration file; every change is saved there.
  static std::unique_ptr<Manager> New(std::string path, config::Config cfg, Logger log,
                                      ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Attaches the activity buffer: registers the activity listener (counters, then webhooks, then
  // commands) and applies the log settings (capacity 5000, the saved log in <data>/logs or
  // none). A saved log that cannot be attached is logged as "log_not_saved". Called once, right
  // after New.
  void KeepLogs(std::shared_ptr<logbuf::Buffer> buffer);

  // Starts the servers when they are not running. A failure is logged as "start_failed", kept
  // for Status and returned; the manager stays stopped.
  Error Start();
  // Stops the servers when they run; logs "stopped". Returns the listeners' joined failures; the
  // manager is stopped regardless.
  Error Stop();
  // Closes the command runner, then the webhook dispatcher, each waiting at most 3 s for queued
  // work. Called once at program exit, after Stop.
  void Close();

  core::Status Status();
  // How clients reach each running server, in configuration order; empty when stopped. A
  // machine whose interfaces cannot be listed gives wildcard servers no addresses.
  std::vector<ServerConnect> Connect();
  // Every client session of every running server; empty when stopped.
  std::vector<session::Info> Sessions();
  // False when stopped or the id is unknown; otherwise closes that session.
  bool Disconnect(std::string_view id);
  std::vector<guard::Block> Blocks();
  bool Unblock(std::string_view address);

  // The page's copy of the configuration: no admin section, data folder, tokens, passwords,
  // hashes or webhook secrets ("has_secret" instead); security and log filled in.
  config::Config View();
  // Merges `incoming` with the current configuration (secrets and hashes kept, new passwords
  // hashed), validates, saves and applies it, restarting servers that were running. Refusals:
  // "invalid configuration: <reason>" (ErrorKind::kInvalidConfig); a failed save:
  // "saving configuration: <reason>". Either way nothing changes.
  Error Apply(const config::Config& incoming);

  core::Stats Stats();
  // The 30 newest file events still in the buffer, newest first.
  std::vector<FileEvent> RecentFiles();
  // The webhook dispatcher's recent results, newest first.
  std::vector<hooks::Result> WebhookResults();

  std::vector<TokenInfo> ListTokens();
  struct Created {
    std::string Token;
    TokenInfo Info;
  };
  Result<Created> CreateToken(std::string_view label, std::string_view scope);
  // Found (true) or not; an error when saving failed.
  Result<bool> RevokeToken(std::string_view id);
  // The stored token whose hash matches, compared in constant time over every stored token.
  std::optional<TokenInfo> LookupToken(std::string_view token);
  // Records a use: the file is written at most once a minute per token.
  void TouchToken(std::string_view id);

  // The saved configuration (a copy), for callers that need the administration section.
  config::Config Saved();

 private:
  struct Impl;
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::core
