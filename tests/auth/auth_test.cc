/*
 * Exercises bcrypt password hashing and the account store built on it. The hash tests pass
 * published and freshly made hashes through HashPassword, HashCost and CompareHash; the store
 * tests hand config::UserConfig records to NewStore and then log in through Authenticate or
 * KeyUser. Accounts whose real password does not matter carry a FakeHash. Where a test needs to
 * see which hash was compared, or to fix the answer, it passes a CountingCompare function to
 * NewStore; otherwise the store's own comparison runs.
 */
#include "auth/auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ssh_key.h"
#include "support/ssh_keys.h"

namespace tarnwick::auth {
namespace {

// Published vectors from other implementations: the classic "U*U" one (with the prefix of each
// bcrypt family) and one made by PHP's password_hash, which writes "$2y$".
constexpr char kUU2a[] = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr char kUU2b[] = "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr char kRasmus2y[] = "$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a";
// Published with a 91-byte password of which bcrypt reads only the first 72.
constexpr char kLong2a[] = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
// The first 72 bytes are 10 digits, 26 small letters, 26 capitals and 10 digits again, so
// substr(0, 72) cuts exactly before "chars".
constexpr char kLongPassword[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
    "ignored";

// A well-formed hash of the given cost; its digest matches no password. Enough for everything
// that only parses hashes.
std::string FakeHash(int cost) {
  // The cost is padded to two digits, as HashCost demands: 4 gives "$2b$04$". The 22 salt and 31
  // digest characters behind it make up the 53 that the parser wants.
  return fmt::format("$2b${:02d}$", cost) + std::string(22, 'C') + std::string(31, 'x');
}

config::UserConfig Account(std::string name, std::string hash,
                           std::vector<std::string> perms = {"read"}) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = std::move(hash);
  u.Permissions = std::move(perms);
  return u;
}

// A compare function that records the hashes it was asked about and answers `answer`.
struct CountingCompare {
  // Func() gives its function a copy of this pointer, so the test still sees the records after the
  // store has taken the function. Appending takes no lock.
  std::shared_ptr<std::vector<std::string>> hashes = std::make_shared<std::vector<std::string>>();
  // Copied when Func() runs, so set it before that call; a later change does not reach a function
  // already made.
  bool answer = false;
  CompareFunc Func() {
    return [h = hashes, a = answer](std::string_view hash, std::string_view) {
      h->emplace_back(hash);
      return a;
    };
  }
};

// A malformed hash answers false just like a wrong password. The $2x$ row carries a digest that is
// right for "U*U" under the accepted prefixes, so only the prefix check can turn it down.
TEST(HashTest, PublishedVectorsOfEveryPrefixVerify) {
  struct Case {
    const char* hash;
    const char* password;
    bool match;
  } cases[] = {
      {kUU2a, "U*U", true},
      {kUU2b, "U*U", true},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {kRasmus2y, "rasmuslerdorf", true},
      {kUU2a, "U*U*", false},
      {kUU2a, "u*u", false},
      {kUU2a, "", false},
      {kRasmus2y, "rasmuslerdorF", false},
      // The digest's last character changed.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeV", "U*U", false},
      // Only the salt: libxcrypt would still compute something from it.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.", "U*U", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC", "U*U", false},
      // Another family's prefix with the same salt and digest.
      {"$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareHash(c.hash, c.password), c.match) << c.hash << " " << c.password;
  }
}

TEST(HashTest, PasswordsLongerThan72BytesAreRefused) {
  const std::string long_pw = kLongPassword;
  ASSERT_GT(long_pw.size(), kMaxPasswordBytes);
  // bcrypt itself would accept the long password by reading only its first 72 bytes.
  EXPECT_TRUE(CompareHash(kLong2a, long_pw.substr(0, 72)));
  // The first 72 bytes were just accepted, so this refusal comes from the length check and not
  // from a wrong digest.
  EXPECT_FALSE(CompareHash(kLong2a, long_pw));

  auto h72 = HashPassword(std::string(72, 'a'), kMinCost);
  ASSERT_TRUE(h72.has_value()) << h72.error().message();
  EXPECT_TRUE(CompareHash(*h72, std::string(72, 'a')));
  EXPECT_FALSE(CompareHash(*h72, std::string(73, 'a')));

  auto h73 = HashPassword(std::string(73, 'a'), kMinCost);
  ASSERT_FALSE(h73.has_value());
  EXPECT_EQ(h73.error().message(), "password length exceeds 72 bytes");
}

TEST(HashTest, PasswordWithNulByteIsRefusedNotCut) {
  auto h = HashPassword("secret", kMinCost);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_TRUE(CompareHash(*h, "secret"));
  // The explicit length 11 (6 + 1 + 4 bytes) keeps the NUL and the tail. A C string interface
  // would stop at "secret" and accept the password, which is why the NUL has to be refused
  // beforehand.
  EXPECT_FALSE(CompareHash(*h, std::string("secret\0more", 11)));
  EXPECT_FALSE(HashPassword(std::string("secret\0more", 11), kMinCost).has_value());
}

TEST(HashTest, HashPasswordWritesTheCostAndAFreshSalt) {
  for (int cost : {4, 5}) {
    auto a = HashPassword("pw", cost);
    auto b = HashPassword("pw", cost);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->substr(0, 7), fmt::format("$2b${:02d}$", cost));
    EXPECT_EQ(HashCost(*a), cost);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(CompareHash(*a, "pw"));
    EXPECT_TRUE(CompareHash(*b, "pw"));
  }
  // The values 3 and 32 sit just outside the range. The highest legal cost, 31, is left to the
  // parsing test, because hashing with it would take 2^31 rounds.
  for (int cost : {0, 3, 32}) {
    auto h = HashPassword("pw", cost);
    ASSERT_FALSE(h.has_value()) << cost;
    EXPECT_EQ(h.error().message(), fmt::format("cost {} is outside the range 4 to 31", cost));
  }
}

TEST(HashTest, HashCostParsesStrictly) {
  const std::string body = std::string(22, 'C') + std::string(31, 'x');
  EXPECT_EQ(HashCost("$2a$04$" + body), 4);
  EXPECT_EQ(HashCost("$2y$31$" + body), 31);
  EXPECT_EQ(HashCost(kRasmus2y), 10);
  // With "$2b$100$" the two digits read are 10, a legal cost, and the next character is 0 where a
  // "$" must stand. The rows with a foreign last character drop one C first, so the length stays
  // 53 and the alphabet check is what answers. The hash is a std::string because one row ends in a
  // NUL byte.
  struct Case {
    std::string hash;
    std::string message;
  } cases[] = {
      {"", "prefix is not $2a$, $2b$ or $2y$"},
      {"hunter2", "prefix is not $2a$, $2b$ or $2y$"},
      {"$2$05$" + body, "prefix is not $2a$, $2b$ or $2y$"},
      {"$2x$05$" + body, "prefix is not $2a$, $2b$ or $2y$"},
      {"$2B$05$" + body, "prefix is not $2a$, $2b$ or $2y$"},
      {"$2b$", "cost is not two decimal digits"},
      {"$2b$5$" + body, "cost is not two decimal digits"},
      {"$2b$+5$" + body, "cost is not two decimal digits"},
      {"$2b$03$" + body, "cost 3 is outside the range 4 to 31"},
      {"$2b$32$" + body, "cost 32 is outside the range 4 to 31"},
      {"$2b$100$" + body, "no \"$\" after the cost"},
      {"$2b$05$", "salt and digest are 0 characters long, want 53"},
      {"$2b$05$" + body.substr(0, 22), "salt and digest are 22 characters long, want 53"},
      {"$2b$05$" + body + "x", "salt and digest are 54 characters long, want 53"},
      {"$2b$05$" + body.substr(1) + "+",
       "salt or digest has a character outside the bcrypt alphabet"},
      {"$2b$05$" + body.substr(1) + "=",
       "salt or digest has a character outside the bcrypt alphabet"},
      {"$2b$05$" + body.substr(1) + std::string(1, '\0'),
       "salt or digest has a character outside the bcrypt alphabet"},
  };
  for (const Case& c : cases) {
    auto cost = HashCost(c.hash);
    ASSERT_FALSE(cost.has_value()) << c.hash;
    EXPECT_EQ(cost.error().message(), c.message) << c.hash;
    EXPECT_FALSE(CompareHash(c.hash, "")) << c.hash;
  }
}

TEST(StoreTest, AuthenticatesByExactNameAndPassword) {
  auto alice_hash = HashPassword("alice pw", kMinCost);
  ASSERT_TRUE(alice_hash.has_value());
  config::UserConfig alice = Account("alice", *alice_hash, {"read", "list"});
  // Comes back cleaned: "shared/.." cancels out and the slash at the end goes, which leaves
  // "alice-home".
  alice.Home = "shared/../alice-home/";
  // No Home is set here, so bob ends up with his own name as his folder.
  config::UserConfig bob = Account("bob", "", {"write"});
  bob.Password = "bob pw";  // plain: hashed while building
  auto store = NewStore({alice, bob});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->size(), 2u);

