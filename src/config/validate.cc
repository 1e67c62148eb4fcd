// The rules a configuration must satisfy. Every problem is reported, one line each, in the order
// of the rule groups below; the administrator sees these lines (and the page translates known
// patterns), so their wording is fixed.

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/fs.h"
#include "base/ssh_key.h"
#include "base/text.h"
#include "config/config.h"
#include "config/url.h"

namespace tarnwick::config {

namespace {

// Limits.
constexpr size_t kMaxHooks = 20;
constexpr size_t kMaxCommands = 20;
constexpr size_t kMaxTokens = 20;
constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxPublicKeys = 50;  // per account
constexpr int64_t kMaxCommandTimeoutSeconds = 300;
constexpr int64_t kMaxIdleTimeoutMinutes = 10080;  // one week
constexpr size_t kMaxLabelRunes = 64;
constexpr int64_t kMaxRetentionDays = 36500;
// 2^40 MiB is 2^60 bytes, so the limit still fits int64_t when turned into bytes.
constexpr int64_t kMaxMiB = int64_t{1} << 40;  // log size and upload size
constexpr int64_t kMaxBanMultiplier = 1000;
// 2^20 minutes, 1048576, is about 728 days.
constexpr int64_t kMaxBanMinutes = int64_t{1} << 20;
constexpr int64_t kMaxBanMemoryHours = 87600;  // ten years

// Takes the full int64_t, so a value such as 65557 is refused here before a narrowing to 16 bits
// could turn it into 21.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }
bool IsIP(std::string_view s) { return ParseIP(s).has_value(); }
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Runs the rule groups over one configuration and gathers their complaints in problems_ instead of
// stopping at the first. It holds a reference and writes defaults through it, so the configuration
// must outlive the checker and is changed by it. problems_ is not reset between runs, so each
// check takes a new Checker, as Validate does.
class Checker {
 public:
  explicit Checker(Config& c) : c_(c) {}

  Error Run() {
    // Must come first: the checks below compare the lower-case protocol and expect empty addresses
    // and modes to be filled in.
    FillDefaults();
    CheckRoot();
    CheckServers();
    CheckAdmin();
    CheckSecurity();
    CheckLog();
    CheckHooks();
    CheckCommands();
    CheckTokens();
    CheckUsers();
    if (problems_.empty()) return Error();
    std::string msg;
    for (size_t i = 0; i < problems_.size(); ++i) {
      if (i > 0) msg += '\n';
      msg += problems_[i];
    }
    return Error(ErrorKind::kInvalidConfig, std::move(msg));
  }

