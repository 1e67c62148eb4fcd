#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "config/test_util.h"

namespace tarnwick::config {
namespace {

using testing::ReadHostFile;
using testing::ScopedEnv;
using testing::TempDirTest;

constexpr std::string_view kMinimal =
    R"({"root": "/srv/share", "servers": [{"protocol": "SFTP", "port": 2222}]})";

// Every key of every record, in file order.
constexpr std::string_view kEverything =
    R"({"root":"/r","data_dir":"/d","servers":[{"protocol":"ftps","bind":"::","port":990,)"
    R"("disabled":true,"idle_timeout_minutes":5,"passive_ports":"50000-50100",)"
    R"("public_host":"1.2.3.4","tls_mode":"implicit","cert_file":"/c","key_file":"/k",)"
    R"("host_key_file":"/h"}],"users":[{"username":"ann","password":"p","password_hash":"h",)"
    R"("home":"docs","permissions":[],"public_keys":["ssh-ed25519 AAAA a","k2"]},)"
    R"({"username":"bob","permissions":null}],)"
    R"("admin":{"bind":"127.0.0.1","port":8080,"password_hash":"ah"},)"
    R"("security":{"allow":["10.0.0.0/8"],"deny":["1.2.3.4"],"max_connections":1,)"
    R"("max_connections_per_ip":2,"max_login_failures":3,"ban_minutes":4,"max_upload_mb":5,)"
    R"("ban_escalation":{"ban_multiplier":6,"ban_max_minutes":7,"ban_memory_hours":8}},)"
    R"("log":{"save":false,"retention_days":0,"max_mb":0},)"
    R"("hooks":[{"url":"https://h/?a=1\u0026b=\u003cc\u003e","events":["upload"],"secret":"s",)"
    R"("disabled":true,"has_secret":true}],)"
    R"("commands":[{"name":"n","events":null,"path":"/bin/x","args":["a"],"timeout_seconds":9,)"
    R"("stdin":true,"disabled":true}],)"
    R"("api_tokens":[{"id":"i","label":"l","hash":"ab","scope":"full",)"
    R"("created":"2024-05-01T10:00:00Z","last_used":"2024-05-02T11:30:00.5+02:00"}]})";

constexpr std::string_view kExampleFile = R"({
  "root": "/srv/share",
  "servers": [
    {
      "protocol": "ftp",
      "bind": "0.0.0.0",
      "port": 2121
    },
    {
      "protocol": "ftps",
      "bind": "0.0.0.0",
      "port": 2990,
      "tls_mode": "explicit"
    },
    {
      "protocol": "sftp",
      "bind": "0.0.0.0",
      "port": 2222
    }
  ],
  "users": null,
  "security": {
    "max_connections": 200,
    "max_connections_per_ip": 20,
    "max_login_failures": 5,
    "ban_minutes": 15,
    "max_upload_mb": 0,
    "ban_escalation": {
      "ban_multiplier": 1,
      "ban_max_minutes": 0,
      "ban_memory_hours": 0
    }
  },
  "log": {
    "save": true,
    "retention_days": 30,
    "max_mb": 200
  }
}
)";

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".tarnwick-")) out.push_back(name);
  }
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- Encoding and decoding -------------------------------------------------------------------

TEST(EncodeTest, EveryKeyInOrderRoundTrips) {
  auto c = Decode(kEverything);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(Encode(*c), kEverything);

  EXPECT_EQ(c->Servers[0].Port, 990);
  EXPECT_TRUE(c->Servers[0].Disabled);
  EXPECT_FALSE(c->Users[0].Permissions.IsNull());
  EXPECT_TRUE(c->Users[1].Permissions.IsNull());
  EXPECT_EQ(c->Users[0].PublicKeys, (std::vector<std::string>{"ssh-ed25519 AAAA a", "k2"}));
  EXPECT_TRUE(c->Users[1].PublicKeys.empty());
  EXPECT_TRUE(c->Commands[0].Events.IsNull());
  EXPECT_EQ(c->Hooks[0].URL, "https://h/?a=1&b=<c>");
  EXPECT_EQ(c->Security->BanEscalation.MemoryHours, 8);
  EXPECT_EQ(c->Tokens[0].Created, Time::FromUnix(1714557600));
  ASSERT_TRUE(c->Tokens[0].LastUsed.has_value());
  EXPECT_EQ(c->Tokens[0].LastUsed->offset_seconds, 7200);
}

