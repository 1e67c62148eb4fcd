// Every endpoint's success and error answers, through the handler with a signed-in session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/test_util.h"
#include "base/net.h"
#include "base/text.h"
#include "support/host_files.h"
#include "support/ssh_keys.h"

namespace tarnwick::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Env;
using Kind = Env::Kind;

using testutil::Err;

// Sends requests as the signed-in administrator and compares whole answers with what the manager
// itself reports. Expected bodies are mostly built with the same encoders the program has for its
// status, stats, tokens and configuration, so the tests pin the framing around them and the final
// newline. Changes are then checked a second way, by loading the configuration file or asking the
// manager. Each test has its own environment, but inside a test the steps build on each other:
// tokens add up, log ids grow and saved settings stay.
std::string StatusJSON(core::Manager& m) {
  std::string out;
  JsonWriter w(out);
  core::WriteJSON(w, m.Status());
  return out;
}

// GoogleTest builds a new fixture for each test, so ports, tokens and log entries from one test do
// not show up in another. The sign-in happens in SetUp, before the test's first request.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override { env_.SignIn(); }
  Env env_{Kind::kNetwork};
};

TEST_F(Endpoints, StatusStartStop) {
  EXPECT_EQ(env_.Api("GET", "/api/status").Body, StatusJSON(*env_.manager) + "\n");
  // A port in use: the start fails, and the answer is still 200 with the reason in the status.
  auto busy = ListenTCP("127.0.0.1:0");
  // Port 0 lets the kernel pick a free port. The listener stays held in this variable while the
  // manager tries to start on the same one.
  ASSERT_TRUE(busy.has_value());
  const std::string addr = (*busy)->Addr();
  config::Config cfg = env_.manager->View();
  // The port is what follows the last colon of the listener's address.
  cfg.Servers[0].Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  cfg.Users[0].Password = "alice-pass";
  // Apply returns an Error that is false on success. The port clash is no reason to refuse the
  // settings; it only shows when the start tries to bind.
  ASSERT_FALSE(env_.manager->Apply(cfg));
  Response r = env_.Api("POST", "/api/start");
  EXPECT_EQ(r.Status, 200);
  EXPECT_THAT(r.Body, HasSubstr(R"("running":false,"error":")"));
  EXPECT_THAT(r.Body, HasSubstr("Address already in use"));
  r = env_.Api("POST", "/api/stop");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, StatusJSON(*env_.manager) + "\n");
}

TEST_F(Endpoints, ConfigRoundTripKeepsSecrets) {
  Response got = env_.Api("GET", "/api/config");
  ASSERT_EQ(got.Status, 200);
  // The answer is the manager's view, which leaves out the password hashes and the admin section.
  // That is why the next two checks look for their names.
  EXPECT_EQ(got.Body, config::Encode(env_.manager->View()) + "\n");
  EXPECT_THAT(got.Body, ::testing::Not(HasSubstr("password_hash")));
  EXPECT_THAT(got.Body, ::testing::Not(HasSubstr("\"admin\"")));
  // Taken from Saved rather than View, because the hash to compare with later is not in the view.
  const config::Config before = env_.manager->Saved();

  // The body just read is sent back untouched, without any hash. The stored hashes must be carried
  // over; otherwise saving an unchanged page would wipe the passwords.
  Response put = env_.Api("PUT", "/api/config", got.Body);
  ASSERT_EQ(put.Status, 200) << put.Body;
  EXPECT_EQ(put.Body, "{\"config\":" + config::Encode(env_.manager->View()) +
                          ",\"status\":" + StatusJSON(*env_.manager) + "}\n");
  // Loading the file again shows what reached the disk, not only what the manager holds in memory.
  auto saved = config::Load(env_.path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Users[0].PasswordHash, before.Users[0].PasswordHash);
  EXPECT_EQ(saved->Admin->PasswordHash, testutil::AdminHash());
}

