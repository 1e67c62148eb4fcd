/*
 * Tests the registry that tracks live connections and the session objects it hands out. Add
 * returns a shared session with its own id; the connection then reports traffic, finished files
 * and the user name through that object, while List and Info return copies of its state.
 * Disconnect and CloseAll run the close operation given to Add, and the session stays listed until
 * its own connection calls Remove. Some tests fix the clock to check times and order, and others
 * use several threads to check that counts and listings stay consistent under load.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::session {
namespace {

// A clock the test sets by hand.
struct FakeClock {
  // The time sits behind a shared pointer, so the function from Func and the test look at the same
  // value. Unix second 1714557600 is 10:00 UTC on 2024-05-01, which the offset of 7200 seconds
  // turns into 12:00+02:00.
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::FromUnix(1714557600, 0, 7200));
  std::function<Time()> Func() const {
    // Captures the pointer and not the time: assigning to *clock.now after the registry is built
    // changes what its next call reads.
    return [n = now] { return *n; };
  }
};

// Upper-case hex digits fail too, so the test pins one spelling of an id.
bool IsID(const std::string& id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string ToJSON(const Info& info) {
  std::string out;
  JsonWriter w(out);
  WriteJSON(w, info);
  return out;
}

TEST(RegistryTest, IdsAreTwelveLowercaseHexDigitsAndUnique) {
  Registry reg("ftp");
  std::set<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    auto s = reg.Add("127.0.0.1:" + std::to_string(40000 + i), nullptr);
    EXPECT_TRUE(IsID(s->ID())) << s->ID();
    EXPECT_EQ(s->Protocol(), "ftp");
    // The set drops duplicates, so a size of 300 at the end proves that no id came twice. The
    // local pointer is gone after each turn, yet Len still counts the session.
    ids.insert(s->ID());
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(reg.Len(), 300u);
}

TEST(RegistryTest, SessionBeforeLoginHasNoUserAndZeroCounters) {
  FakeClock clock;
  Registry reg("ftps", clock.Func());
  auto s = reg.Add("192.0.2.7:50123", nullptr);
  auto list = reg.List();
  ASSERT_EQ(list.size(), 1u);
  // Compares the whole struct. The counters are left at their defaults here, and the JSON below
  // shows them as zeros.
  EXPECT_EQ(list[0], (Info{.ID = s->ID(),
                           .Server = 0,
                           .Protocol = "ftps",
                           .Remote = "192.0.2.7:50123",
                           .User = "",
                           .Since = *clock.now}));
  EXPECT_EQ(ToJSON(list[0]), R"({"id":")" + s->ID() +
                                 R"(","server":0,"protocol":"ftps","remote":"192.0.2.7:50123",)"
                                 R"("user":"","since":"2024-05-01T12:00:00+02:00",)"
                                 R"("bytes_up":0,"bytes_down":0,"files":0})");
}

TEST(RegistryTest, SinceIsLocalTime) {
  Registry reg("sftp");
  auto s = reg.Add("[::1]:2222", nullptr);
  const Time since = s->Info().Since;
  // The offset is looked up for the session's own instant and not for a fixed date, so the test
  // holds in any time zone and on both sides of a clock change.
  EXPECT_EQ(since.offset_seconds, LocalOffset(since.Unix()));
  EXPECT_FALSE(since.IsZero());
}

TEST(InfoTest, JsonKeepsKeyOrderAndDropsTrailingZeros) {
  Info info{.ID = "0123456789ab",
            .Server = 3,
            .Protocol = "sftp",
            .Remote = "[::1]:2222",
            .User = "a<b",
            .Since = Time::FromUnix(1714557600, 500'000'000, 7200),
            .BytesUp = 1,
            .BytesDown = 2,
            .Files = 3};
  EXPECT_EQ(ToJSON(info),
            R"({"id":"0123456789ab","server":3,"protocol":"sftp","remote":"[::1]:2222",)"
            R"("user":"a\u003cb","since":"2024-05-01T12:00:00.5+02:00","bytes_up":1,)"
            R"("bytes_down":2,"files":3})");
  // 120,000 ns is 0.00012 s, so the leading zeros of the fraction must stay; an offset of zero is
  // written as Z.
  info.Since = Time::FromUnix(1714557600, 120'000, 0);
  info.User = "";
  EXPECT_EQ(ToJSON(info),
            R"({"id":"0123456789ab","server":3,"protocol":"sftp","remote":"[::1]:2222",)"
            R"("user":"","since":"2024-05-01T10:00:00.00012Z","bytes_up":1,)"
            R"("bytes_down":2,"files":3})");
}

TEST(SessionTest, CountsTrafficAndUser) {
  Registry reg("sftp");
  auto s = reg.Add("10.0.0.1:1000", nullptr);
  // The counters are driven through the vfs::Meter interface. Bytes and files are counted apart:
  // 100 + 40 gives 140 bytes up, while two FileDone calls give two files.
  vfs::Meter& meter = *s;
  s->SetUser("alice");
  meter.Uploaded(100);
  meter.FileDone();    // a clean upload
  meter.Uploaded(40);  // an upload that failed: bytes count, the file does not
  meter.Downloaded(7);
  meter.Downloaded(0);
  meter.FileDone();
  Info info = s->Info();
  EXPECT_EQ(info.User, "alice");
  EXPECT_EQ(s->User(), "alice");
  EXPECT_EQ(info.BytesUp, 140);
  EXPECT_EQ(info.BytesDown, 7);
  EXPECT_EQ(info.Files, 2);
  EXPECT_EQ(reg.List().at(0), info);
}

TEST(SessionTest, ConcurrentCountersLoseNothing) {
  Registry reg("ftp");
  auto s = reg.Add("10.0.0.1:1000", nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  {
    // The jthreads join when this vector leaves the inner block, so the totals read after it are
    // final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          s->Uploaded(3);
          // Each thread adds a different amount, 1 to 4, so the sum is (1 + 2 + 3 + 4) * 20000 =
          // 200000.
          s->Downloaded(t + 1);
          s->FileDone();
          if (i % 1000 == 0) s->SetUser("user" + std::to_string(t));
        }
      });
    }
    // Readers meanwhile see a user that was set and counters that only grow.
    threads.emplace_back([&] {
      int64_t last = 0;
      for (int i = 0; i < 2000; ++i) {
        Info info = reg.List().at(0);
        // A later snapshot may not show fewer bytes than an earlier one, even while four writers
        // run.
        EXPECT_GE(info.BytesUp, last);
        last = info.BytesUp;
        EXPECT_TRUE(info.User.empty() || info.User.starts_with("user")) << info.User;
      }
    });
  }
  Info info = s->Info();
  EXPECT_EQ(info.BytesUp, int64_t{3} * kThreads * kRounds);
  EXPECT_EQ(info.BytesDown, int64_t{1 + 2 + 3 + 4} * kRounds);
  EXPECT_EQ(info.Files, int64_t{kThreads} * kRounds);
}

TEST(RegistryTest, ListSortsByTimeThenIdBytes) {
  FakeClock clock;
  Registry reg("sftp", clock.Func());
  const Time base = *clock.now;
  // Registered latest first, so an order by id or by insertion would show.
  std::vector<std::string> by_time;
  for (int i = 9; i >= 0; --i) {
    *clock.now = base.Add(std::chrono::seconds(i));
    // The loop counts the seconds down from 9 to 0, so putting each id at the front leaves by_time
    // in rising order of time.
    by_time.insert(by_time.begin(), reg.Add("a", nullptr)->ID());
  }
  // Ten more at one instant, before all the others.
  *clock.now = base.Add(std::chrono::seconds(-1));
  std::vector<std::string> same_instant;
  for (int i = 0; i < 10; ++i) same_instant.push_back(reg.Add("b", nullptr)->ID());
  // With equal times the ids decide. They are not known in advance, so the test sorts them itself
  // to get the expected order.
  std::sort(same_instant.begin(), same_instant.end());

  std::vector<std::string> want = same_instant;
  want.insert(want.end(), by_time.begin(), by_time.end());
  std::vector<std::string> got;
  for (const Info& info : reg.List()) got.push_back(info.ID);
  EXPECT_EQ(got, want);
}

TEST(RegistryTest, DisconnectUnknownIdTouchesNothing) {
  Registry reg("sftp");
  int closes = 0;
  auto s = reg.Add("a", [&] { ++closes; });
  // An empty id, a well-formed one that was not handed out, and the real id with one digit too
  // many or too few: a match on a prefix would show here.
  for (std::string id :
       {std::string(""), std::string("000000000000"), s->ID() + "0", s->ID().substr(0, 11)}) {
    EXPECT_FALSE(reg.Disconnect(id)) << id;
  }
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(reg.Len(), 1u);
}

TEST(RegistryTest, DisconnectedSessionStaysListedUntilItsConnectionEnds) {
  Registry reg("sftp");
  int closes = 0;
  auto s = reg.Add("a", [&] { ++closes; });
  auto other = reg.Add("b", nullptr);
  EXPECT_TRUE(reg.Disconnect(s->ID()));
  EXPECT_EQ(closes, 1);
  // Told to close, but its connection has not finished yet.
  EXPECT_EQ(reg.Len(), 2u);
  // The connection's handling ends.
  reg.Remove(*s);
  auto list = reg.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, other->ID());
  // After Remove the id is unknown, so the close operation does not run a second time.
  EXPECT_FALSE(reg.Disconnect(s->ID()));
  EXPECT_EQ(closes, 1);
  reg.Remove(*s);  // a second Remove is harmless
  EXPECT_EQ(reg.Len(), 1u);
}

// A connection served by its own thread, which ends when told to close and then unregisters,
// as the servers do.
class FakeConnection {
 public:
  explicit FakeConnection(Registry& reg) {
    // The session is stored before the thread starts, because the thread reads session_ when it
    // wakes. The lambda holds this, so the object must stay where it is.
    session_ = reg.Add("127.0.0.1:1", [this] {
      closed_.store(true);
      closed_.notify_all();
    });
    thread_ = std::jthread([this, &reg] {
      // Returns at once if the flag is already true, so a close that comes before the wait is not
      // lost.
      closed_.wait(false);
      reg.Remove(*session_);
    });
  }
  // Wakes the thread even when nobody disconnected the session; otherwise the join in the
  // destructor of thread_ would wait for ever.
  ~FakeConnection() {
    closed_.store(true);
    closed_.notify_all();
  }
  const std::shared_ptr<Session>& session() const { return session_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> closed_{false};
  std::shared_ptr<Session> session_;
  // Declared last and so destroyed first: the thread is joined while closed_ and session_ still
  // exist.
  std::jthread thread_;
};

TEST(RegistryTest, DisconnectEndsTheConnectionWhichUnregisters) {
  Registry reg("ftp");
  FakeConnection conn(reg);
  auto keep = reg.Add("b", nullptr);
  EXPECT_TRUE(reg.Disconnect(conn.session()->ID()));
  // The removal happens on the connection's thread, so the length may be checked only after the
  // join.
  conn.Join();
  ASSERT_EQ(reg.Len(), 1u);
  EXPECT_EQ(reg.List()[0].ID, keep->ID());
}

TEST(RegistryTest, CloseAllRunsCloseOperationsOutsideTheLock) {
  Registry reg("ftp");
  // Each close unregisters its session at once, from inside CloseAll: this would deadlock if
  // the registry's lock were held around the close operations.
  std::vector<int> closes(5, 0);
  for (int i = 0; i < 5; ++i) {
    // The close operation needs the session that Add has yet to return, so it looks it up through
    // this holder, filled in afterwards. The pointer is weak because a strong one would make the
    // session keep itself alive.
    auto holder = std::make_shared<std::weak_ptr<Session>>();
    auto s = reg.Add("c", [&reg, &closes, holder, i] {
      ++closes[i];
      if (auto self = holder->lock()) reg.Remove(*self);
      reg.Len();
    });
    *holder = s;
  }
  // The registry holds the only reference to each session, so CloseAll must keep a session
  // alive while its close operation unregisters it.
  reg.CloseAll();
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_EQ(closes, std::vector<int>(5, 1));
}

TEST(RegistryTest, ConcurrentAddRemoveAndList) {
  Registry reg("sftp");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          auto s = reg.Add("x", nullptr);
          s->Uploaded(1);
          // Removes the even rounds, 250 of 500, so four threads leave 1000 sessions.
          if (i % 2 == 0) reg.Remove(*s);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto list = reg.List();
        // Checks the same order as ListSortsByTimeThenIdBytes, here on snapshots taken while
        // sessions come and go.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Info& a, const Info& b) {
          return a.Since < b.Since || (a.Since == b.Since && a.ID < b.ID);
        }));
      }
    });
  }
  EXPECT_EQ(reg.Len(), 4u * 250u);
  std::set<std::string> ids;
  for (const Info& info : reg.List()) ids.insert(info.ID);
  EXPECT_EQ(ids.size(), 4u * 250u);
}

}  // namespace
}  // namespace tarnwick::session