TEST(EncodeTest, LeftOutWhenEmpty) {
  Config c;
  c.Hooks = std::vector<HookConfig>{};  // present but empty: still left out
  c.Servers.push_back(ServerConfig{});
  UserConfig u;
  u.Username = "ann";
  c.Users.push_back(u);
  TokenConfig t;
  t.Created = Time::FromUnix(0);
  c.Tokens.push_back(t);
  EXPECT_EQ(
      Encode(c),
      R"({"root":"","servers":[{"protocol":"","bind":"","port":0}],)"
      R"("users":[{"username":"ann","permissions":null}],)"
      R"("api_tokens":[{"id":"","label":"","hash":"","scope":"","created":"1970-01-01T00:00:00Z"}]})");
  c.Users = std::vector<UserConfig>{};
  c.Servers = OptList<ServerConfig>();
  c.Tokens.clear();
  EXPECT_EQ(Encode(c), R"({"root":"","servers":null,"users":[]})");
}

// An account without keys is written as before keys existed, whether its list was missing, null
// or empty.
TEST(EncodeTest, NoPublicKeysNoKey) {
  for (std::string_view keys : {"", R"(,"public_keys":null)", R"(,"public_keys":[])"}) {
    const std::string in =
        R"({"root":"/r","servers":[],"users":[{"username":"ann","permissions":["read"])" +
        std::string(keys) + "}]}";
    auto c = Decode(in);
    ASSERT_TRUE(c.has_value()) << in << ": " << c.error().message();
    EXPECT_EQ(Encode(*c),
              R"({"root":"/r","servers":[],"users":[{"username":"ann","permissions":["read"]}]})");
  }
}

