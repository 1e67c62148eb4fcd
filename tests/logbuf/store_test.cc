// The saved activity log: segment files, rotation, pruning, loading back and reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "logbuf/internal.h"
#include "logbuf/logbuf.h"
#include "logbuf/test_util.h"
#include "support/fifo.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace tarnwick::logbuf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnwick::testutil::TempDir;

// A clock the test moves by hand; the store reads it through StoreOptions.
struct FakeClock {
  std::shared_ptr<Time> now = std::make_shared<Time>(tarnwick::Now());
  void Advance(Duration d) { *now = now->Add(d); }
};

StoreOptions Options(const FakeClock& clock, std::vector<std::string>* reports = nullptr) {
  StoreOptions o;
  o.now = [t = clock.now] { return *t; };
  o.report = [reports](std::string_view line) {
    if (reports != nullptr) reports->emplace_back(line);
  };
  return o;
}

void WriteText(const std::string& path, std::string_view text) {
  ASSERT_FALSE(WriteFileAtomic(path, text, 0600)) << path;
}

std::string ReadText(const std::string& path) {
  auto data = ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data ? *data : std::string();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The IDs saved in one segment file, in order.
std::vector<uint64_t> SavedIDs(const std::string& path) {
  std::vector<uint64_t> ids;
  for (const std::string& line : SplitLines(ReadText(path))) {
    auto e = ParseEntry(line);
    EXPECT_TRUE(e.has_value()) << line;
    if (e) ids.push_back(e->ID);
  }
  return ids;
}

using testutil::EachIDs;
using testutil::IDs;
using testutil::Range;

// One saved line as an earlier run would have written it.
std::string Line(uint64_t id, std::string_view event) {
  return ToJSON(Entry{id, Time::FromUnix(1714557600), "INFO", std::string(event), {}}) + "\n";
}

void SetModTime(const std::string& path, Time t) {
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SavedLogTest : public ::testing::Test {
 protected:
  // The IDs saved in segment `seq` of the folder.
  std::vector<uint64_t> Saved(uint64_t seq) const {
    return SavedIDs(JoinPath(dir_, SegmentName(seq)));
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.Path("logs");
  FakeClock clock_;
};

TEST_F(SavedLogTest, AttachCreatesOwnerOnlyFolderAndWritesHeldThenNewEntries) {
  const std::string nested = tmp_.Path("data/logs");  // the parent is missing too
  auto buf = NewBuffer(10);
  Logger log(buf->Handler(nullptr));
  log.Info("before_1");
  log.Info("before_2");

  ASSERT_FALSE(buf->Keep({.Dir = nested}));
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(Names(nested), std::vector<std::string>{"events-00000001.jsonl"});
  const std::string seg = JoinPath(nested, "events-00000001.jsonl");
  EXPECT_EQ(ModeOf(seg), 0600u);

  log.Info("upload", {{"path", "/a <b> & c.txt"}, {"bytes", uint64_t{42}}});
  const std::vector<Entry> held = buf->After(0, 10);
  ASSERT_EQ(IDs(held), Range(1, 3));
  std::string want;
  for (const Entry& e : held) want += ToJSON(e) + "\n";
  EXPECT_EQ(ReadText(seg), want);
}

TEST_F(SavedLogTest, SurvivesRestartWithContinuingIDsInANewSegment) {
  std::vector<std::string> before;
  {
    auto buf = NewBuffer(4);
    Logger log(buf->Handler(nullptr));
    ASSERT_FALSE(buf->Keep({.Dir = dir_}));
    for (int i = 1; i <= 6; ++i) log.Info("e" + std::to_string(i), {{"n", i}, {"user", "bob"}});
    for (const Entry& e : buf->After(0, 10)) before.push_back(ToJSON(e));
    ASSERT_FALSE(buf->Close());
    ASSERT_FALSE(buf->Close());  // nothing attached any more
    log.Info("memory_only");
    EXPECT_EQ(Saved(1), Range(1, 6));
  }

  auto buf = NewBuffer(4);
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  // The newest `capacity` saved entries are back, exactly as they were written.
  std::vector<std::string> after;
  for (const Entry& e : buf->After(0, 10)) after.push_back(ToJSON(e));
  EXPECT_EQ(after, before);
  EXPECT_EQ(IDs(buf->After(0, 10)), Range(3, 6));

  Logger(buf->Handler(nullptr)).Info("after_restart");
  EXPECT_EQ(IDs(buf->After(5, 10)), (std::vector<uint64_t>{6, 7}));
  // The old segment is never appended to; the loaded entries are not written again.
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"events-00000001.jsonl", "events-00000002.jsonl"}));
  EXPECT_EQ(Saved(1), Range(1, 6));
  EXPECT_EQ(Saved(2), std::vector<uint64_t>{7});
  EXPECT_EQ(EachIDs(*buf), Range(1, 7));
}