  // Names must match byte for byte, without trimming or folding of case. The last row matters
  // because bob's PasswordHash is empty in the settings: that must not open the account to an
  // empty password.
  struct Case {
    const char* name;
    const char* password;
    bool ok;
  } cases[] = {
      {"alice", "alice pw", true},
      {"bob", "bob pw", true},
      {"alice", "bob pw", false},
      {"Alice", "alice pw", false},
      {"alice ", "alice pw", false},
      {"carol", "alice pw", false},
      {"", "", false},
      {"bob", "", false},
  };
  for (const Case& c : cases) {
    auto u = store->Authenticate(c.name, c.password);
    EXPECT_EQ(u.has_value(), c.ok) << c.name << " / " << c.password;
  }
  auto u = store->Authenticate("alice", "alice pw");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Name, "alice");
  EXPECT_EQ(u->Home, "alice-home");
  EXPECT_EQ(u->Perms, (vfs::Perms{.Read = true, .List = true}));
  auto b = store->Authenticate("bob", "bob pw");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Home, "bob");
  EXPECT_EQ(b->Perms, vfs::Perms{.Write = true});
}

TEST(StoreTest, EveryAttemptRunsExactlyOneComparison) {
  const std::string alice_hash = FakeHash(4);
  CountingCompare cmp;
  auto store = NewStore({Account("alice", alice_hash)}, cmp.Func());
  ASSERT_TRUE(store.has_value()) << store.error().message();

  EXPECT_FALSE(store->Authenticate("alice", "wrong").has_value());
  ASSERT_EQ(cmp.hashes->size(), 1u);
  EXPECT_EQ(cmp.hashes->back(), alice_hash);

  // An unknown name is compared too, against the dummy hash at the default cost.
  EXPECT_FALSE(store->Authenticate("mallory", "wrong").has_value());
  ASSERT_EQ(cmp.hashes->size(), 2u);
  EXPECT_NE(cmp.hashes->back(), alice_hash);
  // Without a comparison, unknown names would be answered faster, which would reveal the names
  // that exist. Alice's cost of 4 does not pull the dummy's below the default.
  EXPECT_EQ(HashCost(cmp.hashes->back()), kDefaultCost);
}

