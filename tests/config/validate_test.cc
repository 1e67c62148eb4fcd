#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ssh_key.h"
#include "base/text.h"
#include "config/config.h"
#include "config/test_util.h"
#include "support/ssh_keys.h"

namespace tarnwick::config {
namespace {

using testing::ScopedEnv;

// A valid configuration that each case changes in one place.
Config Valid() {
  Config c;
  c.Root = "/srv/share";
  c.DataDir = "/var/lib/tarnwick";
  ServerConfig s;
  s.Protocol = "sftp";
  s.Bind = "0.0.0.0";
  s.Port = 2222;
  c.Servers.push_back(s);
  UserConfig u;
  u.Username = "ann";
  u.PasswordHash = "$2b$10$abcdefghijklmnopqrstuv";
  u.Permissions = std::vector<std::string>{"read", "list"};
  c.Users.push_back(u);
  return c;
}

ServerConfig Server(std::string protocol, std::string bind, int64_t port) {
  ServerConfig s;
  s.Protocol = std::move(protocol);
  s.Bind = std::move(bind);
  s.Port = port;
  return s;
}

HookConfig Hook(std::string url) {
  HookConfig h;
  h.URL = std::move(url);
  return h;
}

CommandConfig Command(std::string name) {
  CommandConfig c;
  c.Name = std::move(name);
  c.Path = "/usr/bin/true";
  c.Events = std::vector<std::string>{"upload"};
  return c;
}

TokenConfig Token(std::string id) {
  TokenConfig t;
  t.ID = std::move(id);
  t.Label = "backup script";
  t.Hash = "ab12";
  t.Scope = "read";
  return t;
}

// An Ed25519 key line whose 32 key bytes are all `fill`.
std::string Ed25519Line(char fill) {
  std::string blob;
  PutString(blob, "ssh-ed25519");
  PutString(blob, std::string(32, fill));
  return "ssh-ed25519 " + Base64Encode(blob);
}

UserConfig User(std::string name) {
  UserConfig u;
  u.Username = std::move(name);
  u.Password = "secret";
  return u;
}

std::vector<std::string> Lines(const Error& e) {
  std::vector<std::string> out;
  if (e.ok()) return out;
  const std::string& m = e.message();
  size_t start = 0;
  for (;;) {
    const size_t nl = m.find('\n', start);
    out.push_back(m.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::vector<std::string> want;  // empty: valid
};

class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, Messages) {
  Config c = Valid();
  GetParam().change(c);
  const Error e = c.Validate();
  EXPECT_EQ(Lines(e), GetParam().want);
  EXPECT_EQ(e.Is(ErrorKind::kInvalidConfig), !e.ok());
}

const Case kCases[] = {
    {"valid", [](Config&) {}, {}},
    // Servers.
    {"protocol_capitals", [](Config& c) { c.Servers[0].Protocol = "SFTP"; }, {}},
    {"protocol_unknown",
     [](Config& c) { c.Servers[0].Protocol = "ftpes"; },
     {R"(servers[0].protocol: "ftpes" is not "ftp", "ftps" or "sftp")"}},
    {"tls_mode_capital",
     [](Config& c) {
       c.Servers[0] = Server("ftps", "", 990);
       c.Servers[0].TLSMode = "Explicit";
     },
     {R"(servers[0].tls_mode: "Explicit" is not "explicit" or "implicit")"}},
    {"ftps_cert_without_key",
     [](Config& c) {
       c.Servers[0] = Server("ftps", "", 990);
       c.Servers[0].CertFile = "/c.pem";
     },
     {"servers[0]: cert_file and key_file must be set together"}},
    {"ftps_cert_and_key",
     [](Config& c) {
       c.Servers[0] = Server("ftps", "", 990);
       c.Servers[0].CertFile = "/c.pem";
       c.Servers[0].KeyFile = "/k.pem";
     },
     {}},
    {"tls_checks_only_for_ftps",
     [](Config& c) {
       c.Servers[0].CertFile = "/c.pem";
       c.Servers[0].TLSMode = "bogus";
     },
     {}},
    {"bind_host_name",
     [](Config& c) { c.Servers[0].Bind = "localhost"; },
     {R"(servers[0].bind: "localhost" is not an IP address)"}},
    {"bind_ipv6_with_zone", [](Config& c) { c.Servers[0].Bind = "fe80::1%eth0"; }, {}},
    {"port_zero",
     [](Config& c) { c.Servers[0].Port = 0; },
     {"servers[0].port: 0 is outside 1-65535"}},
    {"port_65536",
     [](Config& c) { c.Servers[0].Port = 65536; },
     {"servers[0].port: 65536 is outside 1-65535"}},
    {"idle_negative",
     [](Config& c) { c.Servers[0].IdleTimeoutMinutes = -1; },
     {"servers[0].idle_timeout_minutes: -1 is outside 0-10080"}},
    {"idle_10081",
     [](Config& c) { c.Servers[0].IdleTimeoutMinutes = 10081; },
     {"servers[0].idle_timeout_minutes: 10081 is outside 0-10080"}},
    {"idle_10080", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = 10080; }, {}},
    {"public_host_mapped_ipv4", [](Config& c) { c.Servers[0].PublicHost = "::ffff:1.2.3.4"; }, {}},
    {"public_host_ipv6",
     [](Config& c) { c.Servers[0].PublicHost = "::1"; },
     {R"(servers[0].public_host: "::1" is not an IPv4 address)"}},
    {"public_host_name",
     [](Config& c) { c.Servers[0].PublicHost = "ftp.example.com"; },
     {R"(servers[0].public_host: "ftp.example.com" is not an IPv4 address)"}},
    {"passive_ports_on_sftp",
     [](Config& c) { c.Servers[0].PassivePorts = "x"; },
     {R"(servers[0].passive_ports "x": want "start-end")"}},
    {"passive_ports_reversed",
     [](Config& c) { c.Servers[0].PassivePorts = "50100-50000"; },
     {R"(servers[0].passive_ports "50100-50000": want "start-end" within 1-65535)"}},
    {"duplicate_address_disabled",
     [](Config& c) {
       c.Servers = std::vector<ServerConfig>{Server("ftp", "0.0.0.0", 2121),
                                             Server("ftps", "0.0.0.0", 2121)};
       c.Servers[0].Disabled = true;
     },
     {"servers[1]: 0.0.0.0:2121 is used by another server"}},
    {"duplicate_address_ipv6",
     [](Config& c) {
       c.Servers = std::vector<ServerConfig>{Server("ftp", "::", 2121), Server("sftp", "::", 2121)};
     },
     {"servers[1]: [::]:2121 is used by another server"}},
    {"duplicate_address_after_default_bind",
     [](Config& c) {
       c.Servers = std::vector<ServerConfig>{Server("ftp", "", 21), Server("sftp", "0.0.0.0", 21)};
     },
     {"servers[1]: 0.0.0.0:21 is used by another server"}},
    {"different_bind_same_port",
     [](Config& c) {
       c.Servers = std::vector<ServerConfig>{Server("ftp", "0.0.0.0", 2121),
                                             Server("sftp", "127.0.0.1", 2121)};
     },
     {}},
    // Administration.
    {"admin_default_bind",
     [](Config& c) { c.Admin = AdminConfig{.Bind = "", .Port = 8080, .PasswordHash = "h"}; },
     {}},
    {"admin_all_wrong",
     [](Config& c) { c.Admin = AdminConfig{.Bind = "host", .Port = 0, .PasswordHash = ""}; },
     {R"(admin.bind: "host" is not an IP address)", "admin.port: 0 is outside 1-65535",
      "admin.password_hash: required"}},
    {"admin_on_server_address",
     [](Config& c) { c.Admin = AdminConfig{.Bind = "0.0.0.0", .Port = 2222, .PasswordHash = "h"}; },
     {"admin: 0.0.0.0:2222 is used by a server"}},
    // Security.
    {"security_empty", [](Config& c) { c.Security = SecurityConfig{}; }, {}},
    {"security_bad_networks",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->Allow = {"10.0.0.0/8", "bad"};
       c.Security->Deny = {"1.2.3.4/33"};
     },
     {R"(security.allow[1]: "bad" is not an IP address or a network like 192.168.1.0/24)",
      R"(security.deny[0]: "1.2.3.4/33" is not an IP address or a network like 192.168.1.0/24)"}},
    {"security_negative",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->MaxConnectionsPerIP = -1;
     },
     {"security.max_connections_per_ip: must not be negative"}},
    {"security_failures_without_ban",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->MaxLoginFailures = 5;
     },
     {"security.ban_minutes: required when max_login_failures is set"}},
    {"security_upload_limit",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->MaxUploadMB = (int64_t{1} << 40) + 1;
     },
     {"security.max_upload_mb: too large"}},
    {"security_upload_limit_max",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->MaxUploadMB = int64_t{1} << 40;
     },
     {}},
    {"escalation_negative",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->BanEscalation.MemoryHours = -1;
     },
     {"security.ban_escalation.ban_memory_hours: must not be negative"}},
    {"escalation_too_large",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->BanMinutes = 15;
       c.Security->BanEscalation = {
           .Multiplier = 1001, .MaxMinutes = 1048577, .MemoryHours = 87601};
     },
     {"security.ban_escalation.ban_multiplier: too large",
      "security.ban_escalation.ban_max_minutes: too large",
      "security.ban_escalation.ban_memory_hours: too large"}},
    {"escalation_below_ban_minutes",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->MaxLoginFailures = 5;
       c.Security->BanMinutes = 15;
       c.Security->BanEscalation = {.Multiplier = 2, .MaxMinutes = 10, .MemoryHours = 0};
     },
     {"security.ban_escalation.ban_max_minutes: must not be below ban_minutes",
      "security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1"}},
    {"escalation_without_max",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->BanMinutes = 15;
       c.Security->BanEscalation = {.Multiplier = 2, .MaxMinutes = 0, .MemoryHours = 24};
     },
     {"security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1"}},
    {"escalation_off",
     [](Config& c) {
       c.Security = SecurityConfig{};
       c.Security->BanEscalation.Multiplier = 1;
     },
     {}},
    // Saved log.
    {"log_negative",
     [](Config& c) { c.Log = LogConfig{.Save = true, .RetentionDays = -1, .MaxMB = -1}; },
     {"log.retention_days: must not be negative", "log.max_mb: must not be negative"}},
    {"log_too_large",
     [](Config& c) {
       c.Log = LogConfig{.Save = true, .RetentionDays = 36501, .MaxMB = (int64_t{1} << 40) + 1};
     },
     {"log.retention_days: too large; use 0 to keep events whatever their age",
      "log.max_mb: too large; use 0 for no limit"}},
    // Webhooks.
    {"hooks_21_still_examined",
     [](Config& c) {
       for (int i = 0; i < 20; ++i)
         c.Hooks.push_back(Hook("https://h.example/" + std::to_string(i)));
       c.Hooks.push_back(Hook("ftp://h.example/"));
     },
     {"hooks: at most 20 are allowed",
      R"(hooks[20].url: "ftp://h.example/" must start with http:// or https://)"}},
    {"hook_urls",
     [](Config& c) {
       c.Hooks = std::vector<HookConfig>{Hook("https://"), Hook("http://a b/"),
                                         Hook("https://:443/x"), Hook("example.com/hook"),
                                         Hook("HTTPS://Example.com/a?b=1&c=<2>")};
     },
     {R"(hooks[0].url: "https://" has no host)",
      R"(hooks[1].url: "http://a b/" is not a valid address)",
      R"(hooks[2].url: "https://:443/x" has no host)",
      R"(hooks[3].url: "example.com/hook" must start with http:// or https://)"}},
    {"hook_duplicates",
     [](Config& c) {
       c.Hooks =
           std::vector<HookConfig>{Hook("ftp://x"), Hook("ftp://x"), Hook("https://a.example/"),
                                   Hook("https://a.example/"), Hook("https://A.example/")};
     },
     {R"(hooks[0].url: "ftp://x" must start with http:// or https://)",
      R"(hooks[1].url: "ftp://x" must start with http:// or https://)",
      R"(hooks[3].url: "https://a.example/" is used by another webhook)"}},
    {"hook_blank_events",
     [](Config& c) {
       c.Hooks.push_back(Hook("https://a.example/"));
       c.Hooks[0].Events = {"upload", "", " \t"};
     },
     {"hooks[0].events[1]: must not be empty", "hooks[0].events[2]: must not be empty"}},
    // Event commands.
    {"commands_21",
     [](Config& c) {
       for (int i = 0; i < 21; ++i) c.Commands.push_back(Command("c" + std::to_string(i)));
     },
     {"commands: at most 20 are allowed"}},
    {"command_names",
     [](Config& c) {
       c.Commands = std::vector<CommandConfig>{Command(" "), Command(" "), Command("a"),
                                               Command("a"), Command("a ")};
     },
     {"commands[0].name: must not be empty", "commands[1].name: must not be empty",
      R"(commands[3].name: "a" is used by another command)"}},
    {"command_paths",
     [](Config& c) {
       c.Commands = std::vector<CommandConfig>{Command("a"), Command("b"), Command("c")};
       c.Commands[0].Path = "";
       c.Commands[1].Path = std::string("/bin/x\0y", 8);
       c.Commands[2].Path = "bin/x";
     },
     {"commands[0].path: must not be empty", "commands[1].path: must not contain a NUL character",
      R"(commands[2].path: "bin/x" must be an absolute path)"}},
    {"command_events",
     [](Config& c) {
       c.Commands = std::vector<CommandConfig>{Command("a"), Command("b")};
       c.Commands[0].Events = OptList<std::string>(std::vector<std::string>{});
       c.Commands[1].Events = std::vector<std::string>{"login", " "};
     },
     {"commands[0].events: at least one event is needed",
      "commands[1].events[1]: must not be empty"}},
    {"command_33_args_and_nul",
     [](Config& c) {
       c.Commands.push_back(Command("a"));
       c.Commands[0].Args.assign(33, "{path}");
       c.Commands[0].Args[2] = std::string("a\0b", 3);
     },
     {"commands[0].args: at most 32 are allowed",
      "commands[0].args[2]: must not contain a NUL character"}},
    {"command_timeout_negative",
     [](Config& c) {
       c.Commands.push_back(Command("a"));
       c.Commands[0].TimeoutSeconds = -1;
     },
     {"commands[0].timeout_seconds: must be between 0 and 300"}},
    {"command_timeout_301",
     [](Config& c) {
       c.Commands.push_back(Command("a"));
       c.Commands[0].TimeoutSeconds = 301;
     },
     {"commands[0].timeout_seconds: must be between 0 and 300"}},
    // API tokens.
    {"tokens_21",
     [](Config& c) {
       for (int i = 0; i < 21; ++i) c.Tokens.push_back(Token("t" + std::to_string(i)));
     },
     {"api_tokens: at most 20 are allowed"}},
    {"token_fields",
     [](Config& c) {
       c.Tokens = {Token(""), Token("t1"), Token("t1")};
       c.Tokens[0].Hash = "";
       c.Tokens[1].Label = "\t";
       c.Tokens[2].Scope = "admin";
     },
     {"api_tokens[0].id: required", "api_tokens[0].hash: required",
      "api_tokens[1].label: give the token a label",
      R"(api_tokens[2].id: "t1" is used by another token)",
      R"(api_tokens[2].scope: "admin" is not "read" or "full")"}},
    // Accounts.
    {"usernames",
     [](Config& c) {
       c.Users = std::vector<UserConfig>{User("ann"), User("ann"), User("Ann"), User("a:b"),
                                         User("."),   User(".."),  User("x/y")};
       c.Users[5].Home = "dots";
     },
     {R"(users[1].username: "ann" is defined twice)",
      R"(users[3].username: "a:b" must not be "." or ".." or contain ':' or '/')",
      R"(users[4].username: "." must not be "." or ".." or contain ':' or '/')",
      R"(users[5].username: ".." must not be "." or ".." or contain ':' or '/')",
      R"(users[6].username: "x/y" must not be "." or ".." or contain ':' or '/')"}},
    {"username_empty_has_no_home",
     [](Config& c) { c.Users[0].Username = ""; },
     {"users[0].username: required", R"(users[0].home: "" must be a folder below root)"}},
    {"password_both_or_neither",
     [](Config& c) {
       c.Users = std::vector<UserConfig>{User("a"), User("b")};
       c.Users[0].PasswordHash = "h";
       c.Users[1].Password = "";
     },
     {"users[0]: set exactly one of password and password_hash",
      "users[1]: set exactly one of password and password_hash"}},
    {"homes",
     [](Config& c) {
       c.Users = std::vector<UserConfig>{User("a"), User("b"), User("c"),
                                         User("d"), User("e"), User("f")};
       c.Users[0].Home = "/srv";
       c.Users[1].Home = "../x";
       c.Users[2].Home = "a/../../x";
       c.Users[3].Home = "a/..";
       c.Users[4].Home = "docs/in";
       c.Users[5].Home = ".";
     },
     {R"(users[0].home: "/srv" must be a folder below root)",
      R"(users[1].home: "../x" must be a folder below root)",
      R"(users[2].home: "a/../../x" must be a folder below root)"}},
    {"permissions",
     [](Config& c) {
       c.Users[0].Permissions = std::vector<std::string>{"read", "admin", "Write", "list"};
     },
     {R"(users[0].permissions: "admin" is not "read", "write", "delete" or "list")",
      R"(users[0].permissions: "Write" is not "read", "write", "delete" or "list")"}},
    {"no_permissions", [](Config& c) { c.Users[0].Permissions.clear(); }, {}},
    {"public_keys_accepted",
     [](Config& c) {
       using namespace testutil;
       c.Users[0].PublicKeys = {std::string(kEd25519Key.line), std::string(kEcdsa256Key.line),
                                std::string(kEcdsa384Key.line), std::string(kEcdsa521Key.line),
                                std::string(kRsa2048Key.line)};
     },
     {}},
    {"public_keys_refused",
     [](Config& c) {
       using namespace testutil;
       const std::string ed(kEd25519Key.line);
       c.Users = std::vector<UserConfig>{User("a"), User("b")};
       c.Users[0].PublicKeys = {ed,
                                "hello world",
                                std::string(kDsaKey.line),
                                std::string(kRsa1024Key.line),
                                ed.substr(0, ed.rfind(' ')) + " the same key, another comment",
                                "ssh-ed25519 AAAA",
                                ""};
       // Another account may list the same key.
       c.Users[1].PublicKeys = {ed, R"(from="10.0.0.0/8" )" + ed};
     },
     {R"(users[0].public_keys[1]: not a public key line like "ssh-ed25519 AAAA... comment")",
      R"(users[0].public_keys[2]: key type "ssh-dss" is not accepted; use Ed25519, ECDSA or RSA)",
      "users[0].public_keys[3]: an RSA key of 1024 bits is too short; at least 2048 are needed",
      "users[0].public_keys[4]: the same key is listed twice (see public_keys[0])",
      "users[0].public_keys[5]: the key data is not valid",
      "users[0].public_keys[6]: must not be empty",
      "users[1].public_keys[1]: options in front of the key (such as from= or command=) are not "
      "supported; give the key alone"}},
    {"public_keys_limit",
     [](Config& c) {
       for (int i = 0; i < 51; ++i) c.Users[0].PublicKeys.push_back(Ed25519Line(char('a' + i)));
     },
     {"users[0].public_keys: at most 50 are allowed"}},
    {"public_keys_after_the_other_account_rules",
     [](Config& c) {
       c.Users[0].PublicKeys = {"x"};
       c.Users[0].Permissions = std::vector<std::string>{"admin"};
       c.Users[0].Home = "/abs";
     },
     {R"(users[0].home: "/abs" must be a folder below root)",
      R"(users[0].permissions: "admin" is not "read", "write", "delete" or "list")",
      R"(users[0].public_keys[0]: not a public key line like "ssh-ed25519 AAAA... comment")"}},
    // Every group at once keeps the group order.
    {"five_sections",
     [](Config& c) {
       c.Users[0].Username = "a/b";
       c.Tokens.push_back(Token("t"));
       c.Tokens[0].Scope = "write";
       c.Log = LogConfig{.Save = true, .RetentionDays = -5, .MaxMB = 0};
       c.Servers[0].Port = 70000;
       c.Root = "";
     },
     {"root: required", "servers[0].port: 70000 is outside 1-65535",
      "log.retention_days: must not be negative",
      R"(api_tokens[0].scope: "write" is not "read" or "full")",
      R"(users[0].username: "a/b" must not be "." or ".." or contain ':' or '/')"}},
};

INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

TEST(ValidateDefaultsTest, FilledBeforeChecks) {
  Config c = Valid();
  c.Servers = std::vector<ServerConfig>{Server("SFTP", "", 2222), Server("FtPs", "::1", 990)};
  c.Admin = AdminConfig{.Bind = "", .Port = 8080, .PasswordHash = "h"};
  ASSERT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.Servers[0].Protocol, "sftp");
  EXPECT_EQ(c.Servers[0].Bind, "0.0.0.0");
  EXPECT_EQ(c.Servers[0].TLSMode, "");
  EXPECT_EQ(c.Servers[1].Protocol, "ftps");
  EXPECT_EQ(c.Servers[1].Bind, "::1");
  EXPECT_EQ(c.Servers[1].TLSMode, "explicit");
  EXPECT_EQ(c.Admin->Bind, "127.0.0.1");
}

TEST(ValidateDataDirTest, EmptyConfigGivesTwoLines) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/home/someone/.config");
  Config c;
  EXPECT_EQ(Lines(c.Validate()),
            (std::vector<std::string>{"root: required", "servers: at least one is required"}));
}

TEST(ValidateDataDirTest, NoDefaultAvailable) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  Config c = Valid();
  c.DataDir = "";
  EXPECT_EQ(Lines(c.Validate()),
            (std::vector<std::string>{"data_dir: not set and no default available: neither "
                                      "$XDG_CONFIG_HOME nor $HOME are defined"}));
  c.Dir = "/etc/tarnwick";  // a known file folder is enough
  EXPECT_TRUE(c.Validate().ok());
}

TEST(ValidTokenLabelTest, Rules) {
  const struct {
    std::string label;
    std::string want;
  } cases[] = {
      {"backup", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "the label must be at most 64 characters"},
      {std::string(62, 'a') + "éé", ""},  // code points, not bytes
      {" " + std::string(64, 'a'), "the label must be at most 64 characters"},
      {"", "give the token a label"},
      {"\t", "give the token a label"},
      {"\u3000", "give the token a label"},  // ideographic space is white space
      {"a\n", "the label must not contain control characters"},
      {"a\x7f", "the label must not contain control characters"},
      {"a\u0085b", ""},  // C1 controls are allowed
      {"a\xff", ""},     // invalid UTF-8 counts as the replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTokenLabel(c.label), c.want) << Quote(c.label);
  }
}

}  // namespace
}  // namespace tarnwick::config