TEST_F(SavedLogTest, LoadsNewestSegmentsAndRenumbersSoIDsIncrease) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  // Segment 3 was copied in from elsewhere and restarts its numbering.
  const std::map<std::string, std::string> files = {
      {"events-00000001.jsonl", Line(10, "a") + Line(11, "b")},
      {"events-00000003.jsonl", Line(1, "c") + Line(2, "d")},
      {"notes.txt", Line(50, "not_a_segment")},
  };
  for (const auto& [name, text] : files) WriteText(JoinPath(dir_, name), text);

  auto buf = NewBuffer(3);
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  const std::vector<Entry> got = buf->After(0, 10);
  ASSERT_EQ(IDs(got), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ(got[0].Event, "b");
  EXPECT_EQ(got[1].Event, "c");
  EXPECT_EQ(got[2].Event, "d");

  // "a" stayed on disk: a reader from the start is told that it missed something.
  EXPECT_TRUE(buf->Oldest(0, 10).Missed);
  EXPECT_FALSE(buf->Oldest(10, 10).Missed);

  Logger(buf->Handler(nullptr)).Info("next");
  EXPECT_EQ(buf->After(13, 1).at(0).ID, 14u);
  EXPECT_EQ(Saved(4), std::vector<uint64_t>{14});
  for (const auto& [name, text] : files) EXPECT_EQ(ReadText(JoinPath(dir_, name)), text) << name;
  // Each reads the files: the IDs as saved.
  EXPECT_EQ(EachIDs(*buf), (std::vector<uint64_t>{10, 11, 1, 2, 14}));

  // A buffer that has recorded something loads nothing back.
  auto busy = NewBuffer(3);
  Logger(busy->Handler(nullptr)).Info("own");
  ASSERT_FALSE(busy->Keep({.Dir = dir_}));
  EXPECT_EQ(IDs(busy->After(0, 10)), std::vector<uint64_t>{1});
  EXPECT_EQ(Saved(5), std::vector<uint64_t>{1});
}