// The dummy's cost is the larger of 10 and the highest cost among the accounts: 4 and 5 give 10,
// while 10 and 12 give 12 in either order.
TEST(StoreTest, DummyHasTheHighestCostAndAtLeastTen) {
  struct Case {
    std::vector<int> costs;
    int dummy;
  } cases[] = {
      {{}, 10},
      {{4, 5}, 10},
      {{10, 12}, 12},
      {{12, 10}, 12},
  };
  for (const Case& c : cases) {
    std::vector<config::UserConfig> users;
    for (size_t i = 0; i < c.costs.size(); ++i) {
      // The names must differ: a later account replaces an earlier one of the same name, and {12,
      // 10} would shrink to a single account of cost 10.
      users.push_back(Account("user" + std::to_string(i), FakeHash(c.costs[i])));
    }
    CountingCompare cmp;
    auto store = NewStore(users, cmp.Func());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store->Authenticate("nobody", "x");
    ASSERT_EQ(cmp.hashes->size(), 1u);
    EXPECT_EQ(HashCost(cmp.hashes->front()), c.dummy) << ::testing::PrintToString(c.costs);
  }
}

// The dummy hash made ahead of time must be what a store would have made itself.
TEST(StoreTest, PremadeDummyHashIsTheFillerTextAtTheDefaultCost) {
  // kDummyHash is a fixed string, so a change of kDefaultCost or kDummyPassword needs a new one
  // made to match.
  EXPECT_EQ(HashCost(kDummyHash), kDefaultCost);
  EXPECT_TRUE(CompareHash(kDummyHash, kDummyPassword));
  EXPECT_FALSE(CompareHash(kDummyHash, "tarnwick: no account has this passworD"));
}