// An account's public keys travel in its record both ways (they are not secrets); a list sent
// replaces the account's list, and the validation's refusal comes back as the message alone.
TEST_F(Endpoints, ConfigCarriesPublicKeys) {
  const std::string ed(tarnwick::testutil::kEd25519Key.line);
  const std::string rsa(tarnwick::testutil::kRsa2048Key.line);
  config::Config c = env_.manager->View();
  c.Users[0].PublicKeys = {ed, rsa};
  Response r = env_.Api("PUT", "/api/config", config::Encode(c));
  ASSERT_EQ(r.Status, 200) << r.Body;
  r = env_.Api("GET", "/api/config");
  ASSERT_EQ(r.Status, 200);
  // The closing "]}" in the expected text also pins public_keys as the last field of the account's
  // record.
  EXPECT_THAT(r.Body, HasSubstr(R"("public_keys":[")" + ed + R"(",")" + rsa + R"("]})"));
  auto saved = config::Load(env_.path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->Users[0].PublicKeys, (std::vector<std::string>{ed, rsa}));
  // The password hash stays: keys do not replace the password.
  EXPECT_FALSE(saved->Users[0].PasswordHash.empty());

  c = env_.manager->View();
  // Sending one key where two were stored must leave one. Merging the lists would keep the removed
  // key valid for sign-in.
  c.Users[0].PublicKeys = {rsa};
  r = env_.Api("PUT", "/api/config", config::Encode(c));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(config::Load(env_.path)->Users[0].PublicKeys, std::vector<std::string>{rsa});

  c.Users[0].PublicKeys = {rsa, "ssh-ed25519 AAAA"};
  r = env_.Api("PUT", "/api/config", config::Encode(c));
  EXPECT_EQ(r.Status, 400);
  // The index counts from zero, so the bad second key is reported as public_keys[1].
  EXPECT_EQ(r.Body, Err("users[0].public_keys[1]: the key data is not valid"));

  // Clearing the list removes the field from the file altogether instead of writing an empty
  // array.
  c.Users[0].PublicKeys.clear();
  r = env_.Api("PUT", "/api/config", config::Encode(c));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(config::Load(env_.path)->Users[0].PublicKeys.empty());
  EXPECT_THAT(tarnwick::testutil::ReadHostFile(env_.path),
              ::testing::Not(HasSubstr("public_keys")));
}