TEST_F(SavedLogTest, RotatesWhenTheSegmentReachesItsSize) {
  StoreOptions opts = Options(clock_);
  opts.segment_bytes = 300;
  auto buf = NewBuffer(100, opts);
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  for (int i = 0; i < 12; ++i) {
    log.Info("pad", {{"p", std::string(static_cast<size_t>(i * 23), 'x')}});
  }

  std::vector<std::string> all;
  const std::vector<std::string> names = Names(dir_);
  ASSERT_GT(names.size(), 3u);
  for (size_t s = 0; s < names.size(); ++s) {
    EXPECT_EQ(names[s], SegmentName(s + 1));
    const std::vector<std::string> lines = SplitLines(ReadText(JoinPath(dir_, names[s])));
    ASSERT_FALSE(lines.empty()) << names[s];
    size_t size = 0;
    for (const std::string& l : lines) size += l.size() + 1;
    // A segment ends with the line that takes it to the limit, never before, never after.
    EXPECT_LT(size - (lines.back().size() + 1), 300u) << names[s];
    if (s + 1 < names.size()) {
      EXPECT_GE(size, 300u) << names[s];
    }
    all.insert(all.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> want;
  for (const Entry& e : buf->After(0, 100)) want.push_back(ToJSON(e));
  EXPECT_EQ(all, want);
}

TEST_F(SavedLogTest, RotatesWhenTheSegmentIsADayOld) {
  auto buf = NewBuffer(10, Options(clock_));
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  clock_.Advance(24h - 1ns);
  log.Info("e1");
  clock_.Advance(1ns);
  log.Info("e2");
  log.Info("e3");
  EXPECT_EQ(Saved(1), std::vector<uint64_t>{1});
  EXPECT_EQ(Saved(2), (std::vector<uint64_t>{2, 3}));
}

TEST_F(SavedLogTest, PrunesByAgeButNeverTheCurrentSegment) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  const Time now = *clock_.now;
  WriteText(JoinPath(dir_, "events-00000001.jsonl"), Line(1, "old"));
  WriteText(JoinPath(dir_, "events-00000002.jsonl"), "");  // empty: removed whatever its age
  WriteText(JoinPath(dir_, "events-00000003.jsonl"), Line(2, "recent"));
  SetModTime(JoinPath(dir_, "events-00000001.jsonl"), now.Add(-31 * 24h));
  SetModTime(JoinPath(dir_, "events-00000003.jsonl"), now.Add(-2 * 24h));

  auto buf = NewBuffer(10, Options(clock_));
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxAge = 30 * 24h}));
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"events-00000003.jsonl", "events-00000004.jsonl"}));
  log.Info("e1");

  // The same folder with a shorter age: pruned at once, the same segment goes on.
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxAge = 24h}));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"events-00000004.jsonl"});
  log.Info("e2");
  EXPECT_EQ(Saved(4), (std::vector<uint64_t>{3, 4}));

  // However old the current segment gets, it stays.
  clock_.Advance(40 * 24h);
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxAge = 24h}));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"events-00000004.jsonl"});
}

TEST_F(SavedLogTest, PruningHappensHourlyWhileWriting) {
  auto buf = NewBuffer(10, Options(clock_));
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  const std::string stray = JoinPath(dir_, "events-00000000.jsonl");
  WriteText(stray, "");  // an empty old segment appears after the attach

  clock_.Advance(1h - 1ns);
  log.Info("e1");
  EXPECT_TRUE(fs::exists(stray));
  clock_.Advance(1ns);
  log.Info("e2");
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(Saved(1), (std::vector<uint64_t>{1, 2}));
}

TEST_F(SavedLogTest, PrunesOldestSegmentsByTotalSizeButNeverTheCurrentOne) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  for (uint64_t s = 1; s <= 5; ++s) {
    WriteText(JoinPath(dir_, SegmentName(s)), std::string(99, 'x') + "\n");
  }

  auto buf = NewBuffer(10);
  Logger log(buf->Handler(nullptr));
  log.Info("held");  // not fresh: nothing is loaded, and this goes into the new segment
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxBytes = 300}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{SegmentName(3), SegmentName(4), SegmentName(5),
                                                   SegmentName(6)}));

  // A limit the current segment alone exceeds: all the others go, the current one stays.
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxBytes = 1}));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{SegmentName(6)});
  EXPECT_EQ(Saved(6), std::vector<uint64_t>{1});
}

TEST_F(SavedLogTest, ForeignFilesAreNeitherReadNorRemoved) {
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  // Were they segments, the entries would be loaded, and all of them would be pruned: they are
  // old or empty, and any of them exceeds the size limit.
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"notes.txt", Line(70, "foreign")},
      {"events-.jsonl", ""},
      {"events-x1.jsonl", Line(71, "foreign")},
      {"events-+2.jsonl", ""},
      {"events-00000009.jsonl.bak", Line(72, "foreign")},
      {"Events-00000010.jsonl", ""},
      {"other-00000011.jsonl", Line(73, "foreign")},
  };
  for (const auto& [name, text] : foreign) {
    WriteText(JoinPath(dir_, name), text);
    SetModTime(JoinPath(dir_, name), clock_.now->Add(-400 * 24h));
  }
  ASSERT_FALSE(MkdirAll(JoinPath(dir_, "events-00000050.jsonl"), 0700));

  auto buf = NewBuffer(10, Options(clock_));
  ASSERT_FALSE(buf->Keep({.Dir = dir_, .MaxAge = 24h, .MaxBytes = 1}));
  EXPECT_TRUE(buf->After(0, 10).empty());
  std::vector<std::string> want = {"events-00000001.jsonl"};
  for (const auto& [name, text] : foreign) {
    want.push_back(name);
    EXPECT_EQ(ReadText(JoinPath(dir_, name)), text) << name;
  }
  want.push_back("events-00000050.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir_), want);
}

