// The control connection byte by byte: replies, refusals and bad input, over a raw socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/text.h"
#include "base/thread.h"
#include "ftpd/engine/internal/protocol.h"
#include "ftpengine/test_util.h"

namespace tarnwick::ftpd::engine::testing {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::string send;      // a command line without its line end
  int code;              // the expected reply code
  std::string contains;  // text the reply must contain ("" = anything)
};

struct ReplyCase {
  std::string name;
  TLSRequirement mode = TLSRequirement::kClearOrEncrypted;
  bool with_tls = false;  // the driver has a TLS configuration
  bool login = false;     // log in before the steps
  std::vector<Step> steps;
  bool closed_after = false;  // the server closes the connection after the last step
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, Replies) {
  const ReplyCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.path() + "/a.txt", "hello");
  DriverOptions o;
  o.root = dir.path();
  o.tls_required = c.mode;
  if (c.with_tls) o.tls = TestTLSConfig();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_TRUE(cl.ok());
  FtpReply greeting = cl.Read();
  ASSERT_EQ(greeting.text, "220 Welcome\r\n");
  if (c.login) {
    ASSERT_TRUE(cl.Login());
  }
  for (const Step& s : c.steps) {
    FtpReply r = cl.Cmd(s.send);
    EXPECT_EQ(r.code, s.code) << "after " << Quote(s.send) << ": " << r.text;
    EXPECT_NE(r.text.find(s.contains), std::string::npos)
        << "after " << Quote(s.send) << ": " << r.text;
  }
  if (c.closed_after) {
    EXPECT_TRUE(cl.Closed());
  }
}

const std::string kLong(kMaxCommandLine + 10, 'A');

