// The configuration file: encoding, strict decoding, Load and Save, and derived values.

#include "config/config.h"

#include "base/fs.h"
#include "base/text.h"

namespace tarnwick::config {

namespace {

// ---- Encoding --------------------------------------------------------------------------------

// Writers for keys that are left out when empty.
void OmitEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  // Returning before Key keeps the object well formed: once a key is written, a value has to
  // follow it.
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}
// A stored 0 and a missing key read back the same, since the integer members start at 0. Pass
// exactly int64_t or bool to these overloads: a plain int is ambiguous between them, and a char
// pointer would pick the bool one rather than the string one.
void OmitEmpty(JsonWriter& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}
void OmitEmpty(JsonWriter& w, std::string_view key, bool v) {
  if (!v) return;
  w.Key(key);
  w.Bool(v);
}

// Gives NullableList a plain function to call as item(w, v); the member function String cannot be
// passed in that form.
void StringItem(JsonWriter& w, const std::string& s) { w.String(s); }
void OmitEmpty(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
// A list that is never left out: null when absent, [] when present and empty.
template <class T, class F>
void NullableList(JsonWriter& w, std::string_view key, const OptList<T>& list, F item) {
  // The key goes out before the null test because every path below writes a value: a null list of
  // users gives "users": null, an empty one "users": [].
  w.Key(key);
  if (list.IsNull()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : list) item(w, v);
  w.EndArray();
}
void Field(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}
void Field(JsonWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

// The keys here and in DecodeServer must stay in step. Decoding refuses unknown keys, so a key
// added only here would produce a file that Load rejects. The same holds for each encoder and
// decoder pair below.
void EncodeServer(JsonWriter& w, const ServerConfig& s) {
  w.BeginObject();
  Field(w, "protocol", s.Protocol);
  Field(w, "bind", s.Bind);
  Field(w, "port", s.Port);
  OmitEmpty(w, "disabled", s.Disabled);
  OmitEmpty(w, "idle_timeout_minutes", s.IdleTimeoutMinutes);
  OmitEmpty(w, "passive_ports", s.PassivePorts);
  OmitEmpty(w, "public_host", s.PublicHost);
  OmitEmpty(w, "tls_mode", s.TLSMode);
  OmitEmpty(w, "cert_file", s.CertFile);
  OmitEmpty(w, "key_file", s.KeyFile);
  OmitEmpty(w, "host_key_file", s.HostKeyFile);
  w.EndObject();
}

// Permissions keeps null apart from [] through a save and reload; PublicKeys is a plain vector
// with no null state, so its key is dropped when empty.
void EncodeUser(JsonWriter& w, const UserConfig& u) {
  w.BeginObject();
  Field(w, "username", u.Username);
  OmitEmpty(w, "password", u.Password);
  OmitEmpty(w, "password_hash", u.PasswordHash);
  OmitEmpty(w, "home", u.Home);
  NullableList(w, "permissions", u.Permissions, StringItem);
  OmitEmpty(w, "public_keys", u.PublicKeys);
  w.EndObject();
}

void EncodeAdmin(JsonWriter& w, const AdminConfig& a) {
  w.BeginObject();
  Field(w, "bind", a.Bind);
  Field(w, "port", a.Port);
  Field(w, "password_hash", a.PasswordHash);
  w.EndObject();
}

// The limits use Field, not OmitEmpty, so that a 0 (no limit, or no bans) stays visible in the
// file as a deliberate setting.
void EncodeSecurity(JsonWriter& w, const SecurityConfig& s) {
  w.BeginObject();
  OmitEmpty(w, "allow", s.Allow);
  OmitEmpty(w, "deny", s.Deny);
  Field(w, "max_connections", s.MaxConnections);
  Field(w, "max_connections_per_ip", s.MaxConnectionsPerIP);
  Field(w, "max_login_failures", s.MaxLoginFailures);
  Field(w, "ban_minutes", s.BanMinutes);
  Field(w, "max_upload_mb", s.MaxUploadMB);
  w.Key("ban_escalation");
  w.BeginObject();
  Field(w, "ban_multiplier", s.BanEscalation.Multiplier);
  Field(w, "ban_max_minutes", s.BanEscalation.MaxMinutes);
  Field(w, "ban_memory_hours", s.BanEscalation.MemoryHours);
  w.EndObject();
  w.EndObject();
}

void EncodeLog(JsonWriter& w, const LogConfig& l) {
  w.BeginObject();
  // Written even when false: the default for an absent section is true, so the file has to show
  // that saving was switched off.
  w.Key("save");
  w.Bool(l.Save);
  Field(w, "retention_days", l.RetentionDays);
  Field(w, "max_mb", l.MaxMB);
  w.EndObject();
}

void EncodeHook(JsonWriter& w, const HookConfig& h) {
  w.BeginObject();
  Field(w, "url", h.URL);
  OmitEmpty(w, "events", h.Events);
  OmitEmpty(w, "secret", h.Secret);
  OmitEmpty(w, "disabled", h.Disabled);
  OmitEmpty(w, "has_secret", h.HasSecret);
  w.EndObject();
}

void EncodeCommand(JsonWriter& w, const CommandConfig& c) {
  w.BeginObject();
  Field(w, "name", c.Name);
  NullableList(w, "events", c.Events, StringItem);
  Field(w, "path", c.Path);
  OmitEmpty(w, "args", c.Args);
  OmitEmpty(w, "timeout_seconds", c.TimeoutSeconds);
  OmitEmpty(w, "stdin", c.Stdin);
  OmitEmpty(w, "disabled", c.Disabled);
  w.EndObject();
}

void EncodeToken(JsonWriter& w, const TokenConfig& t) {
  w.BeginObject();
  Field(w, "id", t.ID);
  Field(w, "label", t.Label);
  Field(w, "hash", t.Hash);
  Field(w, "scope", t.Scope);
  w.Key("created");
  w.Time(t.Created);
  // A token that was never used has no value here, and leaving the key out is what brings it back
  // as absent on the next read.
  if (t.LastUsed) {
    w.Key("last_used");
    w.Time(*t.LastUsed);
  }
  w.EndObject();
}

// Writes a list that is left out when empty.
template <class T, class F>
void OmitEmptyList(JsonWriter& w, std::string_view key, const std::vector<T>& list, F item) {
  // An OptList such as Hooks is accepted through its vector base, so null and [] both drop the
  // key. The difference between them is therefore lost once a configuration has been encoded.
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& v : list) item(w, v);
  w.EndArray();
}

// ---- Decoding --------------------------------------------------------------------------------

// Field table entries binding a key to a member of the record being decoded.
JsonField Str(std::string_view key, std::string& out) {
  // The lambda holds a reference to the member, so the record must outlive the table entry. The
  // decoders below ensure this by building the table inside the DecodeObject call that uses it.
  return {key,
          [&out](const JsonValue& v, const std::string& p) { return DecodeString(v, p, out); }};
}
JsonField Int(std::string_view key, int64_t& out) {
  return {key, [&out](const JsonValue& v, const std::string& p) { return DecodeInt(v, p, out); }};
}
JsonField Bool(std::string_view key, bool& out) {
  return {key, [&out](const JsonValue& v, const std::string& p) { return DecodeBool(v, p, out); }};
}
// `out` is a std::vector or an OptList (which then remembers null against []).
template <class L>
JsonField StrList(std::string_view key, L& out) {
  return {key,
          [&out](const JsonValue& v, const std::string& p) { return DecodeStringList(v, p, out); }};
}
template <class L, class F>
JsonField List(std::string_view key, L& out, F item) {
  // `item` is captured by value because the parameter is gone once List returns, while the entry
  // is called later; `out` is a reference to the caller's record and can stay one.
  return {key, [&out, item](const JsonValue& v, const std::string& p) {
            return DecodeList(v, p, out, item);
          }};
}
// An optional section: null makes it absent; an object fills it (creating it when absent).
template <class T, class F>
JsonField Section(std::string_view key, std::optional<T>& out, F decode) {
  return {key, [&out, decode](const JsonValue& v, const std::string& p) {
            // Null ends in the same state as a missing key, so SecurityOrDefault and LogOrDefault
            // then supply their defaults.
            if (v.is_null()) {
              out.reset();
              return Error();
            }
            // The new section starts from the member initializers, not from DefaultSecurity or
            // DefaultLog: "log": {} gives Save false and RetentionDays 0, whereas leaving "log"
            // out gives true and 30.
            if (!out) out.emplace();
            return decode(v, p, *out);
          }};
}

Error DecodeServer(const JsonValue& v, const std::string& path, ServerConfig& s) {
  return DecodeObject(
      v, path,
      {Str("protocol", s.Protocol), Str("bind", s.Bind), Int("port", s.Port),
       Bool("disabled", s.Disabled), Int("idle_timeout_minutes", s.IdleTimeoutMinutes),
       Str("passive_ports", s.PassivePorts), Str("public_host", s.PublicHost),
       Str("tls_mode", s.TLSMode), Str("cert_file", s.CertFile), Str("key_file", s.KeyFile),
       Str("host_key_file", s.HostKeyFile)});
}

Error DecodeUser(const JsonValue& v, const std::string& path, UserConfig& u) {
  return DecodeObject(
      v, path,
      {Str("username", u.Username), Str("password", u.Password),
       Str("password_hash", u.PasswordHash), Str("home", u.Home),
       StrList("permissions", u.Permissions), StrList("public_keys", u.PublicKeys)});
}

Error DecodeAdmin(const JsonValue& v, const std::string& path, AdminConfig& a) {
  return DecodeObject(
      v, path, {Str("bind", a.Bind), Int("port", a.Port), Str("password_hash", a.PasswordHash)});
}

Error DecodeEscalation(const JsonValue& v, const std::string& path, BanEscalation& b) {
  return DecodeObject(v, path,
                      {Int("ban_multiplier", b.Multiplier), Int("ban_max_minutes", b.MaxMinutes),
                       Int("ban_memory_hours", b.MemoryHours)});
}

Error DecodeSecurity(const JsonValue& v, const std::string& path, SecurityConfig& s) {
  return DecodeObject(v, path,
                      {StrList("allow", s.Allow),
                       StrList("deny", s.Deny),
                       Int("max_connections", s.MaxConnections),
                       Int("max_connections_per_ip", s.MaxConnectionsPerIP),
                       Int("max_login_failures", s.MaxLoginFailures),
                       Int("ban_minutes", s.BanMinutes),
                       Int("max_upload_mb", s.MaxUploadMB),
                       {"ban_escalation", [&s](const JsonValue& ev, const std::string& p) {
                          // BanEscalation is a plain member, not an optional one, so Section does
                          // not fit. Null is handed on to DecodeObject here instead of clearing
                          // anything.
                          return DecodeEscalation(ev, p, s.BanEscalation);
                        }}});
}

Error DecodeLog(const JsonValue& v, const std::string& path, LogConfig& l) {
  return DecodeObject(
      v, path,
      {Bool("save", l.Save), Int("retention_days", l.RetentionDays), Int("max_mb", l.MaxMB)});
}

// "has_secret" must stay in this table although it is meant for the API and page only; without the
// entry, strict decoding would refuse a hook that carries it.
Error DecodeHook(const JsonValue& v, const std::string& path, HookConfig& h) {
  return DecodeObject(v, path,
                      {Str("url", h.URL), StrList("events", h.Events), Str("secret", h.Secret),
                       Bool("disabled", h.Disabled), Bool("has_secret", h.HasSecret)});
}

Error DecodeCommand(const JsonValue& v, const std::string& path, CommandConfig& c) {
  return DecodeObject(v, path,
                      {Str("name", c.Name), StrList("events", c.Events), Str("path", c.Path),
                       StrList("args", c.Args), Int("timeout_seconds", c.TimeoutSeconds),
                       Bool("stdin", c.Stdin), Bool("disabled", c.Disabled)});
}

Error DecodeToken(const JsonValue& v, const std::string& path, TokenConfig& t) {
  return DecodeObject(
      v, path,
      {Str("id", t.ID),
       Str("label", t.Label),
       Str("hash", t.Hash),
       Str("scope", t.Scope),
       {"created",
        [&t](const JsonValue& tv, const std::string& p) { return DecodeTime(tv, p, t.Created); }},
       {"last_used", [&t](const JsonValue& tv, const std::string& p) {
          // DecodeTime fills a plain Time, so null has to be caught first and turned into an
          // absent value.
          if (tv.is_null()) {
            t.LastUsed.reset();
            return Error();
          }
          // Decoding into a local leaves LastUsed untouched when the text is bad; it is set only
          // once a whole time has been read. An Error tests true on failure, and a default Error()
          // means success.
          Time when;
          if (Error e = DecodeTime(tv, p, when)) return e;
          t.LastUsed = when;
          return Error();
        }}});
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

namespace {

std::string HostPort(std::string_view bind, int64_t port) {
  std::string out;
  if (bind.find(':') != std::string_view::npos) {
    out = "[" + std::string(bind) + "]";
  } else {
    out = std::string(bind);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string ServerConfig::Addr() const { return HostPort(Bind, Port); }
std::string AdminConfig::Addr() const { return HostPort(Bind, Port); }

Result<PortRange> ServerConfig::PassiveRange() const {
  // Having no range is a success, so callers must look at Set before using Start and End, which
  // are both 0 here.
  if (PassivePorts.empty()) return PortRange{};
  const size_t dash = PassivePorts.find('-');
  if (dash == std::string::npos) {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      "passive_ports " + Quote(PassivePorts) + ": want \"start-end\""));
  }
  const std::string_view text(PassivePorts);
  PortRange r;
  // The numbers are compared only after both have parsed. Start >= 1, End <= 65535 and End >=
  // Start together bound both ends. "50000 - 50100" is trimmed and accepted, "50000-50000" is a
  // range of one port, and "50100-50000" fails the last test.
  if (ParseInt64(TrimSpace(text.substr(0, dash)), r.Start) &&
      ParseInt64(TrimSpace(text.substr(dash + 1)), r.End) && r.Start >= 1 && r.End <= 65535 &&
      r.End >= r.Start) {
    r.Set = true;
    return r;
  }
  return Fail(Error(ErrorKind::kInvalidArgument, "passive_ports " + Quote(PassivePorts) +
                                                     ": want \"start-end\" within 1-65535"));
}

// Worked out on each call, so an account without its own Home gets a different folder as soon as
// its Username changes.
std::string UserConfig::HomeDir() const { return Home.empty() ? Username : CleanPath(Home); }

SecurityConfig DefaultSecurity() {
  SecurityConfig s;
  s.MaxConnections = 200;
  s.MaxConnectionsPerIP = 20;
  s.MaxLoginFailures = 5;
  s.BanMinutes = 15;
  s.MaxUploadMB = 0;
  // Enabled() needs more than 1, so escalation is off and the other two escalation values stay 0.
  s.BanEscalation.Multiplier = 1;
  return s;
}

LogConfig DefaultLog() {
  LogConfig l;
  l.Save = true;
  l.RetentionDays = 30;
  l.MaxMB = 200;
  return l;
}

// The choice is between whole sections, with no merging by field. A file whose section holds only
// "ban_minutes": 30 decodes to MaxConnections 0, meaning no limit, and not to the default 200.
SecurityConfig Config::SecurityOrDefault() const {
  return Security ? *Security : DefaultSecurity();
}

LogConfig Config::LogOrDefault() const { return Log ? *Log : DefaultLog(); }

Result<std::string> Config::DataPath() const {
  if (!DataDir.empty()) return DataDir;
  // With the file in /etc/tarnwick this gives /etc/tarnwick/tarnwick-data. Dir is empty until Load
  // or Save sets it, so a record fresh from Example uses the settings folder below, and its answer
  // changes after the first Save unless DataDir is set.
  if (!Dir.empty()) return JoinPath(Dir, "tarnwick-data");
  auto settings = UserConfigDir();
  if (!settings) return Fail(settings.error());
  return JoinPath(*settings, "tarnwick");
}

Config Example(std::string root) {
  Config c;
  c.Root = std::move(root);
  // Appends to c.Servers, so the order of the calls below is the order of the servers in the
  // written file.
  auto server = [&c](std::string protocol, int64_t port, std::string tls_mode) {
    ServerConfig s;
    s.Protocol = std::move(protocol);
    s.Bind = "0.0.0.0";
    s.Port = port;
    s.TLSMode = std::move(tls_mode);
    c.Servers.push_back(std::move(s));
  };
  server("ftp", 2121, "");
  server("ftps", 2990, "explicit");
  server("sftp", 2222, "");
  // Both sections are filled in although absent ones would mean the same values: absent sections
  // are not encoded, and a first-run file would then not show these settings.
  c.Security = DefaultSecurity();
  c.Log = DefaultLog();
  return c;
}

// ---- JSON ------------------------------------------------------------------------------------

std::string Encode(const Config& c, int indent) {
  std::string out;
  JsonWriter w(out, indent, /*escape_html=*/true);
  w.BeginObject();
  Field(w, "root", c.Root);
  OmitEmpty(w, "data_dir", c.DataDir);
  NullableList(w, "servers", c.Servers, EncodeServer);
  NullableList(w, "users", c.Users, EncodeUser);
  // An absent section gets no key at all instead of null. Both decode to absent, as Section treats
  // them alike.
  if (c.Admin) {
    w.Key("admin");
    EncodeAdmin(w, *c.Admin);
  }
  if (c.Security) {
    w.Key("security");
    EncodeSecurity(w, *c.Security);
  }
  if (c.Log) {
    w.Key("log");
    EncodeLog(w, *c.Log);
  }
  OmitEmptyList(w, "hooks", c.Hooks, EncodeHook);
  OmitEmptyList(w, "commands", c.Commands, EncodeCommand);
  OmitEmptyList(w, "api_tokens", c.Tokens, EncodeToken);
  w.EndObject();
  return out;
}

Result<Config> Decode(const JsonValue& v) {
  Config c;
  // The empty path makes messages start at the key itself, as in "servers[0].port". Dir is not in
  // the table because it comes from the file's location, not its content. The entries write
  // straight into `c`, so a failure can leave it half filled; it is then dropped and only the
  // error is returned.
  Error e = DecodeObject(
      v, "",
      {Str("root", c.Root), Str("data_dir", c.DataDir), List("servers", c.Servers, DecodeServer),
       List("users", c.Users, DecodeUser), Section("admin", c.Admin, DecodeAdmin),
       Section("security", c.Security, DecodeSecurity), Section("log", c.Log, DecodeLog),
       List("hooks", c.Hooks, DecodeHook), List("commands", c.Commands, DecodeCommand),
       List("api_tokens", c.Tokens, DecodeToken)});
  if (e) return Fail(e);
  return c;
}

Result<Config> Decode(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  return Decode(*v);
}

// ---- Files -----------------------------------------------------------------------------------

Result<Config> Load(const std::string& path) {
  // Errors of the file itself go back unchanged: start-up must see "does not exist" as such.
  auto text = ReadFile(path, kMaxFileSize);
  if (!text) return Fail(text.error());
  // The explicit string_view selects the overload that parses text, which then calls the JsonValue
  // one.
  auto c = Decode(std::string_view(*text));
  if (!c) return Fail(Wrap(path, c.error()));
  // Validate also changes the record by filling in defaults, so callers get the completed values
  // while the file keeps its original text. Dir is still empty at this point, so no rule can
  // depend on it.
  if (Error e = c->Validate()) return Fail(Wrap(path, e));
  auto abs = AbsolutePath(path);
  if (!abs) return Fail(Wrap(path, abs.error()));
  // Taken from the absolute path, so DataPath keeps its answer if the process later changes its
  // working folder.
  c->Dir = DirName(*abs);
  return c;
}

// Writes the record as it stands, without calling Validate; one that breaks a rule is saved and
// then refused by the next Load. Save also sets Dir, so it counts as a change to the record and
// must not run on one shared between threads.
Error Config::Save(const std::string& path) {
  // Resolved before anything is written, so that a failure here leaves the old file in place.
  auto abs = AbsolutePath(path);
  if (!abs) return abs.error();
  std::string text = Encode(*this, 2);
  text += '\n';
  // Mode 0600 limits the file to its owner, since the text can hold plain passwords, password
  // hashes and webhook secrets.
  if (Error e = WriteFileAtomic(path, text, 0600, ".tarnwick-", ".tmp")) return e;
  // Set only after the write has succeeded, so a failed Save does not move the folder that
  // DataPath derives from Dir.
  Dir = DirName(*abs);
  return Error();
}

}  // namespace tarnwick::config