TEST(SegmentsTest, NamesThatCountAsSegments) {
  TempDir tmp;
  const std::string dir = tmp.Path("logs");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  // Name, and whether it is a segment: a decimal number must start the middle part.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"events-00000012.jsonl", true},
      {"events-7.jsonl", true},
      {"events-3x.jsonl", true},
      {"events-123456789.jsonl", true},
      {"events-.jsonl", false},
      {"events-x3.jsonl", false},
      {"events--3.jsonl", false},
      {"events-3.json", false},
      {"events-3.jsonl.gz", false},
      {"event-3.jsonl", false},
      {"events-99999999999999999999.jsonl", false},  // no 64-bit number
  };
  std::vector<std::string> want;
  for (const auto& [name, is_segment] : cases) {
    WriteText(JoinPath(dir, name), "");
    if (is_segment) want.push_back(JoinPath(dir, name));
  }
  std::sort(want.begin(), want.end());
  auto list = ListSegments(dir);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->paths, want);
  EXPECT_EQ(list->highest, 123456789u);

  EXPECT_TRUE(ListSegments(tmp.Path("missing")).error().Is(ErrorKind::kNotFound));
}

// Reads a segment into the events of its entries.
std::vector<std::string> ReadEvents(const std::string& path) {
  std::vector<std::string> events;
  Error err = ReadSegment(path, [&](const Entry& entry) {
    events.push_back(entry.Event);
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return events;
}

// `line` ended by CR LF instead of LF.
std::string WithCR(std::string line) { return line.insert(line.size() - 1, "\r"); }

// A valid line of exactly `size` bytes, line feed included.
std::string LineOfSize(std::string_view event, size_t size) {
  const std::string head = R"({"id":1,"event":")" + std::string(event) + R"(","attrs":{"p":")";
  const std::string tail = "\"}}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ReadSegmentTest, SkipsBadLinesAndKeepsTheRest) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"crlf", WithCR(Line(1, "a")) + WithCR(Line(2, "b")), {"a", "b"}},
      {"last line without line feed", Line(1, "a") + R"({"id":2,"event":"b"})", {"a", "b"}},
      {"bad lines",
       "not json\n" + Line(1, "a") + "\n" + R"({"id":2})" + "\n" + R"({"id":3,"event":""})" + "\n" +
           R"({"id":4,"time":"yesterday","event":"x"})" + "\n" + "[1,2]\n" +
           R"({"id":-5,"event":"x"})" + "\n" + R"({"id":6,"event":"half)" + "\n" + Line(7, "b"),
       {"a", "b"}},
      {"line of exactly the limit",
       Line(1, "a") + LineOfSize("big", kMaxLine) + Line(3, "b"),
       {"a", "big", "b"}},
      {"line one byte over the limit",
       Line(1, "a") + LineOfSize("huge", kMaxLine + 1) + Line(3, "b"),
       {"a", "b"}},
      {"last line too long without line feed",
       Line(1, "a") + LineOfSize("huge", kMaxLine + 1).substr(0, kMaxLine),
       {"a"}},
      {"last line at the limit without line feed",
       Line(1, "a") + LineOfSize("big", kMaxLine).substr(0, kMaxLine - 1),
       {"a", "big"}},
      {"IDs that cannot be continued",
       Line(1, "a") + Line(UINT64_MAX, "x") + Line(kMaxSavedID + 1, "y") + Line(kMaxSavedID, "b"),
       {"a", "b"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Path("seg");
    WriteText(path, c.text);
    EXPECT_EQ(ReadEvents(path), c.events) << c.name;
  }
}

TEST(ReadSegmentTest, KeepsNumbersAsTheirExactText) {
  TempDir tmp;
  const std::string line =
      R"({"id":5,"time":"2024-05-01T10:00:00.5+02:00","level":"INFO","event":"upload",)"
      R"("attrs":{"big":123456789012345678901234567890,"bytes":18446744073709551615,)"
      R"("ratio":1.50,"small":-3,"user":"bob"}})";
  WriteText(tmp.Path("seg"), line + "\n");
  std::vector<Entry> got;
  ASSERT_FALSE(ReadSegment(tmp.Path("seg"), [&](const Entry& e) {
    got.push_back(e);
    return Error();
  }));
  ASSERT_EQ(got.size(), 1u);
  const Value* big = got[0].Attrs.Find("big");
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->kind(), Value::Kind::kNumber);
  EXPECT_EQ(big->number().text, "123456789012345678901234567890");
  EXPECT_EQ(got[0].Attrs.Find("ratio")->number().text, "1.50");
  EXPECT_EQ(ToJSON(got[0]), line);
}

