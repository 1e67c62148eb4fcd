// Clients that misbehave on purpose: log floods, sessions that never log in, passwords in odd
// places, file names built to forge listing lines, downloads of folders.
#include <sys/socket.h>

#include "base/text.h"
#include "ftpd/engine/internal/client.h"
#include "ftpd/engine/internal/listing.h"
#include "ftpd/engine/internal/protocol.h"
#include "ftpengine/test_util.h"

namespace tarnwick::ftpd::engine::testing {
namespace {

using namespace std::chrono_literals;

TEST(LoggedVerb, ShowsOnlyAPlainVerb) {
  const struct {
    std::string line;
    std::string logged;
  } cases[] = {
      {"xyzw", "XYZW"},
      {"XyZw some argument", "XYZW"},
      {"GET / HTTP/1.1", "GET"},
      // A separator other than a blank still ends the verb; what follows is never shown.
      {"PASS\tsecret", "PASS"},
      {"pass\x0bsecret", "PASS"},
      {"PASS\x7fsecret", "PASS"},
      // Longer than any verb, or not letters: it may be a password typed at the wrong time.
      {"PASSsecret", std::string(kHiddenVerb)},
      {"hunter2", std::string(kHiddenVerb)},
      {"XYZZY", std::string(kHiddenVerb)},
      {"\tPASS secret", std::string(kHiddenVerb)},
      {"", std::string(kHiddenVerb)},
      {"\xc3\xa9t\xc3\xa9", std::string(kHiddenVerb)},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedVerb(c.line), c.logged) << Quote(c.line);
}

TEST(ListingName, ControlCharactersCannotBreakALine) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\r\n226 forged", "a??226 forged"},
      {"tab\there", "tab?here"},
      {std::string("nul\0x", 5), "nul?x"},
      {"del\x7f", "del?"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(ListingName(c.name), c.shown) << Quote(c.name);
}

TEST(ReportGate, OncePerIntervalAndSubject) {
  ReportGate gate;
  const auto t0 = ReportGate::Clock::time_point() + std::chrono::hours(1);
  EXPECT_TRUE(gate.Allow("a", t0));
  EXPECT_FALSE(gate.Allow("a", t0 + kRepeatReportInterval - 1s));
  EXPECT_TRUE(gate.Allow("b", t0 + 1s));
  EXPECT_TRUE(gate.Allow("a", t0 + kRepeatReportInterval));
  // The interval counts from the last report let through, not from the suppressed ones.
  EXPECT_FALSE(gate.Allow("a", t0 + kRepeatReportInterval + 1s));
  EXPECT_TRUE(gate.Allow("a", t0 + 2 * kRepeatReportInterval));
}

TEST(ReportGate, RemembersABoundedNumberOfSubjects) {
  ReportGate gate;
  const auto t0 = ReportGate::Clock::time_point() + std::chrono::hours(1);
  for (size_t i = 0; i < ReportGate::kMaxSubjects; ++i) {
    ASSERT_TRUE(gate.Allow(std::to_string(i), t0)) << i;
  }
  // Full of fresh subjects: a new one waits, a known one stays limited.
  EXPECT_FALSE(gate.Allow("new", t0 + 1s));
  EXPECT_FALSE(gate.Allow("0", t0 + 1s));
  // Once they are old they make room.
  EXPECT_TRUE(gate.Allow("new", t0 + kRepeatReportInterval));
  EXPECT_TRUE(gate.Allow("other", t0 + kRepeatReportInterval));
}

class HostileTest : public ::testing::Test {
 protected:
  DriverOptions Options() const {
    DriverOptions o;
    o.root = dir_.path();
    return o;
  }
  TempDir dir_;
};

TEST_F(HostileTest, PasswordWithAnotherSeparatorIsNeverLogged) {
  const std::string secret = "Tr0ub4dor-and-3";
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  for (const std::string& line :
       {"PASS\t" + secret, "pass\x0b" + secret, "PASS" + secret, secret}) {
    EXPECT_EQ(cl.Cmd(line).code, 500) << Quote(line);
  }
  EXPECT_EQ(cl.Cmd("USER test").code, 331);
  EXPECT_EQ(cl.Cmd("PASS\t" + secret).code, 500);
  EXPECT_EQ(cl.Cmd("QUIT").code, 221);
  srv.Stop();
  const std::string upper = ToUpperASCII(secret);
  ASSERT_FALSE(srv.log().Records().empty());
  for (const auto& r : srv.log().Records()) {
    for (const Attr& a : r.attrs) {
      EXPECT_EQ(ToUpperASCII(a.value.Text()).find(upper), std::string::npos)
          << r.message << " " << a.key << "=" << a.value.Text();
    }
  }
}

// One report a minute per client address, however many connections and commands.
TEST_F(HostileTest, UnknownCommandsAreReportedOncePerAddress) {
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(cl.Cmd("XYZW").code, 500) << i;
  EXPECT_EQ(cl.Cmd("NOOP").code, 200);  // logged in, the connection stays
  RawClient other(srv.addr());
  ASSERT_EQ(other.Read().code, 220);
  EXPECT_EQ(other.Cmd("QWRT").code, 500);
  EXPECT_EQ(srv.log().Count("Unknown command"), 1u);
}

TEST_F(HostileTest, BadCommandsBeforeLoginEndTheConnection) {
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  // Good commands in between do not wipe the slate.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cl.Cmd("XYZW").code, 500) << i;
  EXPECT_EQ(cl.Cmd("NOOP").code, 200);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(cl.Cmd("RETR a.txt").code, 530) << i;
  EXPECT_EQ(cl.Cmd("SITE HELP").code, 500);  // the 19th
  FtpReply last = cl.Cmd("XYZW");
  EXPECT_EQ(last.text, "421 Too many bad commands: closing control connection\r\n");
  EXPECT_TRUE(cl.Closed());
  auto recs = srv.log().Named("Too many bad commands");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_EQ(recs[0].Keys(), std::vector<std::string>{"clientId"});
  // The same run after login is only answered.
  RawClient in(srv.addr());
  ASSERT_EQ(in.Read().code, 220);
  ASSERT_TRUE(in.Login());
  for (int i = 0; i < 30; ++i) ASSERT_EQ(in.Cmd("XYZW").code, 500) << i;
  EXPECT_EQ(in.Cmd("NOOP").code, 200);
}

TEST_F(HostileTest, PassivePortHammeredFromAnotherAddress) {
  WriteFile(dir_.path() + "/a.txt", "hello");
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  const uint16_t port = PasvPort(cl.Cmd("PASV"));
  ASSERT_NE(port, 0);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  for (int i = 0; i < 30; ++i) {
    UniqueFd thief = ConnectFromOtherAddress(port);
    // Refused: closed without a byte.
    const timeval tv{10, 0};
    ::setsockopt(thief.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    ASSERT_EQ(::recv(thief.get(), buf, sizeof buf, 0), 0) << i;
  }
  auto data = DialTCP(JoinHostPort("127.0.0.1", port), 5s);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(ReadToEnd(**data), "hello");
  EXPECT_EQ(cl.Read().code, 226);
  EXPECT_EQ(srv.log().Count("Refused data connection"), 1u);
}

TEST_F(HostileTest, LoginMustFinishInTime) {
  DriverOptions o = Options();
  o.login_timeout = 1;
  TestServer srv(o);
  RawClient idle(srv.addr());
  ASSERT_EQ(idle.Read().code, 220);
  RawClient in(srv.addr());
  ASSERT_EQ(in.Read().code, 220);
  ASSERT_TRUE(in.Login());
  // Keeping busy does not help: NOOP resets the idle time, not the login deadline.
  EXPECT_EQ(idle.NoopUntilRefused().text,
            "421 login timeout (1 seconds): closing control connection\r\n");
  EXPECT_TRUE(idle.Closed());
  // The client that logged in in time stays.
  EXPECT_EQ(in.Cmd("NOOP").code, 200);
  EXPECT_EQ(srv.driver().disconnected(), 1);
}

// Names with line ends would otherwise add lines of their own to a listing.
TEST_F(HostileTest, ListingLinesCannotBeForged) {
  const std::string forged = "a\r\n-rw-r--r-- 1 ftp ftp 5 Jan  1  2020 forged";
  WriteFile(dir_.path() + "/" + forged, "x");
  WriteFile(dir_.path() + "/b\nc", "y");
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  for (const std::string verb : {"LIST", "NLST", "MLSD"}) {
    auto data = cl.Passive();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(cl.Cmd(verb).code, 150) << verb;
    const std::string listing = ReadToEnd(*data);
    EXPECT_EQ(cl.Read().code, 226) << verb;
    std::vector<std::string> lines;
    for (size_t at = 0; at < listing.size();) {
      const size_t end = listing.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << verb << ": " << Quote(listing);
      lines.push_back(listing.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_EQ(lines.size(), 2u) << verb << ": " << Quote(listing);
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << verb << ": " << Quote(l);
    }
    EXPECT_TRUE(
        lines[0].ends_with("a?"
                           "?-rw-r--r-- 1 ftp ftp 5 Jan  1  2020 forged"))
        << Quote(lines[0]);
    EXPECT_TRUE(lines[1].ends_with(" b?c") || lines[1] == "b?c") << Quote(lines[1]);
  }
}

TEST_F(HostileTest, RetrOfAFolderIsRefusedBeforeTheTransferStarts) {
  std::filesystem::create_directories(dir_.path() + "/sub");
  WriteFile(dir_.path() + "/a.txt", "hello");
  TestServer srv(Options());
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  auto data = cl.Passive();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(cl.Cmd("RETR sub").text, "550 Could not access file: /sub is not a regular file\r\n");
  Recorder& rec = srv.driver().recorder();
  EXPECT_EQ(rec.Get(rec.closed), std::vector<std::string>{"/sub"});
  // The data channel prepared for it still serves the next download.
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  EXPECT_EQ(ReadToEnd(*data), "hello");
  EXPECT_EQ(cl.Read().code, 226);
}

}  // namespace
}  // namespace tarnwick::ftpd::engine::testing
