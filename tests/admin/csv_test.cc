// The CSV export: the cell rules, the file name, the export through the handler (streamed) and
// the desktop save, with the log in memory and on disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/internal.h"
#include "admin/test_util.h"
#include "support/host_files.h"

namespace tarnwick::admin {
namespace {

using ::testing::HasSubstr;
using testutil::Env;
using Kind = Env::Kind;

// Checks the CSV export from single cells up to the finished download. Small entries with a fixed
// time go through the cell functions and through the direct record writer, and the two results
// must agree byte for byte. Whole logs then go through WriteCSV into a sink that collects the
// pieces. The last tests reach the same export through the HTTP handler and the desktop save,
// comparing the result with WriteCSV or with this head. Log entries have to be written before the
// export is asked for.
constexpr std::string_view kHead =
    "time,level,event,proto,user,remote,path,target,bytes,error,other\n";

// The time is fixed so that expected lines can be written out: 1714563902 is 11:45:02 UTC, and the
// two-hour offset makes it 2024-05-01T13:45:02+02:00. The 750 ms are there to show that a cell
// drops fractions of a second.
logbuf::Entry MakeEntry(std::string event, std::vector<Attr> attrs) {
  logbuf::Entry e;
  e.ID = 1;
  e.Time = Time::FromUnix(1'714'563'902, 750'000'000, 2 * 3600);
  e.Level = "INFO";
  e.Event = std::move(event);
  e.Attrs = logbuf::AttrMap(attrs);
  return e;
}

// Builds a record the long way, as the reference for AppendEntryRecord. Cells are made inert
// before they are quoted, so the added apostrophe lands inside the quotes: a path of "\ry" becomes
// "'\ry" with the quotes around both.
std::string Record(const logbuf::Entry& e) {
  std::vector<std::string> cells = EntryCells(e);
  for (auto& c : cells) c = InertCell(c);
  std::string out;
  AppendCSVRecord(out, cells);
  return out;
}

// Attributes without a column of their own end up in the last cell as a JSON object with sorted
// keys, whose quotes are doubled again for CSV. Numbers are made inert like text, so bytes of -5
// reads '-5.
TEST(CSV, Records) {
  struct Case {
    std::string name;
    logbuf::Entry entry;
    std::string want;
  } cases[] = {
      {"no attributes", MakeEntry("stopped", {}),
       "2024-05-01T13:45:02+02:00,INFO,stopped,,,,,,,,\n"},
      {"user and reason", MakeEntry("login_failed", {{"user", "bob"}, {"reason", "bad <pw> & co"}}),
       "2024-05-01T13:45:02+02:00,INFO,login_failed,,bob,,,,,,"
       "\"{\"\"reason\"\":\"\"bad \\u003cpw\\u003e \\u0026 co\"\"}\"\n"},
      {"formula cells",
       MakeEntry(
           "upload",
           {{"path", "=HYPERLINK(1)"}, {"user", "@x"}, {"bytes", int64_t{-5}}, {"target", "+1"}}),
       "2024-05-01T13:45:02+02:00,INFO,upload,,'@x,,'=HYPERLINK(1),'+1,'-5,,\n"},
      {"quoting",
       MakeEntry("rename", {{"path", "a,b"},
                            {"target", "line\nbreak"},
                            {"error", "say \"hi\""},
                            {"remote", " lead"}}),
       "2024-05-01T13:45:02+02:00,INFO,rename,,,\" lead\",\"a,b\",\"line\nbreak\",,"
       "\"say \"\"hi\"\"\",\n"},
      {"tab and carriage return", MakeEntry("x", {{"user", "\tx"}, {"path", "\ry"}}),
       "2024-05-01T13:45:02+02:00,INFO,x,,'\tx,,\"'\ry\",,,,\n"},
      {"other keys sorted, kinds kept",
       MakeEntry(
           "x",
           {{"zeta", true}, {"alpha", int64_t{3}}, {"proto", "ftp"}, {"mid", JsonNumber{"1.50"}}}),
       "2024-05-01T13:45:02+02:00,INFO,x,ftp,,,,,,,"
       "\"{\"\"alpha\"\":3,\"\"mid\"\":1.50,\"\"zeta\"\":true}\"\n"},
  };
  for (const Case& c : cases) {
    // Both ways of writing a record must give the same text, so a change to the cell rules has to
    // be made in both.
    EXPECT_EQ(Record(c.entry), c.want) << c.name;
    // The export writes records directly, onto what it holds, with leftovers in its scratch.
    std::string direct = "held,";
    // The scratch string is reused between records, so whatever an earlier record left there must
    // not reach the output.
    std::string scratch = "left over";
    AppendEntryRecord(direct, c.entry, scratch);
    EXPECT_EQ(direct, "held," + c.want) << c.name;
  }
}

// The direct record writer against the cells it stands for, over every kind of value and the
// cells where making inert and quoting meet.
TEST(CSV, DirectRecordMatchesTheCells) {
  // Parsed JSON gives an attribute with a nested value, whose text holds both quotes and a comma
  // and so needs quoting in a known column as well as in the last one.
  auto nested = ParseJson(R"({"a":[1,"x,y"]})");
  ASSERT_TRUE(nested.has_value());
  const auto json = std::make_shared<const JsonValue>(std::move(*nested));
  // The expected text comes from Record, not from literals, so these entries can mix odd kinds
  // freely: a null, a bool, a float, a duration, a time, and an empty key with an empty event.
  const logbuf::Entry entries[] = {
      MakeEntry("-x", {{"path", "=a,b"}, {"user", "-\"q\""}, {"remote", "@\nx"}}),
      MakeEntry(" lead", {{"error", "\t\"x\""}, {"target", "\r"}, {"proto", " "}}),
      MakeEntry("x", {{"bytes", JsonNumber{"-12"}}, {"path", JsonNumber{"1.50"}}}),
      MakeEntry("x", {{"bytes", uint64_t{7}}, {"error", Value()}, {"user", true}}),
      MakeEntry("x", {{"bytes", -2.5}, {"path", Duration(std::chrono::seconds(3))}}),
      MakeEntry("x", {{"target", json}, {"zz", json}, {"aa", "=1"}}),
      MakeEntry("x", {{"remote", Time::FromUnix(5, 0, 0)}, {"user", "\u00a0nbsp"}}),
      MakeEntry("", {{"", ""}}),
  };
  std::string scratch;
  for (const logbuf::Entry& e : entries) {
    std::string direct;
    AppendEntryRecord(direct, e, scratch);
    EXPECT_EQ(direct, Record(e)) << e.Event;
  }
}

// Only the first character decides. "a=1" and " =1" stay as they are, and a lone apostrophe does
// not get a second one.
TEST(CSV, InertCell) {
  struct {
    std::string in, out;
  } cases[] = {{"", ""},        {"=1", "'=1"},   {"+1", "'+1"},  {"-1", "'-1"},  {"@a", "'@a"},
               {"\tx", "'\tx"}, {"\rx", "'\rx"}, {"a=1", "a=1"}, {" =1", " =1"}, {"'", "'"}};
  for (const auto& c : cases) EXPECT_EQ(InertCell(c.in), c.out) << c.in;
}

TEST(CSV, FileNameInLocalTime) {
  EXPECT_EQ(LogFileName(Time::FromUnix(1'714'563'902, 0, 2 * 3600)),
            "tarnwick-log-20240501-134502.csv");
  // 1714521599 is the last second of 30 April in UTC. The 999 ms must be cut off, since rounding
  // up would name the file after 1 May.
  EXPECT_EQ(LogFileName(Time::FromUnix(1'714'521'599, 999'000'000, 0)),
            "tarnwick-log-20240430-235959.csv");
  // An offset of minus one hour takes time zero back into 1969, so the date has to come from the
  // shifted time.
  EXPECT_EQ(LogFileName(Time::FromUnix(0, 0, -3600)), "tarnwick-log-19691231-230000.csv");
}

TEST(CSV, EmptyLogIsTheHeadAlone) {
  std::string out;
  auto sink = [&](std::string_view p) {
    out.append(p);
    return Error();
  };
  // A missing buffer counts as an empty log: the head is still written and no error comes back.
  EXPECT_FALSE(WriteCSV(nullptr, sink));
  EXPECT_EQ(out, kHead);
  out.clear();
  auto empty = logbuf::NewBuffer(10);
  EXPECT_FALSE(WriteCSV(empty.get(), sink));
  EXPECT_EQ(out, kHead);
}

TEST(CSV, PiecesAreAtMostTheBufferAndAnErrorStopsTheWalk) {
  // The capacity of 5000 is above the 2000 entries, so none is dropped and the line count is
  // exact: 2000 records and the head.
  auto buffer = logbuf::NewBuffer(5000);
  Logger log(buffer->Handler(nullptr));
  for (int i = 0; i < 2000; ++i) log.Info("upload", {{"path", "/file-" + std::to_string(i)}});
  std::string whole;
  size_t pieces = 0, largest = 0;
  ASSERT_FALSE(WriteCSV(buffer.get(), [&](std::string_view p) {
    whole.append(p);
    ++pieces;
    largest = std::max(largest, p.size());
    return Error();
  }));
  EXPECT_LE(largest, 4096u);
  EXPECT_GT(pieces, 10u);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2001);
  EXPECT_THAT(whole, HasSubstr(",/file-1999,"));

  size_t calls = 0;
  // The second piece fails. The sink's own error must come back unchanged, and the count staying
  // at 2 shows that no further piece was offered.
  Error e = WriteCSV(buffer.get(), [&](std::string_view) {
    ++calls;
    return calls == 2 ? Error("disk full") : Error();
  });
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(calls, 2u);
}

TEST(CSV, SavedLogHoldsMoreThanMemory) {
  testutil::TempDir dir;
  auto buffer = logbuf::NewBuffer(3);
  // With a folder to keep the log in, entries that leave memory can still be exported. Memory
  // holds 3 of the 10, yet the file has 11 lines with the head, and /d0 can only have come from
  // disk.
  ASSERT_FALSE(buffer->Keep({dir.Path("logs"), {}, 0}));
  Logger log(buffer->Handler(nullptr));
  for (int i = 0; i < 10; ++i) log.Info("mkdir", {{"path", "/d" + std::to_string(i)}});
  ASSERT_EQ(buffer->After(0, 100).size(), 3u);
  std::string out;
  ASSERT_FALSE(WriteCSV(buffer.get(), [&](std::string_view p) {
    out.append(p);
    return Error();
  }));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);
  EXPECT_THAT(out, HasSubstr(",/d0,"));
  EXPECT_THAT(out, HasSubstr(",/d9,"));
  EXPECT_FALSE(buffer->Close());
}

TEST(CSV, ExportThroughTheHandler) {
  Env env(Kind::kNetwork);
  env.SignIn();
  env.logger.Info("upload", {{"path", "=evil"}});
  Response r = env.Api("GET", "/api/logs.csv");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.HeaderValue("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.HeaderValue("Content-Disposition"),
            "attachment; filename=\"" + LogFileName(env.now()) + "\"");
  EXPECT_EQ(r.HeaderValue("Cache-Control"), "no-store");
  ASSERT_TRUE(r.Stream);
  const std::string body = testutil::Collect(r);
  EXPECT_TRUE(body.starts_with(kHead));
  EXPECT_THAT(body, HasSubstr(",INFO,upload,,,,'=evil,,,,\n"));
  // A peer that goes away ends the stream.
  size_t calls = 0;
  // This sink answers with a bool, where false means stop. The first call already returns false
  // because 1 < 1 does not hold, so a second call would show as a count of 2.
  r.Stream([&](std::string_view) { return ++calls < 1; });
  EXPECT_EQ(calls, 1u);
  // HEAD gets the headers without the stream.
  Response head = env.Api("HEAD", "/api/logs.csv");
  EXPECT_EQ(head.Status, 200);
  EXPECT_FALSE(head.Stream);
}

TEST(CSV, DesktopSave) {
  Env env(Kind::kDesktop);
  env.logger.Info("delete", {{"path", "/x,y"}});
  // Cancelled: nothing written.
  Response r = env.Api("POST", "/api/desktop/export-logs");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"path\":\"\"}\n");
  EXPECT_EQ(env.save_suggested, LogFileName(env.now()));
  // Saved over an existing longer file: it is emptied first.
  const std::string path = env.dir.Path("log.csv");
  // The old content is far longer than the export. Without emptying the file first, a tail of z
  // characters would remain after the last record.
  tarnwick::testutil::WriteHostFile(path, std::string(100000, 'z'));
  env.save_answer = path;
  r = env.Api("POST", "/api/desktop/export-logs");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"path\":\"" + path + "\"}\n");
  std::string want;
  // The expected text is exported after the save from the same buffer, so an entry logged in
  // between would make the two differ.
  ASSERT_FALSE(WriteCSV(env.buffer.get(), [&](std::string_view p) {
    want.append(p);
    return Error();
  }));
  const std::string got = tarnwick::testutil::ReadHostFile(path);
  // The save itself may have logged nothing; both exports read the same entries.
  EXPECT_EQ(got, want);
  EXPECT_THAT(got, HasSubstr("\"/x,y\""));
  // A file that cannot be created.
  env.save_answer = env.dir.Path("missing/log.csv");
  // The folder does not exist, so opening the file fails, and the system's reason has to reach the
  // body of the answer.
  r = env.Api("POST", "/api/desktop/export-logs");
  EXPECT_EQ(r.Status, 500);
  EXPECT_THAT(r.Body, HasSubstr("No such file or directory"));
  // The dialog fails.
  env.save_answer = Fail(Error("no display"));
  r = env.Api("POST", "/api/desktop/export-logs");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "{\"error\":\"no display\"}\n");
}

}  // namespace
}  // namespace tarnwick::admin
