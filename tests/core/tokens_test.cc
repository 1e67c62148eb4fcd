// API tokens: their form, storage as hashes, limits, lookup and the once-a-minute touch.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "base/json.h"
#include "core/internal.h"
#include "core/test_util.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreTest;

// An empty text passes, so callers check the length as well. The cast matters because isdigit is
// undefined for negative char values.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Known SHA-256 digests pin the form: 64 lower-case hex digits. Saved tokens are found by this
// hash, so a change to it would make the hashes already in configuration files useless.
TEST(HashTokenTest, IsTheSha256OfTheWholeText) {
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NewTokenTest, FormAndRecord) {
  // The clock is given 0.7 s past the second and an offset of one hour, so the test can see that
  // Created is cut to whole seconds and kept in UTC.
  const Time now = Time::FromUnix(1'800'000'000, 700'000'000, 3600);
  auto made = NewToken("  nightly backup  ", "read", [&] { return now; });
  ASSERT_TRUE(made) << made.error().message();
  // 68 characters are the 4 of the prefix plus 64 hex digits.
  EXPECT_EQ(made->Token.size(), 68u);
  EXPECT_TRUE(made->Token.starts_with(kTokenPrefix));
  EXPECT_EQ(kTokenPrefix.size(), 4u);
  EXPECT_TRUE(LowerHex(made->Token.substr(4)));
  EXPECT_EQ(made->Record.ID.size(), 8u);
  EXPECT_TRUE(LowerHex(made->Record.ID));
  EXPECT_EQ(made->Record.Label, "nightly backup");
  // The hash covers the whole token, prefix included; hashing only the hex part would make lookups
  // fail.
  EXPECT_EQ(made->Record.Hash, HashToken(made->Token));
  EXPECT_EQ(made->Record.Scope, "read");
  EXPECT_EQ(made->Record.Created, Time::FromUnix(1'800'000'000));
  EXPECT_EQ(made->Record.Created.offset_seconds, 0);
  EXPECT_FALSE(made->Record.LastUsed);

  auto other = NewToken("x", "full");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Token, made->Token);
}

// The label is trimmed before it is checked, so three spaces count as no label. Scopes are
// compared exactly, so "Read" is refused. Each refusal is an invalid-configuration error, whose
// message puts a fixed prefix before the reason.
TEST(NewTokenTest, Refusals) {
  struct Case {
    std::string label, scope, reason;
  };
  const Case cases[] = {
      {std::string(65, 'l'), "read", "the label must be at most 64 characters"},
      {"   ", "read", "give the token a label"},
      {"tab\there", "full", "the label must not contain control characters"},
      {"ok", "write", "scope must be \"read\" or \"full\""},
      {"ok", "Read", "scope must be \"read\" or \"full\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "/" + c.scope);
    auto made = NewToken(c.label, c.scope);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(ErrorKind::kInvalidConfig));
    EXPECT_EQ(made.error().message(), "invalid configuration: " + c.reason);
  }
  // 64 characters is the longest label accepted; the first case above is one longer.
  EXPECT_TRUE(NewToken(std::string(64, 'l'), "read"));
}

TEST(TokenInfoTest, JsonLeavesOutAbsentLastUse) {
  TokenInfo t{"0a1b2c3d", "ci", "full", Time::FromUnix(1'700'000'000), std::nullopt};
  std::string out;
  JsonWriter w(out);
  WriteJSON(w, t);
  EXPECT_EQ(out,
            R"({"id":"0a1b2c3d","label":"ci","scope":"full","created":"2023-11-14T22:13:20Z"})");
  t.LastUsed = Time::FromUnix(1'700'000'060);
  out.clear();
  JsonWriter w2(out);
  WriteJSON(w2, t);
  EXPECT_TRUE(out.ends_with(R"("last_used":"2023-11-14T22:14:20Z"})")) << out;
}

class TokensTest : public CoreTest {
 protected:
  // The manager's clock reads the fixture's `now` at each call, so a test moves time by assigning
  // to it. cfg.Log has to be set before Make, which saves cfg and builds the manager from it.
  void SetUp() override {
    CoreTest::SetUp();
    ManagerOptions o;
    o.Now = [this] { return now; };
    // No saved activity log: some tests make file writes fail while they log.
    cfg.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
    Make(false, o);
  }
  // A whole second, so it equals the Created time of a new token, which has no fraction.
  Time now = Time::FromUnix(1'800'000'000);
};

// Follows two tokens through the file, the list, the log and the lookup, then revokes the first
// and checks that the second is untouched.
TEST_F(TokensTest, CreateListLookupRevoke) {
  EXPECT_TRUE(manager->ListTokens().empty());
  auto a = manager->CreateToken(" first ", "read");
  ASSERT_TRUE(a) << a.error().message();
  auto b = manager->CreateToken("second", "full");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->Info.Label, "first");
  EXPECT_EQ(a->Info.Created, now);

  const std::string text = FileText();
  // The file must hold the token neither whole nor without its prefix, only its hash. The plain
  // text is available only from CreateToken's result.
  EXPECT_EQ(text.find(a->Token), std::string::npos);
  EXPECT_EQ(text.find(a->Token.substr(4)), std::string::npos);
  EXPECT_NE(text.find(HashToken(a->Token)), std::string::npos);
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->Tokens.size(), 2u);

  EXPECT_EQ(manager->ListTokens(), (std::vector<TokenInfo>{a->Info, b->Info}));
  const auto created = capture.Named("api_token_created");
  ASSERT_EQ(created.size(), 2u);
  // The list of keys is exact, so an entry that also carried the token or its hash would fail
  // here.
  EXPECT_EQ(created[0].Keys(), (std::vector<std::string>{"token", "id", "scope"}));
  EXPECT_EQ(created[0].Text("token"), "first");
  EXPECT_EQ(created[0].Text("id"), a->Info.ID);
  EXPECT_EQ(created[0].Text("scope"), "read");

  EXPECT_EQ(manager->LookupToken(a->Token), a->Info);
  EXPECT_EQ(manager->LookupToken(b->Token), b->Info);
  std::string changed = a->Token;
  // Index 40 lies among the hex digits (4 to 67), so the altered token keeps a valid form and
  // fails only because its hash differs.
  changed[40] = changed[40] == '0' ? '1' : '0';
  std::string upper = a->Token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last of these is the stored hash itself: someone who has read it in the file cannot use it
  // as a token.
  for (const std::string& wrong :
       {changed, upper, std::string(), a->Token + "0", HashToken(a->Token)}) {
    EXPECT_FALSE(manager->LookupToken(wrong)) << wrong;
  }

  // Unknown id: not found, nothing saved or logged.
  const std::string before = FileText();
  capture.Clear();
  // The result has two levels: the outer one fails when saving fails, the inner bool tells whether
  // the id existed.
  auto unknown = manager->RevokeToken("ffffffff");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(capture.Messages().empty());

  auto revoked = manager->RevokeToken(a->Info.ID);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(*revoked);
  EXPECT_EQ(manager->ListTokens(), std::vector<TokenInfo>{b->Info});
  EXPECT_FALSE(manager->LookupToken(a->Token));
  const auto gone = capture.Named("api_token_revoked");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Keys(), (std::vector<std::string>{"token", "id"}));
  EXPECT_EQ(gone[0].Text("token"), "first");
  ASSERT_TRUE(config::Load(path));
  EXPECT_EQ(config::Load(path)->Tokens.size(), 1u);
}

// The last two cases run with the list already full, yet they report the label and the scope. So
// the new token is checked before the limit on their number is.
TEST_F(TokensTest, RefusedCreationsLeaveTheFileAsItWas) {
  for (int i = 0; i < kMaxTokens; ++i) {
    ASSERT_TRUE(manager->CreateToken("t" + std::to_string(i), "read"));
  }
  const std::string before = FileText();
  // Drops the entries of the 20 successful creations, so that the final check sees only what the
  // refusals log.
  capture.Clear();
  struct Case {
    std::string label, scope, message;
  };
  const Case cases[] = {
      {"one too many", "read", "invalid configuration: api_tokens: at most 20 are allowed"},
      {std::string(65, 'l'), "read",
       "invalid configuration: the label must be at most 64 characters"},
      {"ok", "write", "invalid configuration: scope must be \"read\" or \"full\""},
  };
  for (const Case& c : cases) {
    auto r = manager->CreateToken(c.label, c.scope);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidConfig));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(FileText(), before);
  }
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(manager->ListTokens().size(), 20u);
}

// Saving comes before the change in memory takes effect: when it fails, the new token is not
// listed, the revoked one stays, and nothing is logged as done.
TEST_F(TokensTest, FailedSavesChangeNothing) {
  auto a = manager->CreateToken("kept", "read");
  ASSERT_TRUE(a);
  const std::string before = FileText();
  capture.Clear();
  {
    // The limit on file size lasts until the block ends, so both calls run under it and the checks
    // after it do not.
    testing::FailingWrites failing;
    auto created = manager->CreateToken("new", "read");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().message().starts_with("saving configuration: "));
    auto revoked = manager->RevokeToken(a->Info.ID);
    ASSERT_FALSE(revoked);
    EXPECT_TRUE(revoked.error().message().starts_with("saving configuration: "));
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(manager->ListTokens(), std::vector<TokenInfo>{a->Info});
  EXPECT_TRUE(capture.Messages().empty());
}

// The file is written at the first use, not again within a minute of the recorded use, and
// again from then on.
TEST_F(TokensTest, TouchWritesAtMostOnceAMinute) {
  auto a = manager->CreateToken("busy", "read");
  ASSERT_TRUE(a);
  manager->TouchToken("unknown1");  // nothing to do
  struct Step {
    Duration after;  // since the start
    bool written;
  };
  // Times count from the start, not from the step before. The use at 60 s is exactly a minute
  // after the recorded one at 0 s and is written; 61 s is then only 1 s after the last record, and
  // 125 s is 65 s after it.
  const Step steps[] = {{0s, true},  {30s, false}, {59s, false},
                        {60s, true}, {61s, false}, {125s, true}};
  const Time start = now;
  Time recorded;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.after).count());
    now = start.Add(s.after);
    const std::string before = FileText();
    manager->TouchToken(a->Info.ID);
    EXPECT_EQ(FileText() != before, s.written);
    // Moves only when a write is expected, so the checks below also show that a skipped touch
    // leaves the time in memory unchanged, not just the file.
    if (s.written) recorded = now;
    EXPECT_EQ(manager->ListTokens()[0].LastUsed, recorded);
    EXPECT_EQ(config::Load(path)->Tokens[0].LastUsed, recorded);
  }
  EXPECT_EQ(manager->LookupToken(a->Token)->LastUsed, recorded);
}

// Unlike a failed create or revoke, a failed touch keeps its change in memory. TouchToken's result
// is not looked at here; the failure shows up as a warning in the log.
TEST_F(TokensTest, AFailedTouchIsLoggedAndKeptInMemory) {
  auto a = manager->CreateToken("busy", "read");
  ASSERT_TRUE(a);
  const std::string before = FileText();
  {
    testing::FailingWrites failing;
    manager->TouchToken(a->Info.ID);
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(manager->ListTokens()[0].LastUsed, now);
  const auto failed = capture.Named("api_token_save_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kWarn);
  // Written with the next save.
  ASSERT_TRUE(manager->CreateToken("other", "full"));
  // Creating another token saves the whole configuration, which carries the pending time of use
  // along. The touched token is at index 0 because it was created first.
  EXPECT_EQ(config::Load(path)->Tokens[0].LastUsed, now);
}

}  // namespace
}  // namespace tarnwick::core
