// The page's copy of the configuration, and changes merged, validated, saved and applied.
#include <gtest/gtest.h>

#include "core/internal.h"
#include "core/test_util.h"

namespace tarnwick::core {
namespace {

using testing::CoreTest;
using testing::QuickHash;
using testing::Srv;
using testing::User;

// The flag is separate from the secret so that a test can send what the page sends: has_secret set
// while the secret itself is empty.
config::HookConfig Hook(std::string url, std::string secret = "", bool has_secret = false) {
  config::HookConfig h;
  h.URL = std::move(url);
  h.Secret = std::move(secret);
  h.HasSecret = has_secret;
  return h;
}

// Bound to the "upload" event, which ApplyWhileRunningRestarts logs to make the command run.
// /bin/true exits at once with success, so the run leaves nothing behind.
config::CommandConfig Command(std::string name) {
  config::CommandConfig c;
  c.Name = std::move(name);
  c.Events = OptList<std::string>({"upload"});
  c.Path = "/bin/true";
  return c;
}

// The hash is 64 letters a, a string that the view test can search for in the encoded text.
config::TokenConfig Token(std::string id) {
  config::TokenConfig t;
  t.ID = std::move(id);
  t.Label = "script";
  t.Hash = std::string(64, 'a');
  t.Scope = "read";
  t.Created = Time::FromUnix(1'700'000'000);
  return t;
}

// Fills cfg with one value of each kind that the view hides, but leaves Security and Log unset.
// Tests that need a manager call Make() themselves after this, so they can still change cfg; the
// tests of Merge pass cfg to it directly and build no manager.
class ApplyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", 2001)});
    config::AdminConfig admin;
    admin.Port = 8080;
    admin.PasswordHash = QuickHash("admin");
    cfg.Admin = admin;
    // One hook has a secret and the other has none, so HasSecret can be checked both ways.
    cfg.Hooks = OptList<config::HookConfig>(
        {Hook("https://a.example/in", "secret-a"), Hook("https://b.example/in")});
    cfg.Commands = OptList<config::CommandConfig>({Command("one")});
    cfg.Tokens = {Token("0badcafe")};
    cfg.Users = OptList<config::UserConfig>(
        {User("alice", QuickHash("alice pw")), User("bob", QuickHash("bob pw"))});
  }
};

TEST_F(ApplyTest, ViewHidesEverySecretAndFillsTheSections) {
  Make();
  const config::Config v = manager->View();
  EXPECT_FALSE(v.Admin);
  EXPECT_EQ(v.DataDir, "");
  EXPECT_TRUE(v.Tokens.empty());
  // cfg has no Security or Log section, so the values seen here were filled in by View.
  ASSERT_TRUE(v.Security);
  EXPECT_EQ(v.Security->MaxConnections, 200);
  ASSERT_TRUE(v.Log);
  EXPECT_TRUE(v.Log->Save);
  ASSERT_EQ(v.Hooks.size(), 2u);
  EXPECT_EQ(v.Hooks[0].Secret, "");
  EXPECT_TRUE(v.Hooks[0].HasSecret);
  EXPECT_FALSE(v.Hooks[1].HasSecret);
  for (const auto& u : v.Users) {
    EXPECT_EQ(u.Password, "");
    EXPECT_EQ(u.PasswordHash, "");
  }
  // The checks above look at known fields. Searching the whole encoded text also catches a secret
  // that reaches the page through some other field.
  const std::string text = config::Encode(v);
  for (const std::string& secret : {cfg.Users[0].PasswordHash, std::string("secret-a"),
                                    cfg.Admin->PasswordHash, std::string(64, 'a')}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The manager's own record is untouched.
  EXPECT_EQ(manager->Saved().Hooks[0].Secret, "secret-a");
}

// Sending back what View gave keeps every hidden value; the file gains only the filled-in
// sections.
TEST_F(ApplyTest, ViewAppliedBackKeepsTheHiddenValues) {
  Make();
  // An Error is false when there was none, so ASSERT_FALSE on Apply, Start or Stop means that the
  // call succeeded.
  ASSERT_FALSE(manager->Apply(manager->View()));
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  config::Config want = cfg;
  want.Security = config::DefaultSecurity();
  want.Log = config::DefaultLog();
  // Dir is taken over from the loaded value so that it cannot cause a difference. The rest of the
  // file must match cfg plus the two default sections.
  want.Dir = loaded->Dir;
  EXPECT_EQ(config::Encode(*loaded), config::Encode(want));
  // The flag exists for the page only; the file holds the secret itself.
  EXPECT_EQ(FileText().find("has_secret"), std::string::npos);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"config_saved"});  // stopped: no restart
}