TEST(ReadSegmentTest, StopsAtTheVisitorsErrorAndReportsAMissingFile) {
  TempDir tmp;
  WriteText(tmp.Path("seg"), Line(1, "a") + Line(2, "b"));
  int calls = 0;
  Error err = ReadSegment(tmp.Path("seg"), [&](const Entry&) {
    ++calls;
    return Error(ErrorKind::kInvalidArgument, "enough");
  });
  EXPECT_EQ(err.message(), "enough");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(
      ReadSegment(tmp.Path("gone"), [](const Entry&) { return Error(); }).Is(ErrorKind::kNotFound));
}

TEST(ReadSegmentTest, EachSavedSkipsOnlySegmentsThatVanished) {
  TempDir tmp;
  WriteText(tmp.Path("events-1.jsonl"), Line(1, "a"));
  WriteText(tmp.Path("events-3.jsonl"), Line(3, "c"));
  ASSERT_FALSE(MkdirAll(tmp.Path("events-4.jsonl"), 0700));
  std::vector<uint64_t> ids;
  const Visitor collect = [&](const Entry& e) {
    ids.push_back(e.ID);
    return Error();
  };
  // Pruned between listing and reading: skipped.
  EXPECT_FALSE(EachSaved(
      {tmp.Path("events-1.jsonl"), tmp.Path("events-2.jsonl"), tmp.Path("events-3.jsonl")},
      collect));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
  // Any other failure ends the visit.
  ids.clear();
  Error err = EachSaved(
      {tmp.Path("events-1.jsonl"), tmp.Path("events-4.jsonl"), tmp.Path("events-3.jsonl")},
      collect);
  EXPECT_TRUE(err);
  EXPECT_EQ(ids, std::vector<uint64_t>{1});
}

TEST_F(SavedLogTest, EachVisitsEverySavedSegmentOldestFirst) {
  StoreOptions opts = Options(clock_);
  opts.segment_bytes = 1;  // one entry per segment
  auto buf = NewBuffer(3, opts);
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  for (int i = 0; i < 8; ++i) log.Info("e");
  EXPECT_EQ(Names(dir_).size(), 8u);
  EXPECT_EQ(IDs(buf->After(0, 10)), Range(6, 8));
  EXPECT_EQ(EachIDs(*buf), Range(1, 8));  // also what memory no longer holds

  // The visitor's error ends the visit unchanged, whatever its kind.
  std::vector<uint64_t> seen;
  Error err = buf->Each([&](const Entry& e) {
    seen.push_back(e.ID);
    return e.ID == 3 ? Error(ErrorKind::kNotFound, "stop here") : Error();
  });
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(seen, Range(1, 3));

  // With no segment left in the folder, the held entries.
  for (const std::string& name : Names(dir_)) fs::remove(JoinPath(dir_, name));
  EXPECT_EQ(EachIDs(*buf), Range(4, 8));
}

