// Transfer counters and recent file events, and the JSON forms of the status records.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "core/internal.h"
#include "core/test_util.h"

namespace tarnwick::core {
namespace {

using testing::CoreTest;

// Only the event and attributes vary. Time and level are fixed, so an expected FileEvent can be
// written out in full and compared as a whole.
logbuf::Entry Make(std::string event, std::vector<Attr> attrs = {}) {
  logbuf::Entry e;
  e.Time = Time::FromUnix(1'800'000'000);
  e.Level = "INFO";
  e.Event = std::move(event);
  e.Attrs = logbuf::AttrMap(attrs);
  return e;
}

// Overload resolution on T picks the WriteJSON to run, so one helper serves Stats, Status and
// FileEvent.
template <class T>
std::string Json(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

// Byte counts arrive in several forms, and each must give an int64 or 0. Floats are cut toward
// zero (12.9 gives 12, -3.7 gives -3), while NaN and values beyond int64 give 0. A JsonNumber
// counts only when its text is an integer: "4096" is read, but "1.5" gives 0 and is not cut to 1.
TEST(NumberAttrTest, Kinds) {
  struct Case {
    const char* name;
    Value value;
    int64_t want;
  };
  const Case cases[] = {
      {"signed", Value(int64_t{-5}), -5},
      {"unsigned", Value(uint64_t{7}), 7},
      {"float truncated", Value(12.9), 12},
      {"negative float toward zero", Value(-3.7), -3},
      {"float out of range", Value(1e300), 0},
      {"nan", Value(std::nan("")), 0},
      {"text", Value("100"), 0},
      {"bool", Value(true), 0},
      {"saved integer", Value(JsonNumber{"4096"}), 4096},
      {"saved fraction", Value(JsonNumber{"1.5"}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberAttr(Make("upload", {{"bytes", c.value}}), "bytes"), c.want);
  }
  // An entry without the attribute gives 0 as well, so callers need no check of their own.
  EXPECT_EQ(NumberAttr(Make("upload"), "bytes"), 0);
}

// Uploads add up to 100 + 50 + 0 + 0 = 150 over four entries, and downloads to 7 + 12 = 19 over
// two. The 40 bytes of the failed upload are in no sum: a failure raises only the failure count.
// Login and delete change nothing, although they carry bytes.
TEST(CountersTest, CountsTransfersAndFailures) {
  Counters c;
  const logbuf::Entry entries[] = {
      Make("upload", {{"bytes", 100}}),
      Make("upload", {{"bytes", uint64_t{50}}}),
      Make("download", {{"bytes", 7}}),
      Make("upload_failed", {{"bytes", 40}}),
      Make("download_failed"),
      Make("upload"),                       // no bytes: counted, nothing added
      Make("upload", {{"bytes", "9999"}}),  // text: counted, nothing added
      Make("download", {{"bytes", 12.9}}),
      Make("login", {{"bytes", 1000}}),
      Make("delete", {{"bytes", 1000}}),
  };
  for (const auto& e : entries) c.Count(e);
  core::Stats want;
  want.Uploads = 4;
  want.BytesUp = 150;
  want.Downloads = 2;
  want.BytesDown = 19;
  want.Failures = 2;
  EXPECT_EQ(c.Get(), want);
  c.Reset();
  EXPECT_EQ(c.Get(), core::Stats());
}

// Zero counters are still written, while an unset "since" or an empty "error" drops its key. The
// comparisons are on exact text, so the order of the keys is checked too.
TEST(StatusJsonTest, KeysInOrderAndLeftOutWhenEmpty) {
  core::Stats s;
  s.Uploads = 2;
  s.BytesUp = 150;
  EXPECT_EQ(Json(s), R"({"uploads":2,"downloads":0,"bytes_up":150,"bytes_down":0,"failures":0})");
  // Half a second past the full second prints as ".5", without trailing zeros.
  s.Since = Time::FromUnix(1'700'000'000, 500'000'000);
  EXPECT_TRUE(Json(s).starts_with(R"({"since":"2023-11-14T22:13:20.5Z","uploads":2)")) << Json(s);

  Status st;
  st.Servers.push_back(ServerStatus{"sftp", "[::]:2222", true, false, 3});
  EXPECT_EQ(Json(st), R"({"version":"1.0.0","running":false,"servers":[{"protocol":"sftp",)"
                      R"("address":"[::]:2222","running":true,"disabled":false,"sessions":3}]})");
  st.Running = true;
  st.Since = Time::FromUnix(1'700'000'000);
  st.Error = "ftp server: <x>";
  st.Servers.clear();
  EXPECT_EQ(Json(st), R"({"version":"1.0.0","running":true,"since":"2023-11-14T22:13:20Z",)"
                      R"("error":"ftp server: \u003cx\u003e","servers":[]})");

  // Empty texts and a byte count of 0 lose their keys, so a mkdir without protocol or user shrinks
  // to time, event and path.
  FileEvent mkdir{Time::FromUnix(1'700'000'000), "mkdir", "", "", "/d", "", 0};
  EXPECT_EQ(Json(mkdir), R"({"time":"2023-11-14T22:13:20Z","event":"mkdir","path":"/d"})");
  FileEvent rename{Time::FromUnix(1'700'000'000), "rename", "sftp", "bob", "/a", "/b", 0};
  EXPECT_EQ(Json(rename), R"({"time":"2023-11-14T22:13:20Z","event":"rename","protocol":"sftp",)"
                          R"("user":"bob","path":"/a","target":"/b"})");
}

TEST(FileEventTest, FromEntry) {
  const FileEvent f = ToFileEvent(Make(
      "upload", {{"proto", "ftp"}, {"user", "alice"}, {"path", "/x"}, {"bytes", uint64_t{5}}}));
  EXPECT_EQ(f, (FileEvent{Time::FromUnix(1'800'000'000), "upload", "ftp", "alice", "/x", "", 5}));
  // Attributes that are not text are left out.
  const FileEvent odd =
      ToFileEvent(Make("rename", {{"path", 3}, {"target", "/t"}, {"user", true}}));
  // The number in "path" and the bool in "user" become empty texts and are not converted; the
  // valid target beside them is still taken.
  EXPECT_EQ(odd, (FileEvent{Time::FromUnix(1'800'000'000), "rename", "", "", "", "/t", 0}));
}

class RecentFilesTest : public CoreTest {};

// Of the 140 entries, i % 7 < 2 picks 2 in each of 20 rounds, so 40 are file events. The newest 30
// run from /f134 down to /f35, and the ten oldest must be missing. The buffer from Make holds 200
// entries, so none is pushed out before it is read.
TEST_F(RecentFilesTest, TheThirtyNewestFileEventsNewestFirst) {
  cfg.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
  ASSERT_FALSE(cfg.Save(path));
  auto bare = Manager::New(path, cfg, Logger());
  EXPECT_TRUE(bare->RecentFiles().empty());  // no buffer attached

  Make();
  const char* file_events[] = {"upload", "download", "delete", "rename", "mkdir"};
  for (int i = 0; i < 140; ++i) {
    if (i % 7 < 2) {
      logger.Info(file_events[i % 5], {{"path", "/f" + std::to_string(i)}});
    } else {
      // "upload_failed" carries a path too, but it is not a file event and must not be listed.
      logger.Info(i % 2 ? "login" : "upload_failed", {{"path", "/n" + std::to_string(i)}});
    }
  }
  const std::vector<FileEvent> recent = manager->RecentFiles();
  ASSERT_EQ(recent.size(), 30u);
  std::vector<std::string> want;
  // Walks the same rule backwards, which gives the expected paths newest first.
  for (int i = 139; i >= 0 && want.size() < 30; --i) {
    if (i % 7 < 2) want.push_back("/f" + std::to_string(i));
  }
  for (size_t k = 0; k < recent.size(); ++k) {
    EXPECT_EQ(recent[k].Path, want[k]) << k;
    EXPECT_NE(recent[k].Event, "login");
  }
}

}  // namespace
}  // namespace tarnwick::core
