/*
 * Checks the log buffer from both ends: records go in through a Logger over the buffer's handler
 * and come out as numbered entries through After, Oldest, Recent, Each and the listener. Ids start
 * at 1 and keep rising across trims and capacity changes. Expected values rest on two different
 * sets: the held entries, which can outgrow the capacity until a bulk trim, and the window, which
 * is the newest of them up to the capacity. After, Oldest and Recent answer from the window, while
 * Each walks what is held. Where printed output matters, the next handler writes to a temporary
 * file that the test reads back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "logbuf/logbuf.h"
#include "logbuf/test_util.h"

namespace tarnwick::logbuf {
namespace {

// A temporary file standing in for standard output.
class Console {
 public:
  // The C library deletes the temporary file once the destructor closes it, so a descriptor taken
  // from fd() must not be used after the Console is gone.
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::vector<std::string> Lines() const {
    std::string all;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    // pread takes its own offset and leaves the descriptor's position alone, so reading back does
    // not move the place where the handler writes its next line.
    while ((n = pread(fd(), buf, sizeof buf, off)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last newline is not returned, so a line counts only once its newline has been
    // written.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

using testutil::EachIDs;
using testutil::IDs;
using testutil::Range;

// Records `n` INFO entries named "e1", "e2", ... through a handler that prints nothing.
void Fill(Buffer& buf, int n) {
  // Names restart at "e1" on each call while the buffer's ids run on, so name and id agree only
  // for the first Fill of a buffer.
  Logger log(buf.Handler(nullptr));
  for (int i = 1; i <= n; ++i) log.Info("e" + std::to_string(i));
}

TEST(HandlerTest, RecordsEntriesAndPrintsThemUnchanged) {
  Console console;
  auto buf = NewBuffer(10);
  Logger log(buf->Handler(NewJsonLineHandler(console.fd(), Level::kInfo)));

  log.Info("connect");
  log.Warn("login_failed", {{"user", "bob"}, {"remote", "192.0.2.7:50022"}});
  log.Debug("noise", {{"n", 1}});  // below the console's minimum: neither printed nor numbered
  log.Error("server_failed");

  const std::vector<Entry> got = buf->After(0, 10);
  ASSERT_EQ(IDs(got), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(got[0].Event, "connect");
  EXPECT_EQ(got[0].Level, "INFO");
  EXPECT_TRUE(got[0].Attrs.empty());
  // An entry without attributes leaves the "attrs" field out instead of writing an empty object.
  EXPECT_EQ(ToJSON(got[0]).find("attrs"), std::string::npos);
  EXPECT_EQ(got[1].Level, "WARN");
  EXPECT_EQ(*got[1].Attrs.Find("user"), Value("bob"));
  EXPECT_EQ(got[2].Event, "server_failed");
  EXPECT_EQ(got[2].Level, "ERROR");

  const std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The match starts at "level" because the time before it is the current time and cannot be
  // predicted.
  EXPECT_NE(lines[1].find(R"("level":"WARN","msg":"login_failed","user":"bob","remote":)"),
            std::string::npos)
      << lines[1];
}

TEST(HandlerTest, TakesTimeLevelAndMessageFromTheRecord) {
  auto buf = NewBuffer(10);
  auto h = buf->Handler(nullptr);
  const Attr attrs[] = {{"bytes", uint64_t{42}}};
  // 1714550400 is 08:00:00 UTC on 2024-05-01; the offset of 7200 seconds shows it as
  // 10:00:00+02:00, and the 5 nanoseconds must survive as the ninth decimal.
  const Record r{Time::FromUnix(1714550400, 5, 7200), Level::kWarn, "upload", attrs};
  ASSERT_FALSE(h->Handle(r));
  const std::vector<Entry> got = buf->After(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ToJSON(got[0]), R"({"id":1,"time":"2024-05-01T10:00:00.000000005+02:00",)"
                            R"("level":"WARN","event":"upload","attrs":{"bytes":42}})");
}

TEST(HandlerTest, RecordAttributeWinsAndGroupsDoNotQualifyKeys) {
  Console console;
  auto buf = NewBuffer(10);
  Logger root(buf->Handler(NewJsonLineHandler(console.fd())));
  // "proto" is set three times: "sftp" on the logger, "sftp2" inside the group and "ftp" on the
  // first record. The buffer keeps one value per key and the latest wins, so the first entry has
  // "ftp". "user" is stored without a "sess" prefix although it was added inside the group.
  Logger session = root.With({{"proto", "sftp"}, {"remote", "192.0.2.7:50022"}})
                       .WithGroup("sess")
                       .With({{"user", "alice"}, {"proto", "sftp2"}});

  session.Info("upload", {{"proto", "ftp"}, {"path", "/a.txt"}});
  session.Info("download");

  const std::vector<Entry> got = buf->After(0, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      ToJSON(got[0]).substr(ToJSON(got[0]).find("\"attrs\"")),
      R"("attrs":{"path":"/a.txt","proto":"ftp","remote":"192.0.2.7:50022","user":"alice"}})");
  // Without a "proto" of its own the second record falls back to "sftp2". The count of 3 (proto,
  // remote, user) also shows that "path" from the first record did not stick to the logger.
  EXPECT_EQ(*got[1].Attrs.Find("proto"), Value("sftp2"));
  EXPECT_EQ(got[1].Attrs.size(), 3u);

  // The console line still shows the group and every attribute as logged.
  const std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("proto":"sftp","remote":"192.0.2.7:50022","sess":{"user":"alice",)"
                          R"("proto":"sftp2","proto":"ftp","path":"/a.txt"}})"),
            std::string::npos)
      << lines[0];
}

// A next handler whose answers the test chooses.
class FakeNext final : public tarnwick::Handler {
 public:
  explicit FakeNext(Error result) : result_(std::move(result)) {}
  // The threshold lies between the two levels the test asks about, so one answer is false and the
  // other true.
  bool Enabled(Level level) const override { return level >= Level::kWarn; }
  Error Handle(const Record&) const override { return result_; }
  // Derived handlers carry the same result on, so a chain of WithGroup and WithAttrs still answers
  // as the test chose.
  std::shared_ptr<const tarnwick::Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<FakeNext>(result_);
  }
  std::shared_ptr<const tarnwick::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<FakeNext>(result_);
  }

 private:
  Error result_;
};

TEST(HandlerTest, EnabledAndResultComeFromNext) {
  auto buf = NewBuffer(10);
  auto h = buf->Handler(std::make_shared<FakeNext>(Error(ErrorKind::kIO, "disk full")));
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->WithGroup("g")->WithAttrs({})->Enabled(Level::kError));
  const Record r{Now(), Level::kError, "server_failed", {}};
  // Handle is called directly, not through a Logger, so that the returned Error can be inspected.
  Error err = h->Handle(r);
  EXPECT_TRUE(err.Is(ErrorKind::kIO));
  EXPECT_EQ(err.message(), "disk full");
  // A failure of the next handler does not undo the recording.
  EXPECT_EQ(IDs(buf->After(0, 10)), (std::vector<uint64_t>{1}));
}

TEST(BufferTest, LargeBufferAfterReturnsNewestOfTheWindow) {
  auto buf = NewBuffer(5000);
  Fill(*buf, 12000);
  // With more entries than asked for, After drops the oldest: the window is 7001-12000 and the
  // newest 1000 of it start at 11001.
  const std::vector<Entry> got = buf->After(0, 1000);
  EXPECT_EQ(IDs(got), Range(11001, 12000));
  EXPECT_EQ(got.front().Event, "e11001");

  EXPECT_TRUE(buf->After(12000, 10).empty());
  EXPECT_TRUE(buf->After(99999, 10).empty());
  EXPECT_TRUE(buf->After(0, 0).empty());
  // Only ten entries follow 11990, so the limit of 1000 does not come into play.
  EXPECT_EQ(IDs(buf->After(11990, 1000)), Range(11991, 12000));
  // An id older than the window: the newest n of the window.
  EXPECT_EQ(IDs(buf->After(3, 5)), Range(11996, 12000));
  EXPECT_EQ(buf->After(3, 100000).size(), 5000u);
}

// A reader paging oldest first learns whether it has fallen behind the window, whether the
// entries were dropped from the list or are still held before the window.
TEST(BufferTest, OldestPagesThroughTheWindowAndTellsWhatWasMissed) {
  auto buf = NewBuffer(5000);
  Fill(*buf, 3000);
  struct Case {
    uint64_t after;
    int n;
    std::vector<uint64_t> ids;
    bool more, missed;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // More tells whether the window has entries beyond this page. Missed tells whether an id
      // above `after` has already left the window, so that the reader has a gap. Asking for 0
      // entries still reports More, as the case {10, 0} shows.
      const Buffer::Page page = buf->Oldest(c.after, c.n);
      EXPECT_EQ(IDs(page.Entries), c.ids) << c.after << " " << c.n;
      EXPECT_EQ(page.More, c.more) << c.after << " " << c.n;
      EXPECT_EQ(page.Missed, c.missed) << c.after << " " << c.n;
    }
  };
  // Nothing has left yet: paging from 0 misses nothing.
  check({{0, 1000, Range(1, 1000), true, false},
         {2000, 1000, Range(2001, 3000), false, false},
         {2995, 1000, Range(2996, 3000), false, false},
         {3000, 1000, {}, false, false},
         {10, 0, {}, true, false}});
  Fill(*buf, 4000);  // 7000 recorded: 1-2000 are held before the window, none dropped yet
  // The window is now 2001-7000. A reader who stopped at 1999 has lost entry 2000, while one who
  // stopped at 2000 continues with 2001 and has lost nothing; both get the same page.
  check({{0, 3, Range(2001, 2003), true, true},
         {1999, 3, Range(2001, 2003), true, true},
         {2000, 3, Range(2001, 2003), true, false},
         {6998, 1000, Range(6999, 7000), false, false}});
  Fill(*buf, 3000);  // 10000 recorded: the list was trimmed, 1-5000 are gone
  check({{4999, 2, Range(5001, 5002), true, true},
         {5000, 2, Range(5001, 5002), true, false},
         {12000, 10, {}, false, false}});
  // Shrinking moves the window to 9991-10000 at once, so a reader at 9989 has now missed entry
  // 9990.
  buf->SetCapacity(10);
  check({{9989, 2, Range(9991, 9992), true, true}, {9990, 20, Range(9991, 10000), false, false}});
}

TEST(BufferTest, SmallBufferTrimsInBulk) {
  auto buf = NewBuffer(3);
  // A capacity of 3 lets five entries pile up; the sixth reaches twice the capacity and cuts the
  // list back to the newest three. Trimming in bulk spares moving entries on every record.
  Fill(*buf, 5);
  EXPECT_EQ(IDs(buf->After(0, 10)), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(EachIDs(*buf), Range(1, 5));  // all held entries, not only the window

  Fill(*buf, 1);
  EXPECT_EQ(EachIDs(*buf), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(IDs(buf->After(0, 10)), (std::vector<uint64_t>{4, 5, 6}));
}

TEST(BufferTest, SetCapacityBelowOneMeansOne) {
  for (int n : {0, -5}) {
    auto buf = NewBuffer(3);
    Fill(*buf, 5);
    // Unlike growing, this drops entries straight away: Each also sees just entry 5.
    buf->SetCapacity(n);
    EXPECT_EQ(IDs(buf->After(0, 10)), (std::vector<uint64_t>{5})) << n;
    EXPECT_EQ(EachIDs(*buf), (std::vector<uint64_t>{5})) << n;
    Fill(*buf, 1);
    EXPECT_EQ(IDs(buf->After(0, 10)), (std::vector<uint64_t>{6})) << n;
  }
  // The same lower limit of one holds for the capacity given at creation.
  auto zero = NewBuffer(0);
  Fill(*zero, 2);
  EXPECT_EQ(IDs(zero->After(0, 10)), (std::vector<uint64_t>{2}));
}

TEST(BufferTest, SetCapacityGrowsTheWindowOverHeldEntries) {
  auto buf = NewBuffer(3);
  Fill(*buf, 5);
  // Entries 1 and 2 had left the window of three but were still held, so the larger window shows
  // them again. After a trim they could not come back.
  buf->SetCapacity(10);
  EXPECT_EQ(IDs(buf->After(0, 10)), Range(1, 5));
}

TEST(BufferTest, RecentLooksOnlyAtTheWindowNewestFirst) {
  auto buf = NewBuffer(10);
  Fill(*buf, 15);  // 15 held, window 6..15
  auto all = [](const Entry&) { return true; };
  auto even = [](const Entry& e) { return e.ID % 2 == 0; };
  EXPECT_EQ(IDs(buf->Recent(30, all)), (std::vector<uint64_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
  // The limit counts matches, not entries looked at: 15, 13 and 11 are passed over without using
  // it up.
  EXPECT_EQ(IDs(buf->Recent(3, even)), (std::vector<uint64_t>{14, 12, 10}));
  EXPECT_EQ(IDs(buf->Recent(30, even)), (std::vector<uint64_t>{14, 12, 10, 8, 6}));
  EXPECT_TRUE(buf->Recent(0, all).empty());
  EXPECT_TRUE(buf->Recent(-1, all).empty());

  auto big = NewBuffer(5000);
  Fill(*big, 100);
  const std::vector<uint64_t> newest = Range(71, 100);
  EXPECT_EQ(IDs(big->Recent(30, all)), std::vector<uint64_t>(newest.rbegin(), newest.rend()));
}

TEST(BufferTest, EachStopsAtTheVisitorsErrorAndReturnsIt) {
  auto buf = NewBuffer(10);
  Fill(*buf, 4);
  Logger log(buf->Handler(nullptr));
  std::vector<uint64_t> seen;
  Error err = buf->Each([&](const Entry& e) {
    seen.push_back(e.ID);
    log.Info("visited");  // the mutex is not held while visiting
    if (e.ID == 2) return Error(ErrorKind::kIO, "export: broken pipe");
    return Error();
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(err.Is(ErrorKind::kIO));
  EXPECT_EQ(err.message(), "export: broken pipe");
  // Two visits took place before the error, and each logged one entry, giving ids 5 and 6. The
  // walk itself ended at 2.
  EXPECT_EQ(IDs(buf->After(4, 10)), (std::vector<uint64_t>{5, 6}));
}

TEST(BufferTest, ListenerSeesEveryEntryUntilReplacedOrRemoved) {
  auto buf = NewBuffer(10);
  std::vector<std::string> first, second;
  buf->Notify([&](const Entry& e) { first.push_back(std::to_string(e.ID) + e.Event); });
  Fill(*buf, 2);
  // There is one listener slot, so this call ends delivery to the first listener.
  buf->Notify([&](const Entry& e) { second.push_back(std::to_string(e.ID) + e.Event); });
  Fill(*buf, 1);
  buf->Notify(nullptr);
  Fill(*buf, 1);
  EXPECT_EQ(first, (std::vector<std::string>{"1e1", "2e2"}));
  // "3e1" is id 3 with the restarted name "e1"; entry 4 was recorded after the listener was
  // removed and reaches neither list.
  EXPECT_EQ(second, (std::vector<std::string>{"3e1"}));
}

TEST(BufferTest, ConcurrentRecordsGetIncreasingIDsInListenerOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  Console console;
  auto buf = NewBuffer(5000);
  std::vector<uint64_t> notified;  // touched only by the listener, under the buffer's mutex
  buf->Notify([&](const Entry& e) { notified.push_back(e.ID); });
  Logger log(buf->Handler(NewJsonLineHandler(console.fd())));
  {
    // The jthread destructors join at the end of this block, so the checks below read `notified`
    // and the console after all writers have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = log.With({{"thread", t}});
        for (int i = 0; i < kPerThread; ++i) mine.Info("upload", {{"i", i}});
      });
    }
  }
  constexpr uint64_t kTotal = uint64_t{kThreads} * kPerThread;
  // An exact match with 1-12000 proves that ids have no gaps or repeats and that the listener is
  // called in id order.
  EXPECT_EQ(notified, Range(1, kTotal));
  const std::vector<uint64_t> held = EachIDs(*buf);
  ASSERT_FALSE(held.empty());
  // Just the order is checked here, since how many entries are held depends on the last trim.
  for (size_t i = 1; i < held.size(); ++i) ASSERT_LT(held[i - 1], held[i]);
  EXPECT_EQ(held.back(), kTotal);
  // Each thread's own entries keep their order.
  std::vector<int> last(kThreads, -1);
  // Entries of different threads may interleave freely; only "i" within one thread has to rise.
  // Starting `last` at -1 lets the first value, 0, pass.
  for (const Entry& e : buf->After(0, 5000)) {
    const auto t = e.Attrs.Find("thread")->int64();
    const auto i = e.Attrs.Find("i")->int64();
    EXPECT_GT(i, last[t]);
    last[t] = static_cast<int>(i);
  }
  EXPECT_EQ(console.Lines().size(), kTotal);
}

}  // namespace
}  // namespace tarnwick::logbuf