INSTANTIATE_TEST_SUITE_P(
    Engine, ReplyTest,
    ::testing::Values(
        ReplyCase{"StatNamesServer", {}, false, true, {{"STAT", 211, "\r\ntarnwick\r\n"}}},
        ReplyCase{"ExplicitUserNeedsTLS",
                  TLSRequirement::kMandatoryEncryption,
                  true,
                  false,
                  {{"USER test", 421, "421 TLS is required\r\n"}},
                  true},
        ReplyCase{"ExplicitPassNeedsTLS",
                  TLSRequirement::kMandatoryEncryption,
                  true,
                  false,
                  {{"PASS x", 421, "421 TLS is required\r\n"}},
                  true},
        ReplyCase{"BeforeLogin",
                  {},
                  false,
                  false,
                  {{"PWD", 530, "530 Please login with USER and PASS\r\n"},
                   {"RETR a.txt", 530, "Please login"},
                   {"SYST", 215, ""},
                   {"NOOP", 200, ""},
                   {"FEAT", 211, " EPSV\r\n"}}},
        ReplyCase{"UnknownAndDisabled",
                  {},
                  false,
                  true,
                  {{"FOO bar", 500, "500 Unknown command\r\n"},
                   {"SITE CHMOD 777 a.txt", 500, "500 SITE support is disabled\r\n"}}},
        ReplyCase{
            "SiteBeforeLogin", {}, false, false, {{"SITE HELP", 500, "SITE support is disabled"}}},
        ReplyCase{"NulByte",
                  {},
                  false,
                  true,
                  {{std::string("NO\0OP", 5), 501, "NUL"}, {"NOOP", 200, ""}}},
        ReplyCase{"AuthWithoutTLS",
                  {},
                  false,
                  false,
                  {{"AUTH TLS", 550,
                    "550 Cannot get a TLS config: TLS is not enabled on this server\r\n"},
                   {"FEAT", 211, "End"}}},
        ReplyCase{
            "WrongPassword",
            {},
            false,
            false,
            {{"USER test", 331, ""},
             {"PASS wrong", 530, "530 Authentication error: invalid username or password\r\n"}},
            true},
        ReplyCase{"PortToAnotherAddress",
                  {},
                  false,
                  true,
                  {{"PORT 127,0,0,2,4,1", 500, "Illegal PORT"},
                   {"PORT 10,1,2,3,4,1", 500, "Illegal PORT"},
                   {"EPRT |1|127.0.0.2|1025|", 500, "Illegal EPRT"},
                   {"EPRT |2|::1|1025|", 500, "Illegal EPRT"},
                   {"EPRT |3|x|1|", 522, ""},
                   {"PORT 127,0,0,1,0,0", 500, "Illegal PORT"},
                   {"PORT 1,2,3", 501, ""},
                   {"PORT 127,0,0,1,4,1", 200, ""}}},
        ReplyCase{"Sequences",
                  {},
                  false,
                  true,
                  {{"RNTO b.txt", 503, ""},
                   {"RNFR a.txt", 350, ""},
                   {"NOOP", 200, ""},
                   {"RNTO b.txt", 503, ""},
                   {"REST abc", 501, ""},
                   {"REST -5", 501, ""},
                   {"RETR a.txt", 425, "Use PORT or PASV first"},
                   {"CCC", 534, ""},
                   {"PBSZ 0", 503, ""},
                   {"ALLO 100", 202, ""}}},
        ReplyCase{"Types",
                  {},
                  false,
                  true,
                  {{"TYPE A", 200, "ASCII"},
                   {"TYPE I", 200, "binary"},
                   {"TYPE E", 504, ""},
                   {"MODE S", 200, ""},
                   {"MODE B", 504, ""},
                   {"STRU F", 200, ""},
                   {"STRU R", 504, ""},
                   {"OPTS UTF8 ON", 200, ""},
                   {"OPTS BOGUS", 501, ""}}},
        ReplyCase{"Folders",
                  {},
                  false,
                  true,
                  {{"PWD", 257, "\"/\" is the current directory"},
                   {"MKD sub", 257, "\"/sub\" created"},
                   {"CWD sub", 250, "/sub"},
                   {"PWD", 257, "\"/sub\""},
                   {"CDUP", 250, ""},
                   {"CWD a.txt", 550, "not a directory"},
                   {"CWD ../../..", 250, "CD worked on /"},
                   {"CWD nope", 550, "Could not change directory: stat /nope: No such file"},
                   {"MKD q\"uote", 257, "\"/q\"\"uote\" created"},
                   {"RMD sub", 250, ""},
                   {"RMD sub", 550, "Could not delete directory"}}},
        ReplyCase{"FileFacts",
                  {},
                  false,
                  true,
                  {{"SIZE a.txt", 213, "213 5\r\n"},
                   {"SIZE /", 550, "not a regular file"},
                   {"SIZE nope", 550, "550 Could not access file: stat /nope: No such file"},
                   {"MFMT 20200102030405 a.txt", 213, "Modify=20200102030405; /a.txt"},
                   {"MDTM a.txt", 213, "213 20200102030405\r\n"},
                   {"MFMT 20201340000000 a.txt", 501, ""},
                   {"MFMT 99991231235959 a.txt", 501, ""},
                   {"MFMT 16770921001243 a.txt", 501, ""},
                   {"MFMT 22620411234716 a.txt", 501, ""},
                   {"MDTM a.txt", 213, "213 20200102030405\r\n"},
                   {"MFMT 22620411234715 a.txt", 213, "Modify=22620411234715; /a.txt"},
                   {"MFMT 20200102030405 a.txt", 213, ""},
                   {"MLST a.txt", 250, " type=file;size=5;modify=20200102030405;"},
                   {"STAT /", 213, "a.txt"},
                   {"DELE a.txt", 250, ""},
                   {"DELE a.txt", 550, "Could not delete file: remove /a.txt"}}},
        // A file name cannot start a reply line of its own.
        ReplyCase{"NewlineInName",
                  {},
                  false,
                  true,
                  {{"MKD x\r226 forged", 257, "257 \"/x 226 forged\" created\r\n"},
                   {"NOOP", 200, "200 OK\r\n"}}},
        ReplyCase{"TelnetInterrupt", {}, false, true, {{"\xff\xf4\xff\xf2NOOP", 200, "200 OK"}}},
        ReplyCase{"Help", {}, false, false, {{"HELP", 214, " ABOR"}}},
        ReplyCase{
            "FeatWithTLS", {}, true, false, {{"FEAT", 211, " AUTH TLS\r\n PBSZ\r\n PROT\r\n"}}},
        ReplyCase{"OverlongLine", {}, false, false, {{kLong, 500, "Command line too long"}}, true},
        ReplyCase{"Quit", {}, false, false, {{"QUIT", 221, ""}}, true}),
    [](const auto& info) { return info.param.name; });