TEST_F(SavedLogTest, ConcurrentRecordsAreSavedInIDOrderWhileEachReads) {
  StoreOptions opts = Options(clock_);
  opts.segment_bytes = 4096;
  auto buf = NewBuffer(50, opts);
  ASSERT_FALSE(buf->Keep({.Dir = tmp_.Path("logs")}));
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<bool> done = false;
  std::atomic<int> bad_visits = 0;
  std::thread reader([&] {
    // Lines may be half-written while read; whatever is visited comes in ID order.
    for (int round = 0; round < 1000 && !done; ++round) {
      uint64_t last = 0;
      Error err = buf->Each([&](const Entry& e) {
        if (e.ID <= last) ++bad_visits;
        last = e.ID;
        return Error();
      });
      if (err) ++bad_visits;
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        Logger log(buf->Handler(nullptr));
        for (int i = 0; i < kEach; ++i) log.Info("upload", {{"thread", t}, {"i", i}});
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad_visits, 0);
  EXPECT_EQ(EachIDs(*buf), Range(1, kThreads * kEach));
}

TEST_F(SavedLogTest, WriteFailureKeepsTheEntryAndIsReportedOncePerMinute) {
  std::vector<std::string> reports;
  auto buf = NewBuffer(200, Options(clock_, &reports));
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  log.Info("saved");

  // The folder disappears; the day-old segment must be followed by one that cannot be opened.
  fs::remove_all(dir_);
  clock_.Advance(24h);
  for (int i = 0; i < 125; ++i) {
    log.Info("lost");
    clock_.Advance(1s);
  }
  ASSERT_EQ(reports.size(), 3u);  // at 0 s, 60 s and 120 s
  EXPECT_EQ(reports[0], "tarnwick: the activity log could not be written: open " +
                            JoinPath(dir_, "events-00000002.jsonl") +
                            ": No such file or directory\n");
  EXPECT_EQ(IDs(buf->After(0, 200)), Range(1, 126));

  // Every later entry tries again: once the folder is back, writing resumes in a new segment.
  ASSERT_FALSE(MkdirAll(dir_, 0700));
  log.Info("saved_again");
  EXPECT_EQ(Saved(2), std::vector<uint64_t>{127});
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(SavedLogTest, AWriteCutShortLeavesNoFragmentBeforeTheNextLine) {
  std::vector<std::string> reports;
  auto buf = NewBuffer(10, Options(clock_, &reports));
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  log.Info("before");
  const std::string seg = JoinPath(dir_, SegmentName(1));
  const std::string before = ReadText(seg);
  {
    // Room for 20 more bytes: the next line is written in part, then the write fails.
    ::tarnwick::testutil::FileSizeLimit full(before.size() + 20);
    log.Info("cut_short", {{"path", std::string(100, 'p')}});
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "tarnwick: the activity log could not be written: write " + seg + ": File too large\n");
  EXPECT_EQ(ReadText(seg), before);
  log.Info("after");
  EXPECT_EQ(Saved(1), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(EachIDs(*buf), (std::vector<uint64_t>{1, 3}));
}

// What loading back does with odd things in the folder: segment 2 of three is each of them in
// turn. Pipes, devices and links are skipped with one warning each, without being opened for
// reading or followed (a pipe would block start-up for good, /dev/zero would be read for ever),
// and left where they are; a line whose ID cannot be continued is a damaged line.
TEST(LoadSavedTest, OddSegmentsAndIDsAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& tmp)> make;
    std::vector<std::string> events;  // loaded back
    uint64_t next_id;                 // of the first entry recorded after loading
    bool warned;
  };
  auto text = [](std::string t) {
    return [t](const std::string& path, const std::string&) { WriteText(path, t); };
  };
  auto link_to = [](std::string target) {
    return [target](const std::string& path, const std::string& tmp) {
      ASSERT_EQ(::symlink(target.empty() ? JoinPath(tmp, "outside.jsonl").c_str() : target.c_str(),
                          path.c_str()),
                0)
          << path;
    };
  };
  const std::vector<Case> cases = {
      {"a regular segment", text(Line(2, "b")), {"a", "b", "c"}, 4, false},
      {"an ID from which numbering reaches the highest",
       text(Line(kMaxSavedID - 2, "b")),
       {"a", "b", "c"},
       kMaxSavedID,
       false},
      {"ID 2^64-1", text(Line(UINT64_MAX, "x") + Line(2, "b")), {"a", "b", "c"}, 4, false},
      {"ID above the highest", text(Line(kMaxSavedID + 1, "x")), {"a", "c"}, 4, false},
      {"a link to a segment elsewhere", link_to(""), {"a", "c"}, 4, true},
      {"a dangling link", link_to("/nonexistent/events.jsonl"), {"a", "c"}, 4, true},
      {"a named pipe",
       [](const std::string& path, const std::string&) { ::tarnwick::testutil::MakeFifo(path); },
       {"a", "c"},
       4,
       true},
      {"a link to /dev/zero", link_to("/dev/zero"), {"a", "c"}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path("logs");
    ASSERT_FALSE(MkdirAll(dir, 0700));
    WriteText(tmp.Path("outside.jsonl"), Line(2, "outside"));
    WriteText(JoinPath(dir, SegmentName(1)), Line(1, "a"));
    const std::string odd = JoinPath(dir, SegmentName(2));
    ASSERT_NO_FATAL_FAILURE(c.make(odd, tmp.path()));
    WriteText(JoinPath(dir, SegmentName(3)), Line(3, "c"));
    // A store that waits on the pipe then fails this test instead of hanging it.
    std::optional<::tarnwick::testutil::FifoKicker> kicker;
    if (struct stat st{}; ::lstat(odd.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      kicker.emplace(odd);
    }

    std::vector<std::string> reports;
    FakeClock clock;
    auto buf = NewBuffer(10, Options(clock, &reports));
    // Attaching prunes, and an empty old segment would be removed: the odd one must not be.
    ASSERT_FALSE(buf->Keep({.Dir = dir, .MaxAge = 1h}));
    std::vector<std::string> events;
    for (const Entry& e : buf->After(0, 10)) events.push_back(e.Event);
    EXPECT_EQ(events, c.events);
    Logger(buf->Handler(nullptr)).Info("next");
    EXPECT_EQ(buf->After(0, 10).back().ID, c.next_id);
    EXPECT_EQ(SavedIDs(JoinPath(dir, SegmentName(4))), std::vector<uint64_t>{c.next_id});
    if (c.warned) {
      EXPECT_EQ(reports, std::vector<std::string>{"tarnwick: the activity log skips " + odd +
                                                  ": not a regular file\n"});
      struct stat st {};
      EXPECT_EQ(::lstat(odd.c_str(), &st), 0) << "the odd file was removed";
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{});
    }
    // Each (the export) reads the folder the same way.
    EXPECT_EQ(EachIDs(*buf).size(), c.events.size() + 1);
  }
}

TEST_F(SavedLogTest, FailedAttachDetachesAndALaterOneWritesWhatWasMissed) {
  WriteText(tmp_.Path("file"), "x");
  auto buf = NewBuffer(10);
  Logger log(buf->Handler(nullptr));
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  log.Info("e1");

  Error err = buf->Keep({.Dir = tmp_.Path("file/logs")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(tmp_.Path("file")), std::string::npos) << err.message();
  log.Info("e2");
  ASSERT_FALSE(buf->Keep({}));  // switched off
  log.Info("e3");
  EXPECT_EQ(EachIDs(*buf), Range(1, 3));  // nothing attached: memory
  EXPECT_EQ(Saved(1), std::vector<uint64_t>{1});

  // On again: a new segment with the entries recorded in between.
  ASSERT_FALSE(buf->Keep({.Dir = dir_}));
  EXPECT_EQ(Saved(2), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(EachIDs(*buf), Range(1, 3));
}

}  // namespace
}  // namespace tarnwick::logbuf