 private:
  // fmt checks the format string against the argument types at compile time. Configured values go
  // in as arguments, so braces in them are not read as placeholders.
  template <class... Args>
  void Add(fmt::format_string<Args...> f, Args&&... args) {
    problems_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  // Writes into the caller's configuration, so what Manager::Apply saves after Validate already
  // holds these values. An empty address becomes all IPv4 interfaces for a server but loopback
  // only for the administration page.
  void FillDefaults() {
    for (auto& s : c_.Servers) {
      // Lower-casing precedes the comparison, so "FTPS" without a mode also becomes explicit.
      // TLSMode itself keeps its case, and "Explicit" is refused later.
      s.Protocol = ToLowerASCII(s.Protocol);
      if (s.Protocol == "ftps" && s.TLSMode.empty()) s.TLSMode = "explicit";
      if (s.Bind.empty()) s.Bind = "0.0.0.0";
    }
    if (c_.Admin && c_.Admin->Bind.empty()) c_.Admin->Bind = "127.0.0.1";
  }

  void CheckRoot() {
    if (c_.Root.empty()) Add("root: required");
    if (auto data = c_.DataPath(); !data) {
      Add("data_dir: not set and no default available: {}", data.error().message());
    }
    if (c_.Servers.empty()) Add("servers: at least one is required");
  }

  void CheckServers() {
    std::set<std::string> addrs;
    for (size_t i = 0; i < c_.Servers.size(); ++i) {
      const ServerConfig& s = c_.Servers[i];
      const std::string p = fmt::format("servers[{}]", i);
      if (s.Protocol != "ftp" && s.Protocol != "ftps" && s.Protocol != "sftp") {
        Add("{}.protocol: {} is not \"ftp\", \"ftps\" or \"sftp\"", p, Quote(s.Protocol));
      }
      // Mode and certificate rules apply to ftps alone; leftovers on an ftp or sftp entry are not
      // reported.
      if (s.Protocol == "ftps") {
        if (s.TLSMode != "explicit" && s.TLSMode != "implicit") {
          Add("{}.tls_mode: {} is not \"explicit\" or \"implicit\"", p, Quote(s.TLSMode));
        }
        // True when just one of the two is empty. Setting neither file is accepted, as is setting
        // both.
        if (s.CertFile.empty() != s.KeyFile.empty()) {
          Add("{}: cert_file and key_file must be set together", p);
        }
      }
      if (!IsIP(s.Bind)) Add("{}.bind: {} is not an IP address", p, Quote(s.Bind));
      if (!ValidPort(s.Port)) Add("{}.port: {} is outside 1-65535", p, s.Port);
      if (s.IdleTimeoutMinutes < 0 || s.IdleTimeoutMinutes > kMaxIdleTimeoutMinutes) {
        Add("{}.idle_timeout_minutes: {} is outside 0-{}", p, s.IdleTimeoutMinutes,
            kMaxIdleTimeoutMinutes);
      }
      if (!s.PublicHost.empty()) {
        // An announced address cannot carry a zone; a mapped IPv4 literal is still IPv4.
        auto ip = ParseIP(s.PublicHost);
        if (!ip || !ip->Zone().empty() || !ip->Unmap().Is4()) {
          Add("{}.public_host: {} is not an IPv4 address", p, Quote(s.PublicHost));
        }
      }
      // The error text has to start with the field name itself, since only the server prefix is
      // added here.
      if (auto r = s.PassiveRange(); !r) Add("{}.{}", p, r.error().message());
      // Disabled servers count too: enabling one later must not need a second look.
      const std::string addr = s.Addr();
      if (!addrs.insert(addr).second) Add("{}: {} is used by another server", p, addr);
    }
  }

  void CheckAdmin() {
    if (!c_.Admin) return;
    const AdminConfig& a = *c_.Admin;
    if (!IsIP(a.Bind)) Add("admin.bind: {} is not an IP address", Quote(a.Bind));
    if (!ValidPort(a.Port)) Add("admin.port: {} is outside 1-65535", a.Port);
    if (a.PasswordHash.empty()) Add("admin.password_hash: required");
    const std::string addr = a.Addr();
    for (const auto& s : c_.Servers) {
      if (s.Addr() == addr) {
        Add("admin: {} is used by a server", addr);
        // One line is enough even when several servers share the address; CheckServers reports
        // their own clash.
        break;
      }
    }
  }

  void CheckSecurity() {
    if (!c_.Security) return;
    const SecurityConfig& s = *c_.Security;
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"allow", &s.Allow}, {"deny", &s.Deny}};
    for (const auto& [name, list] : lists) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (auto n = ParseNetwork((*list)[i]); !n) {
          Add("security.{}[{}]: {}", name, i, n.error().message());
        }
      }
    }
    const std::pair<std::string_view, int64_t> counts[] = {
        {"max_connections", s.MaxConnections},
        {"max_connections_per_ip", s.MaxConnectionsPerIP},
        {"max_login_failures", s.MaxLoginFailures},
        {"ban_minutes", s.BanMinutes},
        {"max_upload_mb", s.MaxUploadMB}};
    for (const auto& [key, value] : counts) {
      if (value < 0) Add("security.{}: must not be negative", key);
    }
    // Compares with zero exactly, since a negative ban_minutes already has its line from the loop
    // above.
    if (s.MaxLoginFailures > 0 && s.BanMinutes == 0) {
      Add("security.ban_minutes: required when max_login_failures is set");
    }
    if (s.MaxUploadMB > kMaxMiB) Add("security.max_upload_mb: too large");