// A file dated past what a time can hold is shown at the last representable second.
TEST(Engine, FarFutureFileTimesAreClamped) {
  TempDir dir;
  WriteFile(dir.path() + "/a.txt", "hello");
  const timespec times[2] = {{13569465600, 0}, {13569465600, 0}};  // 2400-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/a.txt").c_str(), times, 0), 0);
  DriverOptions o;
  o.root = dir.path();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_TRUE(cl.ok());
  cl.Read();
  ASSERT_TRUE(cl.Login());
  EXPECT_EQ(cl.Cmd("MDTM a.txt").text, "213 22620411234715\r\n");
  EXPECT_NE(cl.Cmd("MLST a.txt").text.find(";modify=22620411234715;"), std::string::npos);
}

// Commands sent as IAC IP IAC DM ABOR with the data mark as urgent data reach us without it.
TEST(Engine, TelnetCommandsAreRemoved) {
  LineReader r;
  r.Feed(
      "\xff\xf4\xff"
      "ABOR\r\n");
  std::string line;
  ASSERT_EQ(r.Next(line), LineReader::Status::kLine);
  EXPECT_EQ(line, "ABOR");
}

class EngineTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(EngineTest, ExplicitTLSLoginAndProtectedTransfersOnly) {
  WriteFile(dir_.path() + "/a.txt", "hello");
  DriverOptions o;
  o.root = dir_.path();
  o.tls_required = TLSRequirement::kMandatoryEncryption;
  o.tls = TestTLSConfig();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_EQ(cl.Cmd("AUTH TLS").code, 234);
  ASSERT_TRUE(cl.StartTLS());
  ASSERT_TRUE(cl.Login());
  EXPECT_EQ(cl.Cmd("PASV").code, 227);
  // Without PROT P no transfer starts, and the control connection stays usable.
  FtpReply r = cl.Cmd("RETR a.txt");
  EXPECT_EQ(r.code, 421) << r.text;
  EXPECT_EQ(cl.Cmd("CCC").code, 534);
  EXPECT_EQ(cl.Cmd("PBSZ 0").code, 200);
  EXPECT_EQ(cl.Cmd("PROT P").code, 200);
  EXPECT_EQ(cl.Cmd("AUTH TLS").code, 503);
  FtpReply stat = cl.Cmd("STAT");
  EXPECT_NE(stat.text.find("Control connection: TLS"), std::string::npos) << stat.text;
}

TEST_F(EngineTest, GarbageInsteadOfHandshakeClosesTheConnection) {
  DriverOptions o;
  o.root = dir_.path();
  o.tls_required = TLSRequirement::kMandatoryEncryption;
  o.tls = TestTLSConfig();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_EQ(cl.Cmd("AUTH TLS").code, 234);
  cl.SendRaw("USER test\r\nPASS secret pass\r\n");
  EXPECT_TRUE(cl.Closed());
  // Implicit mode: garbage as the first bytes.
  DriverOptions io = o;
  io.tls_required = TLSRequirement::kImplicitEncryption;
  TestServer implicit(io);
  RawClient raw(implicit.addr());
  raw.SendRaw(std::string(100, '\x16') + "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(raw.Closed());
  EXPECT_EQ(implicit.driver().disconnected(), 1);
  EXPECT_FALSE(implicit.log().Named("TLS handshake failed").empty());
}

TEST_F(EngineTest, IdleTimeout) {
  DriverOptions o;
  o.root = dir_.path();
  o.idle_timeout = 1;
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  FtpReply r = cl.Read(5s);
  EXPECT_EQ(r.text, "421 command timeout (1 seconds): closing control connection\r\n");
  EXPECT_TRUE(cl.Closed());
  auto recs = srv.log().Named("Client IDLE timeout");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kInfo);
  ASSERT_NE(recs[0].Find("clientId"), nullptr);
  EXPECT_EQ(recs[0].Find("clientId")->Text(), std::to_string(srv.driver().ids().at(0)));
  ASSERT_NE(recs[0].Find("err"), nullptr);
  EXPECT_NE(recs[0].Find("err")->Text().find("timeout"), std::string::npos);
}