TEST(StoreTest, FillerTextNeverLogsIn) {
  auto store = NewStore({Account("alice", FakeHash(4))});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // For the names without an account the filler text does match the dummy hash, so the refusal has
  // to come from the missing account. Alice is refused because her FakeHash matches no password.
  for (const char* name : {"nobody", "", "alice"}) {
    EXPECT_FALSE(store->Authenticate(name, kDummyPassword).has_value()) << name;
  }
  // Even when the comparison says yes, an unknown name has no account to give.
  CountingCompare yes;
  yes.answer = true;
  auto lax = NewStore({Account("alice", FakeHash(4))}, yes.Func());
  ASSERT_TRUE(lax.has_value());
  EXPECT_FALSE(lax->Authenticate("nobody", kDummyPassword).has_value());
  EXPECT_TRUE(lax->Authenticate("alice", "anything").has_value());
}

TEST(StoreTest, BadAccountsStopTheBuildNamingTheAccount) {
  struct Case {
    config::UserConfig user;
    std::string message;
  } cases[] = {
      {Account("alice", "not-a-hash"),
       R"(account "alice": password_hash is not a bcrypt hash: prefix is not $2a$, $2b$ or $2y$)"},
      {Account("bo\"b", "$2b$99$" + std::string(53, 'x')),
       R"(account "bo\"b": password_hash is not a bcrypt hash: cost 99 is outside the range 4 to 31)"},
      {Account("carol", "$2b$05$CCCCCCCCCCCCCCCCCCCCC."),
       R"(account "carol": password_hash is not a bcrypt hash: salt and digest are 22 characters long, want 53)"},
  };
  for (Case& c : cases) {
    // The bad account comes after a good one: nothing is built.
    auto store = NewStore({Account("ok", FakeHash(4)), c.user});
    ASSERT_FALSE(store.has_value()) << c.message;
    EXPECT_EQ(store.error().message(), c.message);
  }

  config::UserConfig long_pw = Account("dave", "");
  long_pw.Password = std::string(73, 'p');
  auto store = NewStore({long_pw});
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), R"(account "dave": password length exceeds 72 bytes)");
}

