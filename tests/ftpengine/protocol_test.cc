// The wire texts without any connection: command lines, replies, address arguments, times and
// listing lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ftpd/engine/internal/listing.h"
#include "ftpd/engine/internal/protocol.h"

namespace tarnwick::ftpd::engine {
namespace {

struct LineCase {
  std::string name;
  std::vector<std::string> feeds;  // bytes, fed one after another
  std::vector<std::string> lines;  // the complete lines expected, in order
  bool too_long = false;           // after those lines, the reader reports kTooLong
};

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, Lines) {
  const LineCase& c = GetParam();
  LineReader r(16);
  std::vector<std::string> got;
  LineReader::Status last = LineReader::Status::kNeedMore;
  for (const auto& f : c.feeds) {
    r.Feed(f);
    std::string line;
    while ((last = r.Next(line)) == LineReader::Status::kLine) got.push_back(line);
  }
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(last == LineReader::Status::kTooLong, c.too_long);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, LineReaderTest,
    ::testing::Values(
        LineCase{"CrLf", {"USER a\r\nPASS b\r\n"}, {"USER a", "PASS b"}},
        LineCase{"BareLf", {"NOOP\nQUIT\n"}, {"NOOP", "QUIT"}},
        LineCase{"SplitAcrossReads", {"US", "ER a\r", "\nNO", "OP\r\n"}, {"USER a", "NOOP"}},
        LineCase{"IncompleteWaits", {"NOOP"}, {}},
        LineCase{"InnerCrKept", {"MKD a\rb\r\n"}, {"MKD a\rb"}},
        LineCase{"EmptyLine", {"\r\n"}, {""}},
        LineCase{"IacIacIsByte255", {"RETR \xff\xff\r\n"}, {"RETR \xff"}},
        LineCase{"IacOptionDropped", {"NO\xff\xfb\x01OP\r\n"}, {"NOOP"}},
        LineCase{"IacInterruptDropped", {"\xff\xf4\xff\xf2" "ABOR\r\n"}, {"ABOR"}},
        LineCase{"UrgentMarkMissing", {"\xff\xf4\xff" "ABOR\r\n"}, {"ABOR"}},
        LineCase{"Subnegotiation", {"\xff\xfa\x18\x01xyz\xff\xf0NOOP\r\n"}, {"NOOP"}},
        LineCase{"AtLimit", {"0123456789abcdef\r\n"}, {"0123456789abcdef"}},
        LineCase{"AtLimitSplitCr", {"0123456789abcdef\r", "\n"}, {"0123456789abcdef"}},
        LineCase{"OverLimit", {"0123456789abcdefg\r\n"}, {}, true},
        LineCase{"OverLimitWithoutEnd", {"0123456789", "abcdefghij"}, {}, true},
        LineCase{"GoodThenLong", {"NOOP\r\n0123456789abcdefXY"}, {"NOOP"}, true}),
    [](const auto& info) { return info.param.name; });

TEST(Protocol, TooLongStaysTooLong) {
  LineReader r(4);
  r.Feed("ABCDEFG\r\nNOOP\r\n");
  std::string line;
  EXPECT_EQ(r.Next(line), LineReader::Status::kTooLong);
  r.Feed("NOOP\r\n");
  EXPECT_EQ(r.Next(line), LineReader::Status::kTooLong);
}

TEST(Protocol, ParseCommand) {
  struct {
    std::string line, verb, arg;
  } cases[] = {
      {"retr a b.txt", "RETR", "a b.txt"},
      {"NOOP", "NOOP", ""},
      {"STOR  two", "STOR", " two"},
      {"CWD dir ", "CWD", "dir "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Command cmd = ParseCommand(c.line);
    EXPECT_EQ(cmd.verb, c.verb) << c.line;
    EXPECT_EQ(cmd.arg, c.arg) << c.line;
  }
}

TEST(Protocol, Replies) {
  EXPECT_EQ(FormatReply(220, "Welcome"), "220 Welcome\r\n");
  EXPECT_EQ(FormatReply(550, "open /a\r\n226 ok"), "550 open /a  226 ok\r\n");
  EXPECT_EQ(FormatReply(257, "\"/\xff\""), "257 \"/\xff\xff\"\r\n");
  const std::vector<std::string> lines = {"Status of /:", "-rw 1 a", "226 forged", " x", "End"};
  EXPECT_EQ(FormatMultiReply(213, lines),
            "213-Status of /:\r\n-rw 1 a\r\n 226 forged\r\n x\r\n213 End\r\n");
}

struct AddrCase {
  std::string arg;
  bool ok;
  std::string host;
  uint16_t port;
};

void CheckAddrs(Result<HostPort> (*parse)(std::string_view), const std::vector<AddrCase>& cases) {
  for (const auto& c : cases) {
    auto hp = parse(c.arg);
    ASSERT_EQ(hp.has_value(), c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.arg;
      EXPECT_EQ(hp->port, c.port) << c.arg;
    }
  }
}

TEST(Protocol, PortArguments) {
  CheckAddrs(ParsePortArg, {
                               {"127,0,0,1,4,1", true, "127.0.0.1", 1025},
                               {"10,1,2,3,255,255", true, "10.1.2.3", 65535},
                               {"127,0,0,1,4", false, "", 0},
                               {"127,0,0,1,4,1,1", false, "", 0},
                               {"256,0,0,1,4,1", false, "", 0},
                               {"127,0,0,1,4,256", false, "", 0},
                               {"127,0,0,1,,1", false, "", 0},
                               {"127,0,0,1,-4,1", false, "", 0},
                               {"a,b,c,d,e,f", false, "", 0},
                               {"", false, "", 0},
                           });
}

TEST(Protocol, EprtArguments) {
  CheckAddrs(ParseEprtArg, {
                               {"|1|127.0.0.1|2000|", true, "127.0.0.1", 2000},
                               {"|2|::1|2000|", true, "::1", 2000},
                               {"!1!10.0.0.1!21!", true, "10.0.0.1", 21},
                               {"|1|::1|2000|", false, "", 0},
                               {"|2|127.0.0.1|2000|", false, "", 0},
                               {"|1|127.0.0.1|70000|", false, "", 0},
                               {"|1|127.0.0.1|2000", false, "", 0},
                               {"|1|127.0.0.1|2000|x", false, "", 0},
                               {"|1|host.example|21|", false, "", 0},
                               {"|3|127.0.0.1|21|", false, "", 0},
                           });
  EXPECT_TRUE(ParseEprtArg("|3|127.0.0.1|21|").error().Is(ErrorKind::kUnsupported));
  EXPECT_EQ(FormatPasvAddr("192.0.2.7", 40100), "192,0,2,7,156,164");
}

TEST(Protocol, SameIP) {
  EXPECT_TRUE(SameIP("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(SameIP("127.0.0.1", "::ffff:127.0.0.1"));
  EXPECT_TRUE(SameIP("fe80::1%eth0", "fe80::1"));
  EXPECT_TRUE(SameIP("::1", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(SameIP("127.0.0.1", "127.0.0.2"));
  EXPECT_FALSE(SameIP("::1", "127.0.0.1"));
  EXPECT_FALSE(SameIP("", ""));
  EXPECT_FALSE(SameIP("localhost", "localhost"));
}

TEST(Protocol, TimeValues) {
  struct {
    std::string text;
    bool ok;
    int64_t unix;
    int32_t nanos;
  } cases[] = {
      {"20210304050607", true, 1614834367, 0},
      {"19700101000000", true, 0, 0},
      {"20210304050607.5", true, 1614834367, 500000000},
      {"20210304050607.123456789", true, 1614834367, 123456789},
      {"20210230000000", false, 0, 0},
      {"20211304050607", false, 0, 0},
      {"2021030405060", false, 0, 0},
      {"202103040506070", false, 0, 0},
      {"2021030405060x", false, 0, 0},
      {"20210304050607.", true, 1614834367, 0},
      {"20210304250607", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeVal(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->Unix(), c.unix) << c.text;
      EXPECT_EQ(t->Nanosecond(), c.nanos) << c.text;
    }
  }
  EXPECT_EQ(FormatTimeVal(Time::FromUnix(1614834367, 999)), "20210304050607");
}

TEST(Protocol, ListingLines) {
  const Time now = Time::FromUnix(1614834367);  // 2021-03-04T05:06:07Z
  FileInfo f{"a b.txt", 1234, S_IFREG | 0644, Time::FromUnix(1614830000)};
  EXPECT_EQ(ListLine(f, now), "-rw-r--r-- 1 ftp ftp         1234 Mar  4 03:53 a b.txt");
  FileInfo old{"old", 0, S_IFDIR | 0755, Time::FromUnix(946684800)};  // 2000-01-01
  EXPECT_EQ(ListLine(old, now), "drwxr-xr-x 1 ftp ftp            0 Jan  1  2000 old");
  FileInfo odd{"x", 1, S_IFREG | 04755 | 01000, Time::FromUnix(1614830000)};
  EXPECT_EQ(ListLine(odd, now).substr(0, 10), "-rwsr-xr-t");
  EXPECT_EQ(Facts(f), "type=file;size=1234;modify=20210304035320;UNIX.mode=0644; ");
  EXPECT_EQ(Facts(old), "type=dir;size=0;modify=20000101000000;UNIX.mode=0755; ");
}

}  // namespace
}  // namespace tarnwick::ftpd::engine