TEST_F(EngineTest, UnknownCommandIsLoggedAsWarning) {
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  EXPECT_EQ(cl.Cmd("xyzw 1 2").code, 500);
  auto recs = srv.log().Named("Unknown command");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_EQ(recs[0].Find("command")->Text(), "XYZW");
}

// A client that opens the data connection and never reads: the transfer ends after the data
// timeout with a reply, and the session goes on.
TEST_F(EngineTest, DataConnectionNeverRead) {
  WriteFile(dir_.path() + "/big.bin", Pattern(32 << 20));
  DriverOptions o;
  o.root = dir_.path();
  o.connection_timeout = 1;
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  auto data = cl.Passive();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(cl.Cmd("RETR big.bin").code, 150);
  FtpReply r = cl.Read(20s);
  EXPECT_EQ(r.code, 426) << r.text;
  EXPECT_EQ(cl.Cmd("NOOP").code, 200);
  auto errs = srv.driver().recorder().Get(srv.driver().recorder().transfer_errors);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("/big.bin: "), std::string::npos) << errs[0];
}

// When no thread can be started, only that connection (421, "refused") or that transfer (451,
// a failed transfer) is turned away; the server and the session go on.
TEST_F(EngineTest, NoThreadRefusesOnlyThatConnectionOrTransfer) {
  WriteFile(dir_.path() + "/a.txt", "hello");
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  const std::string no_thread = "start thread: Resource temporarily unavailable";

  FailThreadStarts(1);
  RawClient refused(srv.addr());
  EXPECT_EQ(refused.Read().text,
            "421 Service not available, closing control connection: " + no_thread + "\r\n");
  EXPECT_TRUE(refused.Closed());
  auto recs = srv.log().Named("refused");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_EQ(recs[0].Find("remote")->Text(), "127.0.0.1");
  EXPECT_EQ(recs[0].Find("reason")->Text(), no_thread);
  EXPECT_EQ(srv.driver().disconnected(), 0);  // never a client of the driver

  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  auto data = cl.Passive();
  ASSERT_NE(data, nullptr);
  FailThreadStarts(1);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  EXPECT_EQ(cl.Read().text, "451 Could not start the transfer: " + no_thread + "\r\n");
  EXPECT_EQ(srv.driver().recorder().Get(srv.driver().recorder().transfer_errors),
            (std::vector<std::string>{"/a.txt: " + no_thread}));
  EXPECT_EQ(srv.log().Named("Transfer not started").size(), 1u);
  // The session goes on, transfers included.
  data = cl.Passive();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  EXPECT_EQ(ReadToEnd(*data), "hello");
  EXPECT_EQ(cl.Read().code, 226);
}

TEST_F(EngineTest, PassiveConnectionNeverMade) {
  WriteFile(dir_.path() + "/a.txt", "hello");
  DriverOptions o;
  o.root = dir_.path();
  o.connection_timeout = 1;
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  ASSERT_EQ(cl.Cmd("PASV").code, 227);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  FtpReply r = cl.Read(20s);
  EXPECT_EQ(r.code, 425) << r.text;
  EXPECT_NE(r.text.find("timed out"), std::string::npos) << r.text;
  EXPECT_EQ(cl.Cmd("NOOP").code, 200);
}

