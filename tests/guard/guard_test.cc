/*
 * Drives a guard through an in-memory listener and a hand-moved clock, then reads the outcome from
 * its counters, its ban list and the captured log records. Connections reach it through
 * Harness::Connect or Open, wrong passwords through LoginFailed, often by way of Harness::Ban. The
 * two meet in the address without its port: a ban earned by failed logins refuses later
 * connections from there. The last test shares one guard among threads and checks that the counts
 * return to zero.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "guard/test_util.h"

namespace tarnwick::guard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Harness;
using testing::NoLimits;

// ---- Admission ----

struct AdmitCase {
  const char* name;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  int64_t max_connections = 0;
  int64_t max_per_ip = 0;
  std::vector<std::string> opens;  // admitted before the candidate, and kept open
  std::vector<std::string> bans;   // banned before the candidate
  std::string remote;              // the candidate
  std::string_view want;           // refusal reason, empty for admitted
  std::string want_ip;             // the address as reported and counted
};

TEST(GuardAdmitTest, ChecksInOrderAndFirstFailureIsTheReason) {
  const AdmitCase cases[] = {
      {"no lists admits", {}, {}, 0, 0, {}, {}, "192.168.1.5:40000", "", "192.168.1.5"},
      {"denied", {}, {"127.0.0.0/8"}, 0, 0, {}, {}, "127.0.0.1:5", kReasonDenied, "127.0.0.1"},
      {"in both lists is denied",
       {"10.0.0.0/8"},
       {"10.1.2.3"},
       0,
       0,
       {},
       {},
       "10.1.2.3:5",
       kReasonDenied,
       "10.1.2.3"},
      {"outside the allow list",
       {"10.0.0.0/8"},
       {},
       0,
       0,
       {},
       {},
       "192.168.1.5:5",
       kReasonNotAllowed,
       "192.168.1.5"},
      {"inside the allow list", {"10.0.0.0/8"}, {}, 0, 0, {}, {}, "10.200.0.1:5", "", "10.200.0.1"},
      {"mapped address meets an IPv4 allow list",
       {"10.0.0.0/8"},
       {},
       0,
       0,
       {},
       {},
       "[::ffff:10.1.2.3]:5",
       "",
       "10.1.2.3"},
      {"mapped address meets an IPv4 deny list",
       {},
       {"10.0.0.0/8"},
       0,
       0,
       {},
       {},
       "[::ffff:10.1.2.3]:5",
       kReasonDenied,
       "10.1.2.3"},
      {"IPv6 never in an IPv4 network",
       {"0.0.0.0/0"},
       {},
       0,
       0,
       {},
       {},
       "[2001:db8::1]:5",
       kReasonNotAllowed,
       "2001:db8::1"},
      {"IPv4 never in an IPv6 network", {}, {"::/0"}, 0, 0, {}, {}, "10.0.0.1:5", "", "10.0.0.1"},
      {"deny before ban",
       {},
       {"10.0.0.1"},
       0,
       0,
       {},
       {"10.0.0.1:1"},
       "10.0.0.1:5",
       kReasonDenied,
       "10.0.0.1"},
      {"allow before ban",
       {"192.168.0.0/16"},
       {},
       0,
       0,
       {},
       {"10.0.0.1:1"},
       "10.0.0.1:5",
       kReasonNotAllowed,
       "10.0.0.1"},
      {"ban before total",
       {},
       {},
       1,
       0,
       {"10.0.0.2:1"},
       {"10.0.0.1:1"},
       "10.0.0.1:5",
       kReasonBlocked,
       "10.0.0.1"},
      {"total before per address",
       {},
       {},
       2,
       1,
       {"10.0.0.1:1", "10.0.0.2:1"},
       {},
       "10.0.0.1:5",
       kReasonTooMany,
       "10.0.0.1"},
      {"per address",
       {},
       {},
       3,
       2,
       {"10.0.0.1:1", "10.0.0.1:2"},
       {},
       "10.0.0.1:5",
       kReasonTooManyFromIP,
       "10.0.0.1"},
      {"per address counts only that address",
       {},
       {},
       3,
       2,
       {"10.0.0.2:1", "10.0.0.2:2"},
       {},
       "10.0.0.1:5",
       "",
       "10.0.0.1"},
      {"IPv6 canonical text",
       {},
       {"2001:db8::/32"},
       0,
       0,
       {},
       {},
       "[2001:DB8:0:0::1]:5",
       kReasonDenied,
       "2001:db8::1"},
  };
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::SecurityConfig cfg = NoLimits();
    cfg.Allow = c.allow;
    cfg.Deny = c.deny;
    cfg.MaxConnections = c.max_connections;
    cfg.MaxConnectionsPerIP = c.max_per_ip;
    // One wrong password is enough for a ban, and the clock stands still, so the ban is on when
    // the candidate arrives. Even a denied address can be banned, because LoginFailed does not go
    // through admission.
    cfg.MaxLoginFailures = 1;
    cfg.BanMinutes = 15;
    Harness h(cfg);
    for (const auto& o : c.opens) ASSERT_TRUE(h.Open(o)) << o;
    for (const auto& b : c.bans) h.Ban(b, 1);
    const int64_t before = h.g->Connections();
    const int64_t before_ip = h.g->ConnectionsFrom(c.want_ip);

    auto conn = h.Connect(c.remote);
    auto refused = h.log.Named("refused");
    if (c.want.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      EXPECT_EQ((*conn)->RemoteAddr(), c.remote);
      EXPECT_EQ(h.g->Connections(), before + 1);
      EXPECT_EQ(h.g->ConnectionsFrom(c.want_ip), before_ip + 1);
      EXPECT_TRUE(refused.empty());
      EXPECT_EQ(h.last_closes->load(), 0);
    } else {
      // The error is the empty queue's: after a refusal the listener goes on to the next
      // connection and finds none. The reason is therefore read from the log.
      ASSERT_FALSE(conn.has_value());
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].level, Level::kWarn);
      EXPECT_EQ(refused[0].Keys(), (std::vector<std::string>{"proto", "remote", "reason"}));
      EXPECT_EQ(refused[0].Text("proto"), "ftp");
      EXPECT_EQ(refused[0].Text("remote"), c.want_ip);
      EXPECT_EQ(refused[0].Text("reason"), c.want);
      EXPECT_EQ(h.last_closes->load(), 1) << "a refused connection is closed at once";
      EXPECT_EQ(h.g->Connections(), before) << "a refusal changes no count";
      EXPECT_EQ(h.g->ConnectionsFrom(c.want_ip), before_ip);
    }
  }
}

TEST(GuardAdmitTest, PerAddressLimitFreesASlotWhenOneCloses) {
  config::SecurityConfig cfg = NoLimits();
  cfg.MaxConnectionsPerIP = 20;
  Harness h(cfg);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.Open("10.0.0.1:" + std::to_string(1000 + i)));
  EXPECT_FALSE(h.Open("10.0.0.1:2000"));
  EXPECT_TRUE(h.Open("10.0.0.2:2000")) << "other addresses have their own count";
  // Close alone frees the slot; the object stays in h.open. The count goes from 20 to 19, back to
  // 20 with port 2001, and port 2002 is refused again.
  ASSERT_TRUE(h.open[3]->Close().ok());
  EXPECT_EQ(h.g->ConnectionsFrom("10.0.0.1"), 19);
  EXPECT_TRUE(h.Open("10.0.0.1:2001"));
  EXPECT_FALSE(h.Open("10.0.0.1:2002"));
}

TEST(GuardAdmitTest, WrappedConnectionReleasesOnce) {
  config::SecurityConfig cfg = NoLimits();
  Harness h(cfg);
  auto a = h.Connect("10.0.0.1:1");
  ASSERT_TRUE(a.has_value());
  // Each Connect replaces last_closes, so the first connection's counter is saved before the
  // second one arrives.
  auto inner_closes = h.last_closes;
  auto b = h.Connect("10.0.0.1:2");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(h.g->Connections(), 2);

  // The second connection stays open meanwhile so that a double release would show: the total goes
  // from 2 to 1, where releasing twice would take it to 0.
  EXPECT_TRUE((*a)->Close().ok());
  EXPECT_TRUE((*a)->Close().ok()) << "every Close reaches the inner connection";
  EXPECT_EQ(inner_closes->load(), 2);
  EXPECT_EQ(h.g->Connections(), 1);
  EXPECT_EQ(h.g->ConnectionsFrom("10.0.0.1"), 1);

  b->reset();  // dropped without Close
  EXPECT_EQ(h.g->Connections(), 0);
  EXPECT_EQ(h.g->ConnectionsFrom("10.0.0.1"), 0);
}

TEST(GuardAdmitTest, CloseFromTwoThreadsReleasesOnce) {
  Harness h(NoLimits());
  // A double release needs both threads to reach Close at nearly the same moment, so the race is
  // repeated.
  for (int round = 0; round < 200; ++round) {
    auto c = h.Connect("10.0.0.1:1");
    ASSERT_TRUE(c.has_value());
    Conn* conn = c->get();
    std::thread t1([conn] { conn->Close(); });
    std::thread t2([conn] { conn->Close(); });
    t1.join();
    t2.join();
    ASSERT_EQ(h.g->Connections(), 0) << "round " << round;
  }
  EXPECT_EQ(h.g->ConnectionsFrom("10.0.0.1"), 0);
}

TEST(GuardAdmitTest, UnparsableRemotePassesUncheckedAndUncounted) {
  config::SecurityConfig cfg = NoLimits();
  cfg.Deny = {"0.0.0.0/0", "::/0"};
  for (const std::string remote : {"", "pipe", "10.0.0.1", "[10.0.0.1:5", "host.example:21"}) {
    SCOPED_TRACE(remote);
    Harness h(cfg);
    auto c = h.Connect(remote);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->RemoteAddr(), remote);
    EXPECT_EQ(h.g->Connections(), 0);
    EXPECT_TRUE(h.log.Records().empty());
  }
}

TEST(GuardAdmitTest, InnerListenerErrorsComeBackUnchanged) {
  Harness h(NoLimits());
  auto c = h.ln->Accept();  // the fake queue is empty
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "queue empty");
  EXPECT_TRUE(c.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(h.ln->Addr(), "192.0.2.1:21");
  EXPECT_EQ(h.ln->Close().message(), "fake close");
}

// ---- Refusal events ----

TEST(GuardRefusedTest, OneEventPerMinutePerAddressAndReason) {
  config::SecurityConfig cfg = NoLimits();
  cfg.Deny = {"10.0.0.0/8"};
  Harness h(cfg);
  auto count = [&] { return h.log.Count("refused"); };

  EXPECT_FALSE(h.Open("10.0.0.1:1"));
  EXPECT_FALSE(h.Open("10.0.0.1:2"));
  EXPECT_EQ(count(), 1u);
  EXPECT_FALSE(h.Open("10.0.0.2:1"));
  EXPECT_EQ(count(), 2u) << "another address is reported at once";

  h.clock.Advance(seconds(59));
  EXPECT_FALSE(h.Open("10.0.0.1:3"));
  EXPECT_EQ(count(), 2u);
  h.clock.Advance(seconds(1));
  EXPECT_FALSE(h.Open("10.0.0.1:4"));
  EXPECT_EQ(count(), 3u) << "a suppressed refusal does not move the time forward";

  // The same address refused for another reason is reported at once.
  cfg.Deny.clear();
  // The clock has not moved since the last report, so the new reason alone lets the fourth event
  // through.
  cfg.Allow = {"192.168.0.0/16"};
  h.g->Configure(cfg);
  EXPECT_FALSE(h.Open("10.0.0.1:5"));
  auto events = h.log.Named("refused");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().Text("reason"), kReasonNotAllowed);
  EXPECT_EQ(events.back().Text("remote"), "10.0.0.1");
}

// ---- Wrong passwords and bans ----

config::SecurityConfig BanSettings(int64_t failures, int64_t minutes, int64_t multiplier = 1,
                                   int64_t max_minutes = 0, int64_t memory_hours = 0) {
  config::SecurityConfig cfg = NoLimits();
  cfg.MaxLoginFailures = failures;
  cfg.BanMinutes = minutes;
  // The braces fill the fields by position. With the defaults a ban keeps its length: multiplier 1
  // does not lengthen it, a maximum of 0 sets no cap, and without memory each new ban starts at
  // level 1.
  cfg.BanEscalation = {multiplier, max_minutes, memory_hours};
  return cfg;
}

TEST(GuardBanTest, FailuresCountWithinTenMinutes) {
  Harness h(BanSettings(5, 15));
  const std::string remote = "10.0.0.1:4000";
  for (int i = 0; i < 4; ++i) {
    h.g->LoginFailed(remote);
    h.clock.Advance(minutes(1));
  }
  EXPECT_FALSE(h.g->Blocked(remote));
  h.clock.Advance(minutes(6));  // the first failure is now exactly 10 minutes old
  // Failures so far fell at minutes 0, 1, 2 and 3, and this one falls at 10. The one at minute 0
  // has dropped out, which leaves 1, 2, 3 and 10: four, one short of the limit of 5.
  h.g->LoginFailed("10.0.0.1:4001");
  EXPECT_FALSE(h.g->Blocked(remote)) << "a failure 10 minutes old no longer counts";
  EXPECT_TRUE(h.log.Named("blocked").empty());

  h.g->LoginFailed("10.0.0.1:4002");  // five within the window now
  EXPECT_TRUE(h.g->Blocked(remote));
  EXPECT_TRUE(h.g->Blocked("10.0.0.1:1")) << "the port plays no part";
  EXPECT_FALSE(h.g->Blocked("10.0.0.2:1"));
  auto blocked = h.log.Named("blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].level, Level::kWarn);
  EXPECT_EQ(blocked[0].Keys(), (std::vector<std::string>{"remote", "minutes", "level", "reason"}));
  EXPECT_EQ(blocked[0].Text("remote"), "10.0.0.1");
  EXPECT_EQ(blocked[0].Text("minutes"), "15");
  EXPECT_EQ(blocked[0].Text("level"), "1");
  EXPECT_EQ(blocked[0].Text("reason"), "too many wrong passwords");

  // Banned: new connections are refused; the ban ends on time.
  EXPECT_FALSE(h.Open("10.0.0.1:5000"));
  EXPECT_EQ(h.log.Named("refused").back().Text("reason"), kReasonBlocked);
  h.clock.Advance(minutes(15) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(h.g->Blocked(remote));
  h.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(h.g->Blocked(remote));
  EXPECT_TRUE(h.Open("10.0.0.1:5001"));
}

TEST(GuardBanTest, BanStartsAFreshCount) {
  Harness h(BanSettings(2, 15));
  h.Ban("10.0.0.1:1", 2);
  ASSERT_TRUE(h.g->Blocked("10.0.0.1:1"));
  h.clock.Advance(minutes(15));
  h.g->LoginFailed("10.0.0.1:1");
  EXPECT_FALSE(h.g->Blocked("10.0.0.1:1")) << "the failures that led to the ban are forgotten";
}

TEST(GuardBanTest, MappedAddressIsBannedAsIPv4) {
  Harness h(BanSettings(2, 15));
  h.Ban("[::ffff:10.1.2.3]:1", 2);
  EXPECT_TRUE(h.g->Blocked("10.1.2.3:9"));
  ASSERT_EQ(h.log.Count("blocked"), 1u);
  EXPECT_EQ(h.log.Named("blocked")[0].Text("remote"), "10.1.2.3");
  EXPECT_TRUE(h.g->Unblock("::ffff:10.1.2.3"));
  EXPECT_FALSE(h.g->Blocked("[::ffff:10.1.2.3]:1"));
}

TEST(GuardBanTest, UnparsableAddressesAreIgnored) {
  // With a limit of 1 a single recorded failure would show as a ban. The last entry merely lacks a
  // port; the next test bans the same address with one.
  Harness h(BanSettings(1, 15));
  for (const char* remote : {"", "10.0.0.1", "pipe:1", "[fe80::1%eth0]"}) {
    h.g->LoginFailed(remote);
    EXPECT_FALSE(h.g->Blocked(remote));
  }
  EXPECT_TRUE(h.g->Blocks().empty());
  EXPECT_TRUE(h.log.Records().empty());
}

TEST(GuardBanTest, ZoneIsDroppedFromTheClientAddress) {
  Harness h(BanSettings(1, 15));
  h.g->LoginFailed("[fe80::1%eth0]:22");
  EXPECT_TRUE(h.g->Blocked("[fe80::1]:22"));
  EXPECT_TRUE(h.g->Blocked("[fe80::1%eth1]:22"));
  EXPECT_FALSE(h.g->Unblock("fe80::1%eth0")) << "a zone in the text matches no ban";
  EXPECT_TRUE(h.g->Unblock("fe80::1"));
}

struct EscalationCase {
  const char* name;
  int64_t ban_minutes, multiplier, max_minutes, memory_hours;
  std::vector<int64_t> want_minutes;  // for bans 1, 2, 3, ... each right after the last ended
  // Must be as long as want_minutes, since one index runs through both.
  std::vector<int64_t> want_levels;
};

TEST(GuardBanTest, EscalationTable) {
  // Each length is the previous one times the multiplier, cut to the maximum when one is set: 11,
  // 33, 99, then 297 cut to 100. The first ban is cut as well, so 300 becomes 240. Levels go on
  // rising after the cap is reached.
  const EscalationCase cases[] = {
      {"doubling up to 240", 15, 2, 240, 24, {15, 30, 60, 120, 240, 240}, {1, 2, 3, 4, 5, 6}},
      {"tripling up to 100", 15, 3, 100, 24, {15, 45, 100, 100}, {1, 2, 3, 4}},
      {"a step that reaches the cap exactly multiplies",
       11,
       3,
       100,
       24,
       {11, 33, 99, 100},
       {1, 2, 3, 4}},
      {"first ban capped", 300, 2, 240, 24, {240, 240}, {1, 2}},
      {"no escalation still counts levels", 15, 1, 0, 24, {15, 15, 15}, {1, 2, 3}},
      {"no escalation without memory", 15, 1, 0, 0, {15, 15, 15}, {1, 1, 1}},
      {"multiplier 0 is no escalation", 20, 0, 0, 1, {20, 20}, {1, 2}},
  };
  for (const EscalationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(BanSettings(1, c.ban_minutes, c.multiplier, c.max_minutes, c.memory_hours));
    for (size_t i = 0; i < c.want_minutes.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Time start = h.clock.Now();
      h.g->LoginFailed("10.0.0.9:1");
      auto blocked = h.log.Named("blocked");
      ASSERT_EQ(blocked.size(), i + 1);
      EXPECT_EQ(blocked.back().Text("minutes"), std::to_string(c.want_minutes[i]));
      EXPECT_EQ(blocked.back().Text("level"), std::to_string(c.want_levels[i]));
      auto blocks = h.g->Blocks();
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].Level, c.want_levels[i]);
      EXPECT_EQ(blocks[0].Until, start.Add(minutes(c.want_minutes[i])));
      // The next failure falls on the exact end of this ban. With a memory of an hour or more the
      // level carries over; with a memory of 0 it is already forgotten, hence levels 1, 1, 1.
      h.clock.Advance(minutes(c.want_minutes[i]));  // the ban has just ended
      ASSERT_FALSE(h.g->Blocked("10.0.0.9:1"));
    }
  }
}

TEST(GuardBanTest, EscalationIsForgottenAfterTheMemoryPeriod) {
  // The first ban runs from 0:00 to 0:15 and is remembered until 2:15. The failure at 2:14:59
  // therefore gives level 2, though more than two hours have passed since the ban began. That ban
  // lasts 30 minutes, to 2:44:59, and the next failure at 4:44:59 meets the exact end of the
  // memory and starts again at level 1.
  Harness h(BanSettings(1, 15, 2, 240, 2));
  h.g->LoginFailed("10.0.0.9:1");
  h.clock.Advance(minutes(15) + hours(2) - seconds(1));  // memory runs from the ban's end
  h.g->LoginFailed("10.0.0.9:1");
  EXPECT_EQ(h.log.Named("blocked").back().Text("level"), "2");
  h.clock.Advance(minutes(30) + hours(2));
  h.g->LoginFailed("10.0.0.9:1");
  EXPECT_EQ(h.log.Named("blocked").back().Text("level"), "1");
  EXPECT_EQ(h.log.Named("blocked").back().Text("minutes"), "15");
}

TEST(GuardBanTest, BlocksSortedByEndThenAddressWithoutExpired) {
  // The two-hour offset and the half second show up in the JSON below: 08:00:00.5 UTC plus one
  // minute plus 15 gives 08:16:00.5, written as 10:16:00.5+02:00.
  Harness h(BanSettings(1, 15), 2 * 3600);
  h.clock.Advance(std::chrono::milliseconds(500));
  h.g->LoginFailed("10.0.0.20:1");  // ends first
  h.clock.Advance(minutes(1));
  h.g->LoginFailed("10.0.0.3:1");  // these two end together; ordered by text, not value
  h.g->LoginFailed("10.0.0.10:1");
  h.g->LoginFailed("[2001:db8::1]:1");
  const Time second = h.clock.Now().Add(minutes(15));

  auto blocks = h.g->Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Address, "10.0.0.20");
  EXPECT_EQ(blocks[1], (Block{"10.0.0.10", second, 1}));
  EXPECT_EQ(blocks[2].Address, "10.0.0.3");
  EXPECT_EQ(blocks[3].Address, "2001:db8::1");

  std::string json;
  JsonWriter w(json);
  WriteJSON(w, blocks[1]);
  EXPECT_EQ(json, R"({"address":"10.0.0.10","until":"2024-05-01T10:16:00.5+02:00","level":1})");

  h.clock.Advance(minutes(14));  // the first ban has run out
  blocks = h.g->Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Address, "10.0.0.10");
}

TEST(GuardBanTest, UnblockLiftsTheBanButKeepsTheLevel) {
  Harness h(BanSettings(2, 15, 2, 240, 24));
  EXPECT_FALSE(h.g->Unblock("10.0.0.1")) << "no ban";
  EXPECT_FALSE(h.g->Unblock("not an address"));
  EXPECT_FALSE(h.g->Unblock("10.0.0.1:21")) << "a port is not part of the text";
  EXPECT_TRUE(h.log.Records().empty());

  h.Ban("10.0.0.1:1", 2);
  ASSERT_TRUE(h.g->Blocked("10.0.0.1:1"));
  EXPECT_TRUE(h.g->Unblock("10.0.0.1"));
  EXPECT_FALSE(h.g->Blocked("10.0.0.1:1"));
  EXPECT_TRUE(h.g->Blocks().empty());
  auto unblocked = h.log.Named("unblocked");
  ASSERT_EQ(unblocked.size(), 1u);
  EXPECT_EQ(unblocked[0].level, Level::kInfo);
  EXPECT_EQ(unblocked[0].Keys(), std::vector<std::string>{"remote"});
  EXPECT_EQ(unblocked[0].Text("remote"), "10.0.0.1");
  EXPECT_FALSE(h.g->Unblock("10.0.0.1")) << "already lifted";

  // No time has passed and the memory is 24 hours, so lifting the first ban has not erased its
  // level: this one is the second, and 15 times 2 gives 30 minutes.
  h.Ban("10.0.0.1:1", 2);
  EXPECT_EQ(h.log.Named("blocked").back().Text("level"), "2");
  EXPECT_EQ(h.log.Named("blocked").back().Text("minutes"), "30");
}

TEST(GuardBanTest, UnblockForgetsWrongPasswords) {
  Harness h(BanSettings(3, 15));
  // Two failures stay below the limit of 3, so no ban exists yet. Unblock then returns false but
  // still clears them; had they stayed, the next failure would be the third and would ban the
  // address.
  h.Ban("10.0.0.1:1", 2);
  EXPECT_FALSE(h.g->Unblock("10.0.0.1"));
  h.g->LoginFailed("10.0.0.1:1");
  EXPECT_FALSE(h.g->Blocked("10.0.0.1:1")) << "one failure counted, not three";
}

TEST(GuardBanTest, PruneRunsAtMostOnceAMinuteOnAdmission) {
  Harness h(BanSettings(1, 15));
  // Unblock serves as the probe here: it returns true as long as the record is held, even for a
  // ban that has run out, and false once a prune has removed it. Admissions start the prune, and
  // this first one sets the time from which the minute is measured.
  ASSERT_TRUE(h.Open("10.0.0.5:1"));  // first prune
  h.g->LoginFailed("10.0.0.1:1");
  h.clock.Advance(minutes(15));
  // The ban has run out but nothing has looked at it: Unblock still finds it.
  EXPECT_TRUE(h.g->Blocks().empty());
  EXPECT_TRUE(h.g->Unblock("10.0.0.1"));

  h.g->LoginFailed("10.0.0.2:1");  // at 15:00, ends 30:00
  h.clock.Advance(minutes(15));
  ASSERT_TRUE(h.Open("10.0.0.5:2"));  // 30:00, a prune is due: removes the ban
  EXPECT_FALSE(h.g->Unblock("10.0.0.2"));

  h.g->LoginFailed("10.0.0.3:1");  // at 30:00, ends 45:00
  h.clock.Advance(minutes(15));
  ASSERT_TRUE(h.Open("10.0.0.5:3"));  // 45:00: due again
  h.g->LoginFailed("10.0.0.4:1");     // at 45:00, ends 60:00
  h.clock.Advance(minutes(15) - seconds(1));
  // The ban has one second left, so this prune must keep it, and the minute starts anew at 59:59.
  // That is why the admission at 60:29 comes too early to remove it.
  ASSERT_TRUE(h.Open("10.0.0.5:4"));  // 59:59: a prune runs while the ban is still on
  h.clock.Advance(seconds(30));
  ASSERT_TRUE(h.Open("10.0.0.5:5"));  // 60:29: the ban is over, the last prune 30 s ago
  EXPECT_TRUE(h.g->Unblock("10.0.0.4")) << "within a minute of the last prune nothing is pruned";
  EXPECT_FALSE(h.g->Unblock("10.0.0.3"));
}

TEST(GuardBanTest, ConfigureWithoutBansForgetsEverything) {
  config::SecurityConfig cfg = BanSettings(3, 15, 2, 240, 24);
  cfg.MaxConnectionsPerIP = 1;
  Harness h(cfg);
  ASSERT_TRUE(h.Open("10.0.0.7:1"));
  h.Ban("10.0.0.1:1", 3);
  h.Ban("10.0.0.2:1", 2);
  ASSERT_EQ(h.g->Blocks().size(), 1u);

  cfg.MaxLoginFailures = 0;
  h.g->Configure(cfg);
  EXPECT_TRUE(h.g->Blocks().empty());
  EXPECT_FALSE(h.g->Blocked("10.0.0.1:1"));
  h.Ban("10.0.0.3:1", 10);
  EXPECT_FALSE(h.g->Blocked("10.0.0.3:1")) << "nothing is recorded";
  EXPECT_EQ(h.g->Connections(), 1) << "open connections stay counted";
  EXPECT_FALSE(h.Open("10.0.0.7:2"));

  cfg.MaxLoginFailures = 3;
  h.g->Configure(cfg);
  // With the two earlier failures this would be the third and would ban. A remembered ban would
  // likewise put the one below at level 2.
  h.g->LoginFailed("10.0.0.2:1");
  EXPECT_FALSE(h.g->Blocked("10.0.0.2:1")) << "earlier failures were forgotten";
  h.Ban("10.0.0.1:1", 3);
  EXPECT_EQ(h.log.Named("blocked").back().Text("level"), "1") << "so were levels";
}

TEST(GuardTest, MaxUpload) {
  config::SecurityConfig cfg = NoLimits();
  Harness h(cfg);
  EXPECT_EQ(h.g->MaxUpload(), 0);
  cfg.MaxUploadMB = 5;
  h.g->Configure(cfg);
  EXPECT_EQ(h.g->MaxUpload(), 5 * 1'048'576);
}

TEST(GuardTest, AbsentGuardLetsEverythingThrough) {
  Guard* none = nullptr;
  auto inner = std::make_unique<testing::FakeListener>();
  auto* raw = inner.get();
  auto ln = Listener(none, std::move(inner), "sftp");
  EXPECT_EQ(ln.get(), raw) << "returned unchanged";
  EXPECT_FALSE(Blocked(none, "10.0.0.1:1"));
  LoginFailed(none, "10.0.0.1:1");
  EXPECT_EQ(MaxUpload(none), 0);
  EXPECT_TRUE(Blocks(none).empty());
  EXPECT_FALSE(Unblock(none, "10.0.0.1"));

  Harness h(BanSettings(1, 15));
  LoginFailed(h.g.get(), "10.0.0.1:1");
  EXPECT_TRUE(Blocked(h.g.get(), "10.0.0.1:1"));
  EXPECT_EQ(Blocks(h.g.get()).size(), 1u);
  EXPECT_TRUE(Unblock(h.g.get(), "10.0.0.1"));
}

TEST(GuardTest, WrappedObjectsKeepTheGuardAlive) {
  testing::Capture log;
  auto g = Guard::New(log.logger(), NoLimits());
  auto inner = std::make_unique<testing::FakeListener>();
  inner->Push(std::make_unique<testing::FakeConn>("10.0.0.1:1"));
  auto ln = g->Listener(std::move(inner), "ftp");
  auto conn = ln->Accept();
  ASSERT_TRUE(conn.has_value());
  // A weak pointer watches the guard without keeping it alive. Once g and ln are gone, the
  // accepted connection is what still holds the guard, since its Close has to give back the count;
  // destroying the connection then frees the guard.
  std::weak_ptr<Guard> weak = g;
  g.reset();
  ln.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE((*conn)->Close().ok());
  conn->reset();
  EXPECT_TRUE(weak.expired());
}

// Many sessions arriving, failing logins, being listed and closing (some twice, from two
// threads) at once: when all are closed, nothing is counted. Run under ThreadSanitizer too.
TEST(GuardConcurrencyTest, CountsReturnToZero) {
  // At most 4 connections per thread are open at once, 32 in all, so the total of 50 is never
  // reached. Refusals come from the limit of 6 per address and from bans. The clock moves at most
  // 24 seconds per thread, 192 in all, so an address once banned stays banned to the end.
  config::SecurityConfig cfg = BanSettings(30, 15);
  cfg.MaxConnections = 50;
  cfg.MaxConnectionsPerIP = 6;
  testing::Capture log;
  // Fn captures this clock by pointer, so the clock must outlive the guard. Declared first, it is
  // destroyed after it.
  testing::FakeClock clock;
  auto g = Guard::New(log.logger(), cfg, clock.Fn());

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto inner = std::make_unique<testing::FakeListener>();
      // Each thread has its own wrapped listener and queue, so Accept returns the connection that
      // thread just pushed; what the threads share is the guard.
      auto* feed = inner.get();
      auto ln = g->Listener(std::move(inner), "sftp");
      std::vector<std::unique_ptr<Conn>> held;
      for (int i = 0; i < kRounds; ++i) {
        const std::string remote = "10.0.0." + std::to_string(i % 5) + ":" + std::to_string(t);
        feed->Push(std::make_unique<testing::FakeConn>(remote));
        auto c = ln->Accept();
        if (!c) {
          ++refused;
          continue;
        }
        ++admitted;
        if (i % 7 == 0) g->LoginFailed(remote);
        if (i % 11 == 0) g->Blocks();
        if (i % 13 == 0) clock.Advance(seconds(1));
        held.push_back(std::move(*c));
        if (held.size() > 3) {
          // Both threads close the oldest connection at once, and its count must fall by one. It
          // stays in held until the other thread is joined, as erasing it earlier would leave that
          // thread with a dangling pointer.
          Conn* victim = held.front().get();
          std::thread other([victim] { victim->Close(); });
          victim->Close();
          other.join();
          held.erase(held.begin());
        }
      }
      for (auto& c : held) c->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted + refused, kThreads * kRounds);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(g->Connections(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->ConnectionsFrom("10.0.0." + std::to_string(i)), 0);
}

}  // namespace
}  // namespace tarnwick::guard