TEST_F(ApplyTest, WebhookSecretsFollowTheirAddress) {
  struct Case {
    const char* name;
    config::HookConfig sent;
    std::string secret;
  };
  const Case cases[] = {
      {"same address, secret kept", Hook("https://a.example/in", "", true), "secret-a"},
      {"changed address loses it", Hook("https://a.example/other", "", true), ""},
      {"a new secret is taken", Hook("https://a.example/in", "new", true), "new"},
      {"has_secret false clears it", Hook("https://a.example/in", "", false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config in = cfg;
    in.Hooks = OptList<config::HookConfig>({c.sent});
    // The minimum bcrypt cost keeps the tests of Merge quick. The cost that Apply uses is checked
    // in ApplyWhileRunningRestarts.
    auto merged = Merge(cfg, in, auth::kMinCost);
    ASSERT_TRUE(merged) << merged.error().message();
    // cfg has two hooks and one was sent, so a list that is present replaces the stored one
    // instead of being added to it.
    ASSERT_EQ(merged->Hooks.size(), 1u);
    EXPECT_EQ(merged->Hooks[0].Secret, c.secret);
    // The flag is cleared even where the secret was kept, so it does not reach the saved
    // configuration.
    EXPECT_FALSE(merged->Hooks[0].HasSecret);
  }
}

// An OptList built with no argument counts as absent, and one built from an empty vector counts as
// present but empty. Both have size 0, yet the first keeps the stored entries and the second
// deletes them, so code that tests only for emptiness would mix them up.
TEST_F(ApplyTest, ListsMissingOrNullAreKeptEmptyOnesRemoveAll) {
  config::Config in = cfg;
  in.Hooks = OptList<config::HookConfig>();  // absent or null
  in.Commands = OptList<config::CommandConfig>();
  auto kept = Merge(cfg, in, auth::kMinCost);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Hooks.size(), 2u);
  EXPECT_EQ(kept->Hooks[0].Secret, "secret-a");
  EXPECT_EQ(kept->Commands.size(), 1u);

  in.Hooks = OptList<config::HookConfig>(std::vector<config::HookConfig>{});  // []
  in.Commands = OptList<config::CommandConfig>(std::vector<config::CommandConfig>{});
  auto removed = Merge(cfg, in, auth::kMinCost);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Hooks.empty());
  EXPECT_TRUE(removed->Commands.empty());
}

// Admin, DataDir, Tokens and Dir come from the current configuration whatever is sent. Here one is
// removed, two are changed and the single token is replaced by two others; the result still has
// only token 0badcafe.
TEST_F(ApplyTest, HiddenSectionsCannotBeChanged) {
  config::Config in = cfg;
  in.Admin.reset();
  in.DataDir = "/elsewhere";
  in.Tokens = {Token("11111111"), Token("22222222")};
  in.Security.reset();
  in.Log.reset();
  in.Dir = "/other";
  auto merged = Merge(cfg, in, auth::kMinCost);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->Admin);
  EXPECT_EQ(merged->Admin->PasswordHash, cfg.Admin->PasswordHash);
  EXPECT_EQ(merged->DataDir, cfg.DataDir);
  ASSERT_EQ(merged->Tokens.size(), 1u);
  EXPECT_EQ(merged->Tokens[0].ID, "0badcafe");
  EXPECT_EQ(merged->Dir, cfg.Dir);
  // Merge adds no default section of its own.
  EXPECT_FALSE(merged->Security);  // absent in both
}

// Three ways to arrive at a hash: alice sends no password and keeps the stored hash, bob sends one
// and gets a new hash, and carol sends none but has a plain password in the current configuration,
// which is hashed now.
TEST_F(ApplyTest, AccountsKeepTheirHashOrGetANewOne) {
  config::Config current = cfg;
  current.Users.push_back(config::UserConfig{});
  current.Users.back().Username = "carol";
  current.Users.back().Password = "carol plain";  // a hand-edited file

  config::Config in = current;
  in.Users[0].PasswordHash = QuickHash("chosen by the page");  // never taken
  in.Users[1].Password = "bob new";
  // The input began as a copy of the current configuration, so carol's password is blanked here to
  // look like what the page sends.
  in.Users[2].Password = "";
  auto merged = Merge(current, in, auth::kMinCost);
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->Users.size(), 3u);
  EXPECT_EQ(merged->Users[0].PasswordHash, cfg.Users[0].PasswordHash);
  EXPECT_TRUE(auth::CompareHash(merged->Users[1].PasswordHash, "bob new"));
  EXPECT_TRUE(auth::CompareHash(merged->Users[2].PasswordHash, "carol plain"));
  // A plain password must not outlive the merge, including the one that was already stored.
  for (const auto& u : merged->Users) EXPECT_EQ(u.Password, "");
}