TEST_F(EngineTest, PassiveConnectionFromAnotherAddressIsRefused) {
  WriteFile(dir_.path() + "/a.txt", "hello");
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  FtpReply pasv = cl.Cmd("PASV");
  ASSERT_EQ(pasv.code, 227);
  int h[6];
  ASSERT_EQ(std::sscanf(pasv.text.c_str() + pasv.text.find('('), "(%d,%d,%d,%d,%d,%d)", &h[0],
                        &h[1], &h[2], &h[3], &h[4], &h[5]),
            6);
  const auto port = static_cast<uint16_t>(h[4] * 256 + h[5]);
  UniqueFd thief = ConnectFromOtherAddress(port);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  // The thief gets nothing but the end of the stream.
  char buf[16];
  const timeval tv{10, 0};
  ::setsockopt(thief.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(::recv(thief.get(), buf, sizeof buf, 0), 0);
  // The wait goes on, and the real client still gets the file.
  auto data = DialTCP(JoinHostPort("127.0.0.1", port), 5s);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(ReadToEnd(**data), "hello");
  EXPECT_EQ(cl.Read().code, 226);
  auto recs = srv.log().Named("Refused data connection");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_EQ(recs[0].Find("remoteAddr")->Text().rfind("127.0.0.2:", 0), 0u);
}

TEST_F(EngineTest, UploadOverTheLimit) {
  DriverOptions o;
  o.root = dir_.path();
  o.max_size = 100;
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  auto data = cl.Passive();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(cl.Cmd("STOR big.bin").code, 150);
  (void)data->Write(Pattern(200));
  data->CloseWrite();
  FtpReply r = cl.Read();
  EXPECT_EQ(r.text,
            "550 Issue during transfer: write /big.bin: file is larger than the upload limit\r\n");
  Recorder& rec = srv.driver().recorder();
  EXPECT_EQ(
      rec.Get(rec.transfer_errors),
      std::vector<std::string>{"/big.bin: write /big.bin: file is larger than the upload limit"});
  EXPECT_EQ(rec.Get(rec.closed), std::vector<std::string>{"/big.bin"});
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// A download the client stops reading, and an upload whose client stops sending without
// closing: ABOR ends either as a failed transfer, never as a complete one.
TEST_F(EngineTest, AbortDuringTransfer) {
  WriteFile(dir_.path() + "/big.bin", Pattern(32 << 20));
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  for (const char* command : {"RETR big.bin", "STOR up.bin"}) {
    RawClient cl(srv.addr());
    ASSERT_EQ(cl.Read().code, 220);
    ASSERT_TRUE(cl.Login());
    auto data = cl.Passive();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(cl.Cmd(command).code, 150) << command;
    // The transfer is under way before ABOR: bytes arrived on the other side.
    if (command[0] == 'S') {
      ASSERT_TRUE(data->Write(Pattern(100'000)).has_value());
      for (int i = 0; i < 1000 && FileSize(dir_.path() + "/up.bin") < 100'000; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(FileSize(dir_.path() + "/up.bin"), 100'000) << command;
    } else {
      std::string got(64 * 1024, '\0');
      size_t have = 0;
      data->SetReadDeadline(DeadlineAfter(10s));
      while (have < got.size()) {
        auto n = data->Read(std::span(got).subspan(have));
        ASSERT_TRUE(n.has_value() && *n > 0) << command;
        have += *n;
      }
    }
    cl.SendRaw(
        "\xff\xf4\xff\xf2"
        "ABOR\r\n");
    FtpReply first = cl.Read();
    FtpReply second = cl.Read();
    EXPECT_EQ(first.code, 426) << command << ": " << first.text;
    EXPECT_EQ(second.text, "226 ABOR successful\r\n") << command;
    EXPECT_EQ(cl.Cmd("NOOP").code, 200) << command;
  }
  Recorder& rec = srv.driver().recorder();
  const auto errs = rec.Get(rec.transfer_errors);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].rfind("/big.bin: ", 0), 0u) << errs[0];
  EXPECT_EQ(errs[1].rfind("/up.bin: ", 0), 0u) << errs[1];
}

TEST_F(EngineTest, RestartAndAppend) {
  WriteFile(dir_.path() + "/a.txt", "0123456789");
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  // RETR from an offset.
  auto d1 = cl.Passive();
  EXPECT_EQ(cl.Cmd("REST 4").code, 350);
  EXPECT_EQ(cl.Cmd("RETR a.txt").code, 150);
  EXPECT_EQ(ReadToEnd(*d1), "456789");
  EXPECT_EQ(cl.Read().code, 226);
  // STOR at an offset keeps what lies before it.
  auto d2 = cl.Passive();
  EXPECT_EQ(cl.Cmd("REST 8").code, 350);
  EXPECT_EQ(cl.Cmd("STOR a.txt").code, 150);
  (void)d2->Write("XYZ");
  d2->Close();
  EXPECT_EQ(cl.Read().code, 226);
  EXPECT_EQ(ReadHostFile(dir_.path() + "/a.txt"), "01234567XYZ");
  // APPE writes at the end whatever REST said.
  auto d3 = cl.Passive();
  EXPECT_EQ(cl.Cmd("REST 2").code, 350);
  EXPECT_EQ(cl.Cmd("APPE a.txt").code, 150);
  (void)d3->Write("!");
  d3->Close();
  EXPECT_EQ(cl.Read().code, 226);
  EXPECT_EQ(ReadHostFile(dir_.path() + "/a.txt"), "01234567XYZ!");
  // A plain STOR replaces the file.
  auto d4 = cl.Passive();
  EXPECT_EQ(cl.Cmd("STOR a.txt").code, 150);
  (void)d4->Write("new");
  d4->Close();
  EXPECT_EQ(cl.Read().code, 226);
  EXPECT_EQ(ReadHostFile(dir_.path() + "/a.txt"), "new");
}

TEST_F(EngineTest, CloseClientById) {
  DriverOptions o;
  o.root = dir_.path();
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_EQ(srv.driver().ids().size(), 1u);
  const uint32_t id = srv.driver().ids()[0];
  EXPECT_TRUE(srv.server().CloseClient(id + 100).Is(ErrorKind::kNotFound));
  EXPECT_FALSE(srv.server().CloseClient(id));
  EXPECT_TRUE(cl.Closed());
  for (int i = 0; i < 1000 && srv.server().ClientCount() != 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.server().ClientCount(), 0u);
  EXPECT_EQ(srv.driver().disconnected(), 1);
}

TEST_F(EngineTest, PassivePortRangeAndPublicHost) {
  DriverOptions o;
  o.root = dir_.path();
  o.public_host = "192.0.2.7";
  o.passive_range = PortRange{40100, 40109};
  TestServer srv(o);
  RawClient cl(srv.addr());
  ASSERT_EQ(cl.Read().code, 220);
  ASSERT_TRUE(cl.Login());
  FtpReply r = cl.Cmd("PASV");
  ASSERT_EQ(r.code, 227);
  int h[6];
  ASSERT_EQ(std::sscanf(r.text.c_str() + r.text.find('('), "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1],
                        &h[2], &h[3], &h[4], &h[5]),
            6);
  EXPECT_EQ(std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                std::to_string(h[3]),
            "192.0.2.7");
  const int port = h[4] * 256 + h[5];
  EXPECT_GE(port, 40100);
  EXPECT_LE(port, 40109);
  FtpReply e = cl.Cmd("EPSV");
  ASSERT_EQ(e.code, 229);
  const int eport = std::atoi(e.text.c_str() + e.text.find("|||") + 3);
  EXPECT_GE(eport, 40100);
  EXPECT_LE(eport, 40109);
}

}  // namespace
}  // namespace tarnwick::ftpd::engine::testing
