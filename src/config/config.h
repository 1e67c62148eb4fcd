// The configuration file and its in-memory records: reading, writing, copying, interpreting and
// validating it.
//
// All records are plain values: copying one is a deep copy, and nothing here keeps state between
// calls, so distinct records may be used from distinct threads freely. A record that is shared
// between threads must not be changed (make the change on a Clone and swap the record).
//
// File format: one JSON object whose keys are listed beside each field below, written in the order
// of the fields. Keys marked "omitempty" are not written when the text is empty, the number 0, the
// flag false, the list empty or the section absent. Lists held as OptList are never left out:
// an absent list is written as null, a present empty one as []. Reading is strict (unknown keys
// are refused at every level), matches keys without regard to letter case (an exact match wins)
// and accepts null, [] and a missing key alike for lists.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/time.h"

namespace tarnwick::config {

// ---- Addresses and networks (base/ip.h) ----------------------------------------------------

using tarnwick::IPAddr;
using tarnwick::Network;
using tarnwick::ParseIP;
using tarnwick::ParseNetwork;

// ---- Records ---------------------------------------------------------------------------------

// A port range for passive FTP data connections.
struct PortRange {
  int64_t Start = 0;
  int64_t End = 0;
  bool Set = false;  // false: no range configured, any free port
};

// One listener.
struct ServerConfig {
  std::string Protocol;            // "protocol": "ftp", "ftps" or "sftp"
  std::string Bind;                // "bind": IP literal; Validate sets "0.0.0.0" when empty
  int64_t Port = 0;                // "port"
  bool Disabled = false;           // "disabled", omitempty
  int64_t IdleTimeoutMinutes = 0;  // "idle_timeout_minutes", omitempty
  std::string PassivePorts;        // "passive_ports", omitempty: "start-end"
  std::string PublicHost;          // "public_host", omitempty: IPv4 announced for passive mode
  std::string TLSMode;             // "tls_mode", omitempty: "explicit" or "implicit"
  std::string CertFile;            // "cert_file", omitempty
  std::string KeyFile;             // "key_file", omitempty
  std::string HostKeyFile;         // "host_key_file", omitempty

  // Bind, ":" and the port; an IPv6 bind (one containing ":") in square brackets.
  std::string Addr() const;
  // The range of PassivePorts. An empty text gives a range that is not set. Fails with
  // `passive_ports %q: want "start-end"` when there is no "-", and with
  // `passive_ports %q: want "start-end" within 1-65535` for bad numbers or order.
  Result<PortRange> PassiveRange() const;
};

// One account.
struct UserConfig {
  std::string Username;              // "username"
  std::string Password;              // "password", omitempty: plain, from a hand-edited file
  std::string PasswordHash;          // "password_hash", omitempty: bcrypt
  std::string Home;                  // "home", omitempty: relative to the shared root
  OptList<std::string> Permissions;  // "permissions": "read", "write", "delete", "list"
  // "public_keys", omitempty: keys that may sign in over SFTP instead of the password, one
  // authorized_keys line each ("ssh-ed25519 AAAA... comment"; ParseAuthorizedKey, base/ssh_key.h).
  std::vector<std::string> PublicKeys;

  // Home cleaned lexically when set, else the username. Relative to the shared root.
  std::string HomeDir() const;
};

// The network listener of the administration page (never opened by the desktop application).
struct AdminConfig {
  std::string Bind;          // "bind"; Validate sets "127.0.0.1" when empty
  int64_t Port = 0;          // "port"
  std::string PasswordHash;  // "password_hash"

  std::string Addr() const;
};

// Longer bans for repeat offenders. Every key is always written.
struct BanEscalation {
  int64_t Multiplier = 0;   // "ban_multiplier"
  int64_t MaxMinutes = 0;   // "ban_max_minutes"
  int64_t MemoryHours = 0;  // "ban_memory_hours"