    const BanEscalation& b = s.BanEscalation;
    const std::pair<std::string_view, int64_t> escalation[] = {{"ban_multiplier", b.Multiplier},
                                                               {"ban_max_minutes", b.MaxMinutes},
                                                               {"ban_memory_hours", b.MemoryHours}};
    for (const auto& [key, value] : escalation) {
      if (value < 0) Add("security.ban_escalation.{}: must not be negative", key);
    }
    if (b.Multiplier > kMaxBanMultiplier) {
      Add("security.ban_escalation.ban_multiplier: too large");
    }
    if (b.MaxMinutes > kMaxBanMinutes) Add("security.ban_escalation.ban_max_minutes: too large");
    if (b.MemoryHours > kMaxBanMemoryHours) {
      Add("security.ban_escalation.ban_memory_hours: too large");
    }
    // A multiplier of 0 or 1 asks for no cap or memory. From 2 on both are needed, and the cap may
    // equal ban_minutes: with ban_minutes 30, a cap of 30 passes and 20 is refused.
    if (b.Multiplier >= 2) {
      if (b.MaxMinutes == 0) {
        Add("security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1");
      } else if (b.MaxMinutes < s.BanMinutes) {
        Add("security.ban_escalation.ban_max_minutes: must not be below ban_minutes");
      }
      if (b.MemoryHours == 0) {
        Add("security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1");
      }
    }
  }

  void CheckLog() {
    if (!c_.Log) return;
    const LogConfig& l = *c_.Log;
    if (l.RetentionDays < 0) Add("log.retention_days: must not be negative");
    if (l.RetentionDays > kMaxRetentionDays) {
      Add("log.retention_days: too large; use 0 to keep events whatever their age");
    }
    if (l.MaxMB < 0) Add("log.max_mb: must not be negative");
    if (l.MaxMB > kMaxMiB) Add("log.max_mb: too large; use 0 for no limit");
  }

  void CheckHooks() {
    if (c_.Hooks.size() > kMaxHooks) Add("hooks: at most {} are allowed", kMaxHooks);
    std::set<std::string> urls;
    for (size_t i = 0; i < c_.Hooks.size(); ++i) {
      const HookConfig& h = c_.Hooks[i];
      const std::string p = fmt::format("hooks[{}]", i);
      const bool seen = !urls.insert(h.URL).second;
      auto u = ParseURL(h.URL);
      if (!u) {
        Add("{}.url: {} is not a valid address", p, Quote(h.URL));
      } else if (u->Scheme != "http" && u->Scheme != "https") {
        Add("{}.url: {} must start with http:// or https://", p, Quote(h.URL));
      } else if (u->Host.empty()) {
        Add("{}.url: {} has no host", p, Quote(h.URL));
      } else if (seen) {
        Add("{}.url: {} is used by another webhook", p, Quote(h.URL));
      }
      CheckEvents(p, h.Events);
    }
  }

  // Shared by webhooks and commands; p names the owner. Only blank entries are refused: names are
  // not compared with a list of events, and an empty list passes, so CheckCommands tests for that
  // itself.
  void CheckEvents(const std::string& p, const std::vector<std::string>& events) {
    for (size_t j = 0; j < events.size(); ++j) {
      if (IsBlank(events[j])) Add("{}.events[{}]: must not be empty", p, j);
    }
  }

  void CheckCommands() {
    if (c_.Commands.size() > kMaxCommands) Add("commands: at most {} are allowed", kMaxCommands);
    std::set<std::string> names;
    for (size_t i = 0; i < c_.Commands.size(); ++i) {
      const CommandConfig& c = c_.Commands[i];
      const std::string p = fmt::format("commands[{}]", i);
      const bool seen = !names.insert(c.Name).second;
      if (IsBlank(c.Name)) {
        Add("{}.name: must not be empty", p);
      } else if (seen) {
        Add("{}.name: {} is used by another command", p, Quote(c.Name));
      }
      if (c.Path.empty()) {
        Add("{}.path: must not be empty", p);
      } else if (HasNul(c.Path)) {
        // A path handed to the system as a C string would end at its first NUL.
        Add("{}.path: must not contain a NUL character", p);
      } else if (!c.Path.starts_with('/')) {
        Add("{}.path: {} must be an absolute path", p, Quote(c.Path));
      }
      if (c.Events.empty()) Add("{}.events: at least one event is needed", p);
      CheckEvents(p, c.Events);
      if (c.Args.size() > kMaxArgs) Add("{}.args: at most {} are allowed", p, kMaxArgs);
      for (size_t j = 0; j < c.Args.size(); ++j) {
        if (HasNul(c.Args[j])) Add("{}.args[{}]: must not contain a NUL character", p, j);
      }
      if (c.TimeoutSeconds < 0 || c.TimeoutSeconds > kMaxCommandTimeoutSeconds) {
        Add("{}.timeout_seconds: must be between 0 and {}", p, kMaxCommandTimeoutSeconds);
      }
    }
  }

  void CheckTokens() {
    if (c_.Tokens.size() > kMaxTokens) Add("api_tokens: at most {} are allowed", kMaxTokens);
    std::set<std::string> ids;
    for (size_t i = 0; i < c_.Tokens.size(); ++i) {
      const TokenConfig& t = c_.Tokens[i];
      const std::string p = fmt::format("api_tokens[{}]", i);
      const bool seen = !ids.insert(t.ID).second;
      if (t.ID.empty()) {
        Add("{}.id: required", p);
      } else if (seen) {
        Add("{}.id: {} is used by another token", p, Quote(t.ID));
      }
      if (t.Hash.empty()) Add("{}.hash: required", p);
      if (std::string why = ValidTokenLabel(t.Label); !why.empty()) Add("{}.label: {}", p, why);
      if (t.Scope != "read" && t.Scope != "full") {
        Add("{}.scope: {} is not \"read\" or \"full\"", p, Quote(t.Scope));
      }
    }
  }

  void CheckUsers() {
    std::set<std::string> names;
    for (size_t i = 0; i < c_.Users.size(); ++i) {
      const UserConfig& u = c_.Users[i];
      const std::string p = fmt::format("users[{}]", i);
      const bool seen = !names.insert(u.Username).second;
      // The forbidden characters are given with length 3, or the view would end at the NUL and
      // miss it. The first matching branch wins, so a name gets one line at most.
      if (u.Username.empty()) {
        Add("{}.username: required", p);
      } else if (u.Username == "." || u.Username == ".." ||
                 u.Username.find_first_of(std::string_view(":/\0", 3)) != std::string::npos) {
        Add("{}.username: {} must not be \".\" or \"..\" or contain ':' or '/'", p,
            Quote(u.Username));
      } else if (seen) {
        Add("{}.username: {} is defined twice", p, Quote(u.Username));
      }
      // Equal emptiness covers both faults at once: neither is set, or both are. Merge clears
      // Password and stores a hash, so changes from the page meet this rule.
      if (u.Password.empty() == u.PasswordHash.empty()) {
        Add("{}: set exactly one of password and password_hash", p);
      }
      // "." is the root itself and is allowed as a home. The test runs on HomeDir() while the
      // message quotes Home as it was entered.
      if (const std::string home = u.HomeDir(); home != "." && !IsLocalRelative(home)) {
        Add("{}.home: {} must be a folder below root", p, Quote(u.Home));
      }
      for (const auto& perm : u.Permissions) {
        if (perm != "read" && perm != "write" && perm != "delete" && perm != "list") {
          Add("{}.permissions: {} is not \"read\", \"write\", \"delete\" or \"list\"", p,
              Quote(perm));
        }
      }
      CheckPublicKeys(p, u.PublicKeys);
    }
  }

  void CheckPublicKeys(const std::string& p, const std::vector<std::string>& keys) {
    if (keys.size() > kMaxPublicKeys)
      Add("{}.public_keys: at most {} are allowed", p, kMaxPublicKeys);
    // The same key under another comment is still the same key.
    std::map<std::string, size_t> first;
    for (size_t j = 0; j < keys.size(); ++j) {
      auto key = ParseAuthorizedKey(keys[j]);
      if (!key) {
        Add("{}.public_keys[{}]: {}", p, j, key.error().message());
        continue;
      }
      // emplace keeps the first index it sees, so for one key at 0, 2 and 5 both later lines point
      // to public_keys[0].
      const auto [it, fresh] = first.emplace(key->Blob, j);
      if (!fresh) {
        Add("{}.public_keys[{}]: the same key is listed twice (see public_keys[{}])", p, j,
            it->second);
      }
    }
  }

  Config& c_;
  std::vector<std::string> problems_;
};

}  // namespace

// Not const: FillDefaults changes this object even when the result is an error.
Error Config::Validate() { return Checker(*this).Run(); }

// Returns an empty string for a good label, otherwise the reason without the field name, which
// CheckTokens adds. Blank is tested first, then length, then characters, and the first failure is
// returned.
std::string ValidTokenLabel(std::string_view label) {
  if (IsBlank(label)) return "give the token a label";
  if (RuneCount(label) > kMaxLabelRunes) {
    return fmt::format("the label must be at most {} characters", kMaxLabelRunes);
  }
  // Steps by whole characters: DecodeRune sets n to the bytes it used, and the loop ends only if n
  // is at least 1 for non-empty input.
  for (size_t i = 0; i < label.size();) {
    size_t n = 0;
    const char32_t r = DecodeRune(label.substr(i), n);
    if (r < 32 || r == 127) return "the label must not contain control characters";
    i += n;
  }
  return "";
}

}  // namespace tarnwick::config