// A listed key lets its account in by name and key alone (the transport checks the signature),
// costs no password comparison, and leaves the password working.
TEST(StoreTest, KeyUserByExactNameAndListedKey) {
  // KeyUser takes the decoded key blob, while the settings hold the text line. The check here is
  // an EXPECT because ASSERT macros need a function that returns void.
  auto blob = [](std::string_view line) {
    auto key = ParseAuthorizedKey(line);
    EXPECT_TRUE(key) << line;
    return key ? key->Blob : std::string();
  };
  const std::string ed = blob(testutil::kEd25519Key.line);
  const std::string rsa = blob(testutil::kRsa2048Key.line);
  const std::string ec = blob(testutil::kEcdsa256Key.line);
  auto alice_hash = HashPassword("alice pw", kMinCost);
  ASSERT_TRUE(alice_hash.has_value());
  config::UserConfig alice = Account("alice", *alice_hash, {"read", "write"});
  alice.PublicKeys = {std::string(testutil::kEd25519Key.line),
                      std::string(testutil::kRsa2048Key.line)};
  config::UserConfig bob = Account("bob", *alice_hash);
  bob.PublicKeys = {std::string(testutil::kEcdsa256Key.line)};
  CountingCompare cmp;
  cmp.answer = true;
  auto store = NewStore({alice, bob}, cmp.Func());
  ASSERT_TRUE(store.has_value()) << store.error().message();

  // A key counts only for the account that lists it: the ECDSA key opens bob and not alice. The
  // whole blob has to be equal, so a listed key with one byte added is refused.
  struct Case {
    const char* name;
    std::string key;
    bool ok;
  } cases[] = {
      {"alice", ed, true},  {"alice", rsa, true}, {"bob", ec, true},
      {"alice", ec, false}, {"bob", ed, false},   {"Alice", ed, false},
      {"carol", ed, false}, {"alice", "", false}, {"alice", ed + "x", false},
  };
  for (const Case& c : cases) {
    auto u = store->KeyUser(c.name, c.key);
    EXPECT_EQ(u.has_value(), c.ok) << c.name << " / " << FingerprintSHA256(c.key);
    if (u) {
      EXPECT_EQ(u->Name, c.name);
    }
  }
  auto u = store->KeyUser("alice", ed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Perms, (vfs::Perms{.Read = true, .Write = true}));
  // Has to come before the password login below, which adds an entry to the list.
  EXPECT_TRUE(cmp.hashes->empty());
  EXPECT_TRUE(store->Authenticate("alice", "alice pw").has_value());
}

TEST(StoreTest, KeyThatDoesNotParseStopsTheBuild) {
  config::UserConfig alice = Account("alice", FakeHash(4));
  // The good key sits at index 0, so the message must name public_keys[1].
  alice.PublicKeys = {std::string(testutil::kEd25519Key.line), "ssh-dss AAAA"};
  auto store = NewStore({alice});
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            R"(account "alice": public_keys[1]: key type "ssh-dss" is not accepted; use )"
            "Ed25519, ECDSA or RSA");
}

// Unknown words are dropped without an error: {"delete", "bogus", "delete"} gives delete alone. An
// account left with no permission at all can still log in.
TEST(StoreTest, PermissionWordsAreCaseSensitive) {
  struct Case {
    std::vector<std::string> words;
    vfs::Perms perms;
  } cases[] = {
      {{"read", "write", "delete", "list"}, {true, true, true, true}},
      {{"Read", "WRITE", "Delete", "lisT"}, {}},
      {{"list"}, {.List = true}},
      {{"delete", "bogus", "delete"}, {.Delete = true}},
      {{" read", "read "}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    CountingCompare yes;
    yes.answer = true;
    auto store = NewStore({Account("u", FakeHash(4), c.words)}, yes.Func());
    ASSERT_TRUE(store.has_value());
    auto u = store->Authenticate("u", "pw");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Perms, c.perms) << ::testing::PrintToString(c.words);
  }
}

TEST(StoreTest, LaterAccountOfTheSameNameWins) {
  auto first = HashPassword("first", kMinCost);
  auto second = HashPassword("second", kMinCost);
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto store = NewStore({Account("u", *first, {"read"}), Account("u", *second, {"write"})});
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->size(), 1u);
  EXPECT_FALSE(store->Authenticate("u", "first").has_value());
  auto u = store->Authenticate("u", "second");
  ASSERT_TRUE(u.has_value());
  // The accounts are not merged: the second brings its own hash and permissions, and the first
  // one's read is gone.
  EXPECT_EQ(u->Perms, vfs::Perms{.Write = true});
}

TEST(StoreTest, ConcurrentLogins) {
  auto store = NewStore({Account("u", kUU2b)});
  ASSERT_TRUE(store.has_value());
  std::atomic<int> good{0}, bad{0};
  {
    // The threads join when this vector is destroyed at the end of the block, so the counters are
    // final before they are read and the store outlives its users.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Threads 0 and 2 use the right password on i = 0, 2, 4 and threads 1 and 3 on i = 1, 3:
          // 10 right and 10 wrong attempts. An attempt counts as good when the outcome fits the
          // password, hence 20.
          const bool right = (i + t) % 2 == 0;
          const bool ok = store->Authenticate("u", right ? "U*U" : "U*V").has_value();
          (ok == right ? good : bad)++;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarnwick::auth