  bool Enabled() const { return Multiplier > 1; }
};

// Connection guard settings.
struct SecurityConfig {
  std::vector<std::string> Allow;       // "allow", omitempty: addresses or networks
  std::vector<std::string> Deny;        // "deny", omitempty
  int64_t MaxConnections = 0;           // "max_connections"; 0: no limit
  int64_t MaxConnectionsPerIP = 0;      // "max_connections_per_ip"; 0: no limit
  int64_t MaxLoginFailures = 0;         // "max_login_failures"; 0: no bans
  int64_t BanMinutes = 0;               // "ban_minutes"
  int64_t MaxUploadMB = 0;              // "max_upload_mb"; 0: no limit
  config::BanEscalation BanEscalation;  // "ban_escalation", always written
};

// Saved activity log settings. Every key is always written.
struct LogConfig {
  bool Save = false;          // "save"
  int64_t RetentionDays = 0;  // "retention_days"; 0: keep whatever the age
  int64_t MaxMB = 0;          // "max_mb"; 0: no limit
};

// One webhook.
struct HookConfig {
  std::string URL;                  // "url"
  std::vector<std::string> Events;  // "events", omitempty: empty means every event
  std::string Secret;               // "secret", omitempty
  bool Disabled = false;            // "disabled", omitempty
  bool HasSecret = false;           // "has_secret", omitempty: only between API and page
};

// One event command.
struct CommandConfig {
  std::string Name;               // "name"
  OptList<std::string> Events;    // "events"
  std::string Path;               // "path": absolute
  std::vector<std::string> Args;  // "args", omitempty
  int64_t TimeoutSeconds = 0;     // "timeout_seconds", omitempty
  bool Stdin = false;             // "stdin", omitempty
  bool Disabled = false;          // "disabled", omitempty
};

// One stored API token (the token itself is never stored).
struct TokenConfig {
  std::string ID;                // "id"
  std::string Label;             // "label"
  std::string Hash;              // "hash": lower-case hex SHA-256 of the token
  std::string Scope;             // "scope": "read" or "full"
  Time Created;                  // "created"
  std::optional<Time> LastUsed;  // "last_used", omitted when absent
};

// The whole file.
struct Config {
  std::string Root;                        // "root"
  std::string DataDir;                     // "data_dir", omitempty
  OptList<ServerConfig> Servers;           // "servers"
  OptList<UserConfig> Users;               // "users"
  std::optional<AdminConfig> Admin;        // "admin", omitted when absent
  std::optional<SecurityConfig> Security;  // "security", omitted when absent
  std::optional<LogConfig> Log;            // "log", omitted when absent
  // Written only when not empty; OptList so that a reader of an incoming configuration can tell
  // a missing or null list (keep the current one) from [] (remove them all).
  OptList<HookConfig> Hooks;        // "hooks", omitempty
  OptList<CommandConfig> Commands;  // "commands", omitempty
  std::vector<TokenConfig> Tokens;  // "api_tokens", omitempty
  // The absolute folder of the file this record was last loaded from or saved to, or empty.
  // Never written or read.
  std::string Dir;

  // Writes the whole file atomically: a new ".tarnwick-*.tmp" file (mode 0600) in the same
  // folder is written, flushed to stable storage and renamed over `path`. On failure the old
  // file and Dir stay as they were; on success Dir is the file's folder.
  Error Save(const std::string& path);
  // A deep copy, Dir included.
  Config Clone() const { return *this; }
  // The data folder: DataDir unchanged; else Dir/"tarnwick-data"; else the per-user settings
  // folder followed by "tarnwick". The settings folder's error is returned unchanged.
  Result<std::string> DataPath() const;
  // A copy of Security, or the defaults when it is absent.
  SecurityConfig SecurityOrDefault() const;
  // A copy of Log, or the defaults when it is absent.
  LogConfig LogOrDefault() const;
  // Fills in defaults (lower-case protocols, "0.0.0.0" and "127.0.0.1" binds, "explicit" TLS
  // mode), then checks every rule. Fails with one line per problem, in rule order; the error has
  // the kind ErrorKind::kInvalidConfig.
  Error Validate();
};

// The defaults of an absent "security" section: 200 connections, 20 per address, a 15-minute
// ban after 5 wrong passwords, no upload limit, no escalation (multiplier 1).
SecurityConfig DefaultSecurity();
// The defaults of an absent "log" section: saved, 30 days, 200 MiB.
LogConfig DefaultLog();

// The first-run configuration: `root`, an ftp server on 0.0.0.0:2121, an explicit ftps server on
// 0.0.0.0:2990, an sftp server on 0.0.0.0:2222, no accounts, default security and log sections.
Config Example(std::string root);

// Largest configuration file Load reads; a bigger file is refused without being parsed.
inline constexpr size_t kMaxFileSize = 16u << 20;

// Reads, decodes and validates the file at `path`, and sets Dir to its absolute folder.
// Failures: opening or reading the file, returned unchanged (a missing file keeps
// ErrorKind::kNotFound); "<path>: <decoder message>"; "<path>: <validation lines>" (with
// ErrorKind::kInvalidConfig in the chain).
Result<Config> Load(const std::string& path);

// The configuration as JSON, keys in file order, <, > and & escaped; `indent` spaces per level
// (0: compact). No line feed at the end.
std::string Encode(const Config& c, int indent = 0);
// Strict decoding of a configuration without validation. Messages name the key path
// ("servers[0].port: expected an integer, found string \"x\"").
Result<Config> Decode(const JsonValue& v);
// The same from JSON text; only its first JSON value is read.
Result<Config> Decode(std::string_view text);

// The rule for API token labels: an empty text when `label` is acceptable, else the problem
// ("give the token a label", "the label must be at most 64 characters",
// "the label must not contain control characters").
std::string ValidTokenLabel(std::string_view label);

}  // namespace tarnwick::config