// Every refusal: the marker with the reason, the file byte for byte as it was, nothing logged,
// the manager's configuration unchanged.
TEST_F(ApplyTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string reason;
  };
  // Names are compared with case, so "Alice" does not find the hash of "alice". bcrypt takes at
  // most 72 bytes and the third case sends 73. The last case has two faults and expects both in
  // one reason, joined by a newline.
  const std::vector<Case> cases = {
      {"new account without password",
       [](config::Config& c) { c.Users.push_back(User("dave", "")); },
       "account \"dave\" is new and needs a password"},
      {"renamed in another case is new", [](config::Config& c) { c.Users[0].Username = "Alice"; },
       "account \"Alice\" is new and needs a password"},
      {"password bcrypt refuses",
       [](config::Config& c) { c.Users[1].Password = std::string(73, 'p'); },
       "users[1]: password length exceeds 72 bytes"},
      {"validation problems, all of them",
       [](config::Config& c) {
         c.Servers[0].Port = 0;
         c.Users[0].Permissions = OptList<std::string>({"fly"});
       },
       "servers[0].port: 0 is outside 1-65535\n"
       "users[0].permissions: \"fly\" is not \"read\", \"write\", \"delete\" or \"list\""},
  };
  Make();
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    // Each case starts from a fresh view, so one case's change cannot leak into the next.
    config::Config in = manager->View();
    c.change(in);
    const Error e = manager->Apply(in);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(ErrorKind::kInvalidConfig));
    EXPECT_EQ(e.message(), "invalid configuration: " + c.reason);
    // The marker adds only the prefix; unwrapping it gives the bare reason.
    EXPECT_EQ(e.Unwrap().message(), c.reason);
    EXPECT_EQ(FileText(), before);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(config::Encode(manager->Saved()), config::Encode(cfg));
  }
}

TEST_F(ApplyTest, AFailedSaveChangesNothing) {
  Make();
  // The servers run first, so that a stop or restart caused by the failed save would show in the
  // records and in Status.
  ASSERT_FALSE(manager->Start());
  capture.Clear();
  const std::string before = FileText();
  config::Config in = manager->View();
  in.Servers[0].Port = 2003;
  Error e;
  {
    // Writes fail only while this object lives. The error is declared outside the block so that it
    // can be checked afterwards.
    testing::FailingWrites failing;
    e = manager->Apply(in);
  }
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("saving configuration: ")) << e.message();
  // A failed write is not reported as bad input, so callers can tell the two apart.
  EXPECT_FALSE(e.Is(ErrorKind::kInvalidConfig));
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_TRUE(manager->Status().Running);  // the servers were not touched
  EXPECT_EQ(manager->Saved().Servers[0].Port, 2001);
}

// A change while running restarts the servers; the records come in this order, and the counters
// start again.
TEST_F(ApplyTest, ApplyWhileRunningRestarts) {
  Make();
  ASSERT_FALSE(manager->Start());
  logger.Info("upload", {{"bytes", 3}});
  // Waiting for the command before clearing keeps its late record out of the list compared below.
  ASSERT_EQ(capture.WaitFor("command_done").size(), 1u);  // the configured command ran
  capture.Clear();
  config::Config in = manager->View();
  in.Users[1].Password = "bob new";
  ASSERT_FALSE(manager->Apply(in));
  // The records do not show where the write happens: AFailedSaveChangesNothing sees no "stopped",
  // so a failing write has to be noticed before the servers are stopped, although "config_saved"
  // is logged after it.
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"stopped", "config_saved", "listening"}));
  EXPECT_TRUE(manager->Status().Running);
  // One configured server, built once for each of the two starts.
  EXPECT_EQ(fakes.built.size(), 2u);
  EXPECT_EQ(manager->Stats().Uploads, 0);
  // Hashed at cost 10, in the file.
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded);
  // A hash whose cost cannot be read gives 0 and fails the comparison, instead of reading an empty
  // value.
  EXPECT_EQ(auth::HashCost(loaded->Users[1].PasswordHash).value_or(0), 10);
  EXPECT_TRUE(auth::CompareHash(loaded->Users[1].PasswordHash, "bob new"));
}

}  // namespace
}  // namespace tarnwick::core