TEST_F(Endpoints, ConfigRefusals) {
  const std::string view = config::Encode(env_.manager->View());
  // Compared again after the three refusals below: a refused request must leave the file byte for
  // byte as it was.
  const std::string file_before = tarnwick::testutil::ReadHostFile(env_.path);
  // A new account without a password.
  config::Config c = env_.manager->View();
  config::UserConfig bob;
  // There is no stored account named bob to take a hash from, so a missing password cannot mean
  // "keep the old one" here.
  bob.Username = "bob";
  bob.Permissions = OptList<std::string>(std::vector<std::string>{"read"});
  c.Users.push_back(bob);
  Response r = env_.Api("PUT", "/api/config", config::Encode(c));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, Err(R"(account \"bob\" is new and needs a password)"));
  // A key the record lacks.
  r = env_.Api("PUT", "/api/config", "{\"rooot\":\"/x\"}");
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(r.Body, StartsWith(R"({"error":"request body: )"));
  // A validation failure: the message alone, without the marker.
  c = env_.manager->View();
  c.Servers[0].Protocol = "gopher";
  r = env_.Api("PUT", "/api/config", config::Encode(c));
  EXPECT_EQ(r.Status, 400);
  // The validation error carries a leading marker inside the program. The client gets the text
  // without it, still naming the value it sent.
  EXPECT_THAT(r.Body, ::testing::Not(HasSubstr("invalid configuration")));
  EXPECT_THAT(r.Body, HasSubstr("gopher"));
  EXPECT_EQ(tarnwick::testutil::ReadHostFile(env_.path), file_before);
  // Saving fails: 500 with the whole text, even though the cause is a missing folder.
  Env gone(Kind::kDesktop);
  // With its folder renamed, the configuration file can no longer be written. The folder gets its
  // name back right after the request, before the answer is checked.
  ASSERT_EQ(::rename(gone.dir.path().c_str(), (gone.dir.path() + "-moved").c_str()), 0);
  r = gone.Api("PUT", "/api/config", view);
  ::rename((gone.dir.path() + "-moved").c_str(), gone.dir.path().c_str());
  EXPECT_EQ(r.Status, 500);
  EXPECT_THAT(r.Body, StartsWith(R"({"error":"saving configuration: )"));
}

TEST_F(Endpoints, DashboardWhileStopped) {
  Response r = env_.Api("GET", "/api/dashboard");
  ASSERT_EQ(r.Status, 200);
  std::string stats;
  JsonWriter w(stats);
  // The stats are encoded after the answer was made, so this exact comparison relies on nothing
  // changing them in between, which holds while the servers are stopped.
  core::WriteJSON(w, env_.manager->Stats());
  EXPECT_EQ(r.Body, "{\"sessions\":[],\"counts\":{},\"stats\":" + stats +
                        ",\"blocked\":[],\"files\":[],\"webhooks\":[]}\n");
}

TEST_F(Endpoints, DashboardListsFileEvents) {
  // An ordinary log record is enough to fill the dashboard's file list. The attribute proto comes
  // out as protocol, and the time is left out of the comparison because it varies.
  env_.logger.Info(
      "upload", {{"proto", "sftp"}, {"user", "alice"}, {"path", "/a.txt"}, {"bytes", int64_t{12}}});
  Response r = env_.Api("GET", "/api/dashboard");
  EXPECT_THAT(r.Body, HasSubstr(R"("files":[{"time":)"));
  EXPECT_THAT(
      r.Body,
      HasSubstr(
          R"("event":"upload","protocol":"sftp","user":"alice","path":"/a.txt","bytes":12}])"));
}

TEST_F(Endpoints, SessionsAndBlocks) {
  // The message speaks of a session, not of an endpoint, so the escaped space did not keep the
  // path from matching the route. The id is simply unknown.
  Response r = env_.Api("POST", "/api/sessions/abc%20def/disconnect");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, Err("no such session; it may have ended already"));
  EXPECT_EQ(env_.Api("GET", "/api/blocked").Body, "{\"blocked\":[]}\n");
  // Unblocking an address that is not blocked is no error; the answer is the current list, here
  // empty.
  EXPECT_EQ(env_.Api("POST", "/api/unblock", R"({"address":"192.0.2.9"})").Body,
            "{\"blocked\":[]}\n");
  r = env_.Api("POST", "/api/unblock", R"({"address":"192.0.2.9","why":1})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, Err(R"(request body: unknown key \"why\")"));
  r = env_.Api("POST", "/api/unblock", R"({"address":5})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(r.Body, StartsWith(R"({"error":"request body: address)"));
}

TEST_F(Endpoints, LogsAfter) {
  // 18446744073709551616 is 2^64, one more than a 64-bit id can hold. It must be refused, not
  // wrapped round to 0, which would return the log from its start.
  for (const std::string q : {"abc", "-1", "+1", "1.5", "18446744073709551616", " 1"}) {
    Response r = env_.Api("GET", "/api/logs?after=" + q);
    EXPECT_EQ(r.Status, 400) << q;
    EXPECT_EQ(r.Body, Err("after must be a record id")) << q;
  }
  // The largest id is accepted (nothing is newer).
  EXPECT_EQ(env_.Api("GET", "/api/logs?after=18446744073709551615").Body, "{\"entries\":[]}\n");
  env_.logger.Info("first", {{"note", "<b>"}});
  env_.logger.Warn("second");
  // The expected list is read from the buffer, so entries from before this test's own two, if
  // there are any, are counted in as well.
  const auto all = env_.buffer->After(0, 5000);
  std::string want = "{\"entries\":[";
  for (size_t i = 0; i < all.size(); ++i) want += (i ? "," : "") + logbuf::ToJSON(all[i]);
  want += "]}\n";
  EXPECT_EQ(env_.Api("GET", "/api/logs").Body, want);
  // An empty value means the same as no parameter: start from the beginning.
  EXPECT_EQ(env_.Api("GET", "/api/logs?after=").Body, want);
  EXPECT_THAT(want, HasSubstr("\\u003cb\\u003e"));
  const uint64_t last = all.back().ID;
  // The id given is itself excluded. Asking after last - 1 therefore returns exactly the last
  // entry.
  EXPECT_EQ(env_.Api("GET", "/api/logs?after=" + std::to_string(last - 1)).Body,
            "{\"entries\":[" + logbuf::ToJSON(all.back()) + "]}\n");

  for (int i = 0; i < 1500; ++i) env_.logger.Info("filler", {{"i", i}});
  Response r = env_.Api("GET", "/api/logs?after=" + std::to_string(last));
  auto parsed = ParseJson(r.Body);
  ASSERT_TRUE(parsed.has_value());
  const JsonValue& entries = *parsed->Find("entries");
  // Of the 1500 new entries the first 500 are left out, so the answer runs from i = 500 to i =
  // 1499. A reader who wants those too has to use the oldest-first form.
  ASSERT_EQ(entries.items.size(), 1000u);
  // The newest 1000, oldest first.
  EXPECT_EQ(entries.items.front().Find("attrs")->Find("i")->text, "500");
  EXPECT_EQ(entries.items.back().Find("attrs")->Find("i")->text, "1499");
}

// A reader that must not skip entries asks for the oldest ones after its last id and pages on
// while "more" is true; "missed" tells it that entries after its id have left memory.
TEST_F(Endpoints, LogsOldestPages) {
  // The accepted range is 1 to 1000, so both neighbours, 0 and 1001, are tried along with a
  // negative number and a non-number.
  for (const std::string q : {"limit=0", "limit=1001", "limit=-1", "limit=x"}) {
    Response r = env_.Api("GET", "/api/logs?oldest=1&" + q);
    EXPECT_EQ(r.Status, 400) << q;
    EXPECT_EQ(r.Body, Err("limit must be a number from 1 to 1000")) << q;
  }
  for (const std::string q : {"oldest=2", "oldest=true"}) {
    Response r = env_.Api("GET", "/api/logs?" + q);
    EXPECT_EQ(r.Status, 400) << q;
    EXPECT_EQ(r.Body, Err("oldest must be 0 or 1")) << q;
  }
  const std::vector<logbuf::Entry> held = env_.buffer->After(0, 5000);
  // The last id before the filler, or 0 for an empty log, so that paging starts exactly at the
  // first filler entry.
  const uint64_t base = held.empty() ? 0 : held.back().ID;
  for (int i = 0; i < 1500; ++i) env_.logger.Info("filler", {{"i", i}});
  // Pages of 600 from the last id read: 1500 entries come in three answers, none skipped.
  uint64_t after = base;
  std::vector<std::string> seen;
  std::vector<bool> more;
  // The bound of 10 ends the test if "more" should stay true for ever; three rounds are expected.
  while (more.size() < 10) {
    Response r = env_.Api("GET", "/api/logs?oldest=1&limit=600&after=" + std::to_string(after));
    ASSERT_EQ(r.Status, 200);
    auto parsed = ParseJson(r.Body);
    ASSERT_TRUE(parsed.has_value()) << r.Body;
    for (const JsonValue& e : parsed->Find("entries")->items) {
      seen.push_back(e.Find("attrs")->Find("i")->text);
      // The last id of a page becomes the starting point of the next. Ids have to rise within a
      // page for this to skip nothing.
      after = std::stoull(e.Find("id")->text);
    }
    EXPECT_FALSE(parsed->Find("missed")->boolean);
    more.push_back(parsed->Find("more")->boolean);
    if (!more.back()) break;
  }
  // 600 + 600 + 300 makes 1500, so only the third page may say that nothing follows.
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(seen.size(), 1500u);
  EXPECT_EQ(seen.front(), "0");
  EXPECT_EQ(seen.back(), "1499");
  // Behind by more than memory holds: told so, and given the oldest entries still held.
  env_.buffer->SetCapacity(100);
  // With 100 entries kept, i = 1400 to 1499 remain. The reader asks from before i = 0, so entries
  // are missed, and two of the hundred leave more to fetch.
  Response r = env_.Api("GET", "/api/logs?oldest=1&limit=2&after=" + std::to_string(base));
  auto parsed = ParseJson(r.Body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Find("missed")->boolean);
  EXPECT_TRUE(parsed->Find("more")->boolean);
  EXPECT_EQ(parsed->Find("entries")->items.front().Find("attrs")->Find("i")->text, "1400");
  // The plain answer keeps its form: no flags.
  EXPECT_EQ(env_.Api("GET", "/api/logs?after=" + std::to_string(after)).Body, "{\"entries\":[]}\n");
  EXPECT_EQ(env_.Api("GET", "/api/logs?oldest=0&after=" + std::to_string(after)).Body,
            "{\"entries\":[]}\n");
  // Old entries have left memory here too, but this reader had already read them. Only a gap after
  // the reader's own id counts as missed.
  EXPECT_EQ(env_.Api("GET", "/api/logs?oldest=1&after=" + std::to_string(after)).Body,
            "{\"entries\":[],\"more\":false,\"missed\":false}\n");
}

TEST_F(Endpoints, Tokens) {
  EXPECT_EQ(env_.Api("GET", "/api/tokens").Body, "{\"tokens\":[],\"max\":20}\n");
  struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {R"({"label":"  ","scope":"read"})", "give the token a label"},
      {R"({"label":"x","scope":"write"})", R"(scope must be \"read\" or \"full\")"},
      {R"({"label":"x","scope":"read","extra":true})", R"(request body: unknown key \"extra\")"},
  };
  // Labels made of spaces count as empty. None of these refusals may create a token, as the single
  // entry in the list further down confirms.
  for (const auto& c : refusals) {
    Response r = env_.Api("POST", "/api/tokens", c.body);
    EXPECT_EQ(r.Status, 400) << c.body;
    EXPECT_EQ(r.Body, Err(c.error)) << c.body;
  }
  Response r = env_.Api("POST", "/api/tokens", R"({"label":" script ","scope":"full"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto created = ParseJson(r.Body);
  ASSERT_TRUE(created.has_value());
  // The full token is taken from the creation answer. The later list carries only the info record,
  // which is encoded here from the manager's own list for comparison.
  const std::string token = created->Find("token")->text;
  EXPECT_EQ(token.size(), 68u);
  auto tokens = env_.manager->ListTokens();
  ASSERT_EQ(tokens.size(), 1u);
  std::string info;
  JsonWriter w(info);
  core::WriteJSON(w, tokens[0]);
  EXPECT_EQ(r.Body, "{\"token\":\"" + token + "\",\"info\":" + info + "}\n");
  EXPECT_EQ(env_.Api("GET", "/api/tokens").Body, "{\"tokens\":[" + info + "],\"max\":20}\n");

  // Starts at 1 because one token exists already: 19 more reach the limit of 20, and the next
  // request is refused by the validation of the configuration.
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(env_.Api("POST", "/api/tokens", R"({"label":"t","scope":"read"})").Status, 200);
  }
  r = env_.Api("POST", "/api/tokens", R"({"label":"t","scope":"read"})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, Err("api_tokens: at most 20 are allowed"));

  const std::string id = tokens[0].ID;
  r = env_.Api("DELETE", "/api/tokens/" + id);
  EXPECT_EQ(r.Status, 200);
  // A delete answers with the list that remains, so the page needs no second request. Deleting the
  // same id again is a 404, not a silent success.
  EXPECT_THAT(r.Body, ::testing::Not(HasSubstr(id)));
  EXPECT_THAT(r.Body, ::testing::EndsWith("],\"max\":20}\n"));
  r = env_.Api("DELETE", "/api/tokens/" + id);
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, Err("no such token"));
}

}  // namespace
}  // namespace tarnwick::admin