TEST(DecodeTest, KeysIgnoreLetterCaseAndLastRepeatWins) {
  auto c = Decode(std::string_view(
      R"({"ROOT": "/a", "Servers": [{"PROTOCOL": "ftp", "Port": 21}], "root": "/b",)"
      R"( "security": {"max_connections": 3}, "security": null, "Log": {}})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Root, "/b");
  ASSERT_EQ(c->Servers.size(), 1u);
  EXPECT_EQ(c->Servers[0].Protocol, "ftp");
  EXPECT_EQ(c->Servers[0].Port, 21);
  EXPECT_FALSE(c->Security.has_value());
  ASSERT_TRUE(c->Log.has_value());
  EXPECT_FALSE(c->Log->Save);
}

TEST(DecodeTest, MissingNullAndEmptyLists) {
  auto missing = Decode(std::string_view(R"({"users": null})"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Servers.IsNull());
  EXPECT_TRUE(missing->Users.IsNull());
  EXPECT_TRUE(missing->Hooks.IsNull());
  auto empty = Decode(std::string_view(R"({"servers": [], "users": [], "hooks": []})"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Servers.IsNull());
  EXPECT_FALSE(empty->Users.IsNull());
  EXPECT_FALSE(empty->Hooks.IsNull());
}

// ---- Load ------------------------------------------------------------------------------------

class LoadTest : public TempDirTest {
 protected:
  ScopedEnv xdg_{"XDG_CONFIG_HOME", "/nonexistent/settings"};
};

TEST_F(LoadTest, MinimalFileGetsDefaults) {
  const std::string path = Write("tarnwick.json", std::string(kMinimal));
  auto c = Load(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Dir, dir_);
  EXPECT_EQ(c->Servers[0].Protocol, "sftp");
  EXPECT_EQ(c->Servers[0].Bind, "0.0.0.0");
  EXPECT_FALSE(c->Security.has_value());
  EXPECT_FALSE(c->Log.has_value());
  const SecurityConfig s = c->SecurityOrDefault();
  EXPECT_EQ(s.MaxConnections, 200);
  EXPECT_EQ(s.MaxConnectionsPerIP, 20);
  EXPECT_EQ(s.MaxLoginFailures, 5);
  EXPECT_EQ(s.BanMinutes, 15);
  EXPECT_EQ(s.MaxUploadMB, 0);
  EXPECT_EQ(s.BanEscalation.Multiplier, 1);
  EXPECT_FALSE(s.BanEscalation.Enabled());
  const LogConfig l = c->LogOrDefault();
  EXPECT_TRUE(l.Save);
  EXPECT_EQ(l.RetentionDays, 30);
  EXPECT_EQ(l.MaxMB, 200);
  EXPECT_EQ(*c->DataPath(), dir_ + "/tarnwick-data");
}

TEST_F(LoadTest, PresentSectionsAreTakenUnchanged) {
  const std::string path =
      Write("c.json", R"({"root": "/r", "servers": [{"protocol": "ftp", "port": 21}],
                   "security": {}, "log": {}})");
  auto c = Load(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const SecurityConfig s = c->SecurityOrDefault();
  EXPECT_EQ(s.MaxConnections, 0);
  EXPECT_EQ(s.MaxLoginFailures, 0);
  EXPECT_EQ(s.BanMinutes, 0);
  EXPECT_EQ(s.BanEscalation.Multiplier, 0);
  EXPECT_FALSE(c->LogOrDefault().Save);
  EXPECT_EQ(c->LogOrDefault().MaxMB, 0);
}

TEST_F(LoadTest, OnlyTheFirstValueIsRead) {
  const std::string path = Write("c.json", std::string(kMinimal) + "\n{ not json at all");
  EXPECT_TRUE(Load(path).has_value());
}

TEST_F(LoadTest, MissingFileIsReturnedUnchanged) {
  for (const std::string& path : {Path("absent.json"), Path("no/such/folder/c.json")}) {
    auto c = Load(path);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrorKind::kNotFound)) << c.error().message();
    EXPECT_EQ(c.error().message(), ReadFile(path).error().message());
  }
}

TEST_F(LoadTest, BadFilesAreRefusedWithPathAndReason) {
  const struct {
    const char* name;
    std::string text;
    std::string want;  // the message after "<path>: "; empty: any parser message
  } cases[] = {
      {"unknown_top", R"({"root": "/r", "servers": [], "extra": 1})", R"(unknown key "extra")"},
      {"unknown_in_server", R"({"root": "/r", "servers": [{"protocol": "ftp", "Extra": 1}]})",
       R"(servers[0]: unknown key "Extra")"},
      {"unknown_in_escalation", R"({"security": {"ban_escalation": {"multiplier": 2}}})",
       R"(security.ban_escalation: unknown key "multiplier")"},
      {"port_as_text", R"({"servers": [{"port": "22"}]})",
       R"(servers[0].port: expected an integer, found string "22")"},
      {"port_fraction", R"({"servers": [{"port": 22.0}]})",
       "servers[0].port: 22.0 is not an integer within -2^63..2^63-1"},
      {"port_too_big", R"({"servers": [{"port": 9223372036854775808}]})",
       "servers[0].port: 9223372036854775808 is not an integer within -2^63..2^63-1"},
      {"servers_object", R"({"servers": {}})", "servers: expected a list, found object"},
      {"flag_as_text", R"({"log": {"save": "yes"}})",
       R"(log.save: expected true or false, found string "yes")"},
      {"bad_time", R"({"api_tokens": [{"created": "yesterday"}]})", ""},
      {"top_list", R"([{"root": "/r"}])", "expected an object, found list"},
      {"empty", "", ""},
      {"blank", " \n\t", ""},
      {"binary", std::string("\x00\x01\x02\xff\xfe{\"root\"", 12), ""},
      {"invalid_utf8", "{\"root\": \"\xff\xfe\"}", ""},
      {"deep", R"({"root": )" + std::string(5000, '[') + std::string(5000, ']') + "}", ""},
      {"validation", "{}", "root: required\nservers: at least one is required"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(std::string(c.name) + ".json", c.text);
    ::chmod(path.c_str(), 0644);
    auto loaded = Load(path);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    const std::string& msg = loaded.error().message();
    if (c.want.empty()) {
      EXPECT_TRUE(msg.starts_with(path + ": ")) << c.name << ": " << msg;
      EXPECT_GT(msg.size(), path.size() + 2) << c.name;
    } else {
      EXPECT_EQ(msg, path + ": " + c.want) << c.name;
    }
    EXPECT_EQ(loaded.error().Is(ErrorKind::kInvalidConfig), std::string(c.name) == "validation")
        << c.name;
    // A refused file is left exactly as it was.
    EXPECT_EQ(ReadHostFile(path), c.text) << c.name;
    EXPECT_EQ(Mode(path), 0644u) << c.name;
  }
}

TEST_F(LoadTest, EveryTruncationIsRefused) {
  const std::string text(kMinimal);
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string path = Write("t.json", text.substr(0, n));
    auto c = Load(path);
    ASSERT_FALSE(c.has_value()) << "prefix of " << n << " bytes loaded";
    EXPECT_TRUE(c.error().message().starts_with(path + ": ")) << c.error().message();
  }
}

TEST_F(LoadTest, HugeFileIsRefusedUnread) {
  const std::string path = Write("huge.json", std::string(kMinimal));
  std::filesystem::resize_file(path, kMaxFileSize + 1);  // sparse: cheap to make
  auto c = Load(path);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find(path), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("larger than"), std::string::npos) << c.error().message();
  EXPECT_EQ(std::filesystem::file_size(path), kMaxFileSize + 1);
}

TEST_F(LoadTest, FolderIsRefused) {
  auto c = Load(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find(dir_), std::string::npos);
}

// ---- Save ------------------------------------------------------------------------------------

class SaveTest : public TempDirTest {
 protected:
  ScopedEnv xdg_{"XDG_CONFIG_HOME", "/nonexistent/settings"};
};

TEST_F(SaveTest, ExampleFileTempFileModeAndDir) {
  const std::string path = Write("tarnwick.json", "old contents");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config c = Example("/srv/share");
  ASSERT_TRUE(c.Dir.empty());
  ASSERT_TRUE(c.Save(path).ok());
  EXPECT_EQ(ReadHostFile(path), kExampleFile);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(TempFiles(dir_).empty());
  EXPECT_EQ(c.Dir, dir_);
  // What Example writes is a valid configuration.
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(Encode(*loaded), Encode(c));
}

TEST_F(SaveTest, RoundTripKeepsNullAndEmptyListsAndEscapes) {
  Config c = Example("/srv/share");
  c.Users = std::vector<UserConfig>{UserConfig{}, UserConfig{}};
  c.Users[0].Username = "ann";
  c.Users[0].PasswordHash = "$2b$10$x";
  c.Users[0].Permissions = std::vector<std::string>{};
  c.Users[1].Username = "bob";
  c.Users[1].Password = "p<&>";
  HookConfig h;
  h.URL = "https://hooks.example/x?a=1&b=2";
  c.Hooks.push_back(h);
  const std::string path = Path("c.json");
  ASSERT_TRUE(c.Save(path).ok());

  const std::string text = ReadHostFile(path);
  EXPECT_NE(text.find(R"("url": "https://hooks.example/x?a=1\u0026b=2")"), std::string::npos);
  EXPECT_NE(text.find(R"("password": "p\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_NE(text.find(R"("permissions": [])"), std::string::npos);
  EXPECT_NE(text.find(R"("permissions": null)"), std::string::npos);

  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Hooks[0].URL, h.URL);
  EXPECT_EQ(loaded->Users[1].Password, "p<&>");
  EXPECT_FALSE(loaded->Users[0].Permissions.IsNull());
  EXPECT_TRUE(loaded->Users[1].Permissions.IsNull());
  EXPECT_EQ(Encode(*loaded, 2) + "\n", text);
}

TEST_F(SaveTest, NoAccountsAndNoHooks) {
  Config c = Example("/r");
  c.Hooks = std::vector<HookConfig>{};
  ASSERT_TRUE(c.Save(Path("c.json")).ok());
  const std::string text = ReadHostFile(Path("c.json"));
  EXPECT_NE(text.find(R"("users": null)"), std::string::npos);
  EXPECT_EQ(text.find("hooks"), std::string::npos);
}

TEST_F(SaveTest, FailureKeepsOldFileAndDir) {
  Config c = Example("/r");
  c.Dir = "/previous";
  // The target is a folder: the rename fails after the temporary file was written.
  const std::string folder = Path("taken");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(c.Save(folder).ok());
  EXPECT_EQ(c.Dir, "/previous");
  EXPECT_TRUE(TempFiles(dir_).empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A missing folder.
  EXPECT_FALSE(c.Save(Path("missing/c.json")).ok());
  EXPECT_EQ(c.Dir, "/previous");
}

// ---- Records ---------------------------------------------------------------------------------

TEST(CloneTest, DeepCopyWithDir) {
  auto c = Decode(kEverything);
  ASSERT_TRUE(c);
  c->Dir = "/etc/tarnwick";
  Config copy = c->Clone();
  EXPECT_EQ(copy.Dir, "/etc/tarnwick");
  EXPECT_EQ(Encode(copy), Encode(*c));
  copy.Servers[0].Port = 1;
  copy.Users[0].Permissions.push_back("read");
  copy.Security->Allow.clear();
  copy.Hooks[0].Events[0] = "login";
  copy.Tokens[0].LastUsed.reset();
  EXPECT_EQ(Encode(*c), kEverything);
}

TEST(DataPathTest, Preference) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/home/u/.config");
  Config c;
  EXPECT_EQ(*c.DataPath(), "/home/u/.config/tarnwick");
  c.Dir = "/a/b";
  EXPECT_EQ(*c.DataPath(), "/a/b/tarnwick-data");
  c.DataDir = "relative//data/";  // taken unchanged
  EXPECT_EQ(*c.DataPath(), "relative//data/");
  c.DataDir.clear();
  c.Dir.clear();
  {
    ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    auto p = c.DataPath();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), UserConfigDir().error().message());
  }
}

TEST(AddrTest, Table) {
  const struct {
    std::string bind;
    int64_t port;
    std::string want;
  } cases[] = {
      {"::", 2222, "[::]:2222"},
      {"::1", 2222, "[::1]:2222"},
      {"0.0.0.0", 21, "0.0.0.0:21"},
      {"", 2121, ":2121"},
      {"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
  };
  for (const auto& c : cases) {
    ServerConfig s;
    s.Bind = c.bind;
    s.Port = c.port;
    EXPECT_EQ(s.Addr(), c.want);
    AdminConfig a;
    a.Bind = c.bind;
    a.Port = c.port;
    EXPECT_EQ(a.Addr(), c.want);
  }
}

TEST(PassiveRangeTest, Table) {
  const std::string kNoDash = R"(: want "start-end")";
  const std::string kRange = R"(: want "start-end" within 1-65535)";
  const struct {
    std::string text;
    int64_t start, end;
    bool set;
    std::string error_suffix;  // empty: no error
  } cases[] = {
      {"", 0, 0, false, ""},
      {"50000-50100", 50000, 50100, true, ""},
      {" 50000 - 50100 ", 50000, 50100, true, ""},
      {"+1-+1", 1, 1, true, ""},
      {"1-65535", 1, 65535, true, ""},
      {"50100-50000", 0, 0, false, kRange},
      {"0-10", 0, 0, false, kRange},
      {"1-70000", 0, 0, false, kRange},
      {"a-b", 0, 0, false, kRange},
      {"-5-10", 0, 0, false, kRange},
      {"50000", 0, 0, false, kNoDash},
      {"x", 0, 0, false, kNoDash},
  };
  for (const auto& c : cases) {
    ServerConfig s;
    s.PassivePorts = c.text;
    auto r = s.PassiveRange();
    if (c.error_suffix.empty()) {
      ASSERT_TRUE(r.has_value()) << Quote(c.text) << ": " << r.error().message();
      EXPECT_EQ(r->Start, c.start) << c.text;
      EXPECT_EQ(r->End, c.end) << c.text;
      EXPECT_EQ(r->Set, c.set) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << Quote(c.text);
      EXPECT_EQ(r.error().message(), "passive_ports " + Quote(c.text) + c.error_suffix);
    }
  }
}

TEST(HomeDirTest, Table) {
  const struct {
    std::string username, home, want;
  } cases[] = {
      {"ann", "", "ann"},      {"ann", "docs//2024/./x/..", "docs/2024"},
      {"ann", ".", "."},       {"ann", "a/..", "."},
      {"ann", "../x", "../x"}, {"ann", "/srv/", "/srv"},
  };
  for (const auto& c : cases) {
    UserConfig u;
    u.Username = c.username;
    u.Home = c.home;
    EXPECT_EQ(u.HomeDir(), c.want) << c.home;
  }
}

TEST(BanEscalationTest, Enabled) {
  EXPECT_FALSE((BanEscalation{.Multiplier = 0, .MaxMinutes = 0, .MemoryHours = 0}).Enabled());
  EXPECT_FALSE((BanEscalation{.Multiplier = 1, .MaxMinutes = 60, .MemoryHours = 1}).Enabled());
  EXPECT_TRUE((BanEscalation{.Multiplier = 2, .MaxMinutes = 60, .MemoryHours = 1}).Enabled());
}

}  // namespace
}  // namespace tarnwick::config
