// The FTP listener with the real account store, file system and guard: logins, permissions,
// limits, events and sessions, driven by a raw control client and by curl and lftp.
#include <sys/stat.h>

#include "ftpd/test_util.h"
#include "support/file_size_limit.h"

namespace tarnwick::ftpd::testing {
namespace {

using namespace std::chrono_literals;
using engine::testing::Pattern;
using engine::testing::ProcessResult;
using engine::testing::ReadToEnd;
using engine::testing::RunProgram;
using engine::testing::SameBytes;
using engine::testing::SameTree;
using engine::testing::Tree;
using engine::testing::WriteFile;
using testutil::ReadHostFile;


// Three shapes of account: alice may do everything, bob has no delete permission, and carol's home
// is a path that HomeUnavailable fills with a regular file. Tests depend on these differences, so
// changing a permission here changes what they prove.
std::vector<config::UserConfig> Accounts() {
  return {Account("alice", kAll), Account("bob", {"read", "write", "list"}),
          Account("carol", kAll, "carol-is-a-file")};
}

// An empty tls_mode together with "ftps" gives explicit TLS, where the session starts in plain
// text; "implicit" has to be asked for by name.
SetupOptions Listening(std::string protocol = "ftp", std::string tls_mode = "") {
  SetupOptions o;
  o.protocol = std::move(protocol);
  o.tls_mode = std::move(tls_mode);
  o.users = Accounts();
  return o;
}

SetupOptions WithSecurity(SetupOptions o, const config::SecurityConfig& sec) {
  o.security = sec;
  return o;
}

// One Options object serves both attempts. Protocol goes back to "ftp" before the second, so that
// the missing TLS configuration can't hide the complaint about "3000", which has no dash and so is
// no range.
TEST(Ftpd, NewRefusesBadSetups) {
  Options o;
  o.Config.Protocol = "ftps";
  o.Config.Bind = "127.0.0.1";
  auto no_tls = Server::New(o);
  ASSERT_FALSE(no_tls.has_value());
  EXPECT_EQ(no_tls.error().message(), "ftps: no TLS configuration");
  o.Config.Protocol = "ftp";
  o.Config.PassivePorts = "3000";
  auto bad_range = Server::New(o);
  ASSERT_FALSE(bad_range.has_value());
  EXPECT_EQ(bad_range.error().message(), "passive_ports \"3000\": want \"start-end\"");
}

TEST(Ftpd, GreetingStatusAndLogin) {
  TestListener l(Listening());
  RawClient cl(l.addr());
  EXPECT_EQ(cl.Read().text, "220 Welcome\r\n");
  EXPECT_EQ(cl.Cmd("USER alice").code, 331);
  EXPECT_EQ(cl.Cmd("PASS " + std::string(kPassword)).text, "230 Password ok, continue\r\n");
  FtpReply stat = cl.Cmd("STAT");
  EXPECT_NE(stat.text.find("\r\ntarnwick\r\n"), std::string::npos) << stat.text;
  // The home folder was made below the root.
  EXPECT_EQ(cl.Cmd("MKD docs").code, 257);
  EXPECT_TRUE(std::filesystem::is_directory(l.root() + "/alice/docs"));

  // ASSERT rather than EXPECT, because list[0] below would read past the end of an empty list.
  ASSERT_EQ(l.server().Sessions(), 1u);
  const auto list = l.server().SessionList();
  EXPECT_EQ(list[0].Protocol, "ftp");
  EXPECT_EQ(list[0].User, "alice");
  // The server's remote address is the client's local one, which ties the session and the events
  // to this very connection.
  EXPECT_EQ(list[0].Remote, cl.conn().LocalAddr());

  auto connect = l.log().Named("connect");
  ASSERT_EQ(connect.size(), 1u);
  // Keys() is compared as a whole vector, so an added, missing or reordered attribute fails the
  // test too.
  EXPECT_EQ(connect[0].Keys(), (std::vector<std::string>{"proto", "remote"}));
  EXPECT_EQ(connect[0].Text("remote"), cl.conn().LocalAddr());
  auto login = l.log().Named("login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].Keys(), (std::vector<std::string>{"proto", "remote", "user", "method"}));
  EXPECT_EQ(login[0].Text("user"), "alice");
  EXPECT_EQ(login[0].Text("method"), "password");
  auto mkdir = l.log().Named("mkdir");
  ASSERT_EQ(mkdir.size(), 1u);
  EXPECT_EQ(mkdir[0].Text("proto"), "ftp");
  EXPECT_EQ(mkdir[0].Text("user"), "alice");

  EXPECT_EQ(cl.Cmd("QUIT").code, 221);
  // The 221 reply doesn't prove that the server has already dropped the session, so both the
  // session list and the disconnect event are waited for.
  EXPECT_TRUE(l.WaitNoSessions());
  auto disconnect = l.log().WaitFor("disconnect");
  ASSERT_EQ(disconnect.size(), 1u);
  EXPECT_EQ(disconnect[0].Text("remote"), cl.conn().LocalAddr());
}

// One password attempt per connection: two wrong logins take two connections.
TEST(Ftpd, WrongPasswordsEachCostAConnection) {
  TestListener l(Listening());
  // One name exists and the other doesn't. Both must get the same reply, so that a client can't
  // learn from it which accounts exist; only the log tells them apart.
  for (const std::string user : {"alice", "nobody"}) {
    RawClient cl(l.addr());
    ASSERT_EQ(cl.Read().code, 220);
    EXPECT_EQ(cl.Cmd("USER " + user).code, 331);
    EXPECT_EQ(cl.Cmd("PASS wrong").text,
              "530 Authentication error: invalid username or password\r\n");
    EXPECT_TRUE(cl.Closed());
  }
  auto failed = l.log().Named("login_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Text("user"), "alice");
  EXPECT_EQ(failed[0].level, Level::kWarn);
  // A plain wrong password carries no reason; the attribute appears when the address is blocked,
  // as the next test checks.
  EXPECT_FALSE(failed[0].Has("reason"));
  EXPECT_EQ(failed[1].Text("user"), "nobody");
  EXPECT_EQ(l.log().WaitFor("disconnect", 2).size(), 2u);
}

TEST(Ftpd, BlockedAddressGetsNoPasswordCheck) {
  config::SecurityConfig sec;
  // One failure is enough for a ban, so the single wrong password sent by the second connection
  // below blocks the address for both.
  sec.MaxLoginFailures = 1;
  sec.BanMinutes = 10;
  TestListener l(WithSecurity(Listening(), sec));
  // Connected before the ban (the guard refuses new connections of a banned address itself).
  RawClient cl(l.addr());
  // Reading the greeting first proves that the server has taken this connection before the ban
  // starts.
  ASSERT_EQ(cl.Read().code, 220);
  {
    RawClient first(l.addr());
    ASSERT_EQ(first.Read().code, 220);
    EXPECT_EQ(first.Cmd("USER alice").code, 331);
    EXPECT_EQ(first.Cmd("PASS wrong").code, 530);
  }
  ASSERT_EQ(l.log().Count("blocked"), 1u);
  // Taken after the wrong attempt, which may itself have cost a comparison. If the count is
  // unchanged after the correct password, the refusal came without looking at it.
  const int compares = l.compares();
  EXPECT_EQ(cl.Cmd("USER alice").code, 331);
  EXPECT_EQ(cl.Cmd("PASS " + std::string(kPassword)).text,
            "530 Authentication error: too many wrong passwords; try again later\r\n");
  EXPECT_TRUE(cl.Closed());
  EXPECT_EQ(l.compares(), compares);
  auto failed = l.log().Named("login_failed");
  // The first record belongs to the wrong password, the second to the blocked attempt, so the
  // reason is looked for in failed[1].
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].Text("reason"), "address is blocked");
}

TEST(Ftpd, HomeUnavailable) {
  TestListener l(Listening());
  // A regular file now sits where carol's home folder should be. Her password is correct, so the
  // login gets past that check and fails on the folder.
  WriteFile(l.root() + "/carol-is-a-file", "x");
  RawClient cl(l.addr());
  ASSERT_EQ(cl.Read().code, 220);
  EXPECT_EQ(cl.Cmd("USER carol").code, 331);
  EXPECT_EQ(cl.Cmd("PASS " + std::string(kPassword)).text,
            "530 Authentication error: home folder is unavailable\r\n");
  EXPECT_TRUE(cl.Closed());
  auto e = l.log().Named("home_unavailable");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, Level::kError);
  EXPECT_EQ(e[0].Text("user"), "carol");
  EXPECT_FALSE(e[0].Text("error").empty());
}

// Write without Delete: new files yes, overwriting no, resuming yes.
TEST(Ftpd, WriteWithoutDelete) {
  TestListener l(Listening());
  // The size matters: REST 100 further down resumes exactly at the end of these 100 bytes.
  WriteFile(l.root() + "/bob/old.bin", std::string(100, 'a'));
  auto cl = l.LoggedIn("bob");
  // Each transfer needs a data connection of its own, opened before the command that uses it. That
  // is why this test asks for three.
  auto d1 = cl->Passive();
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(cl->Cmd("STOR new.bin").code, 150);
  (void)d1->Write("fresh");
  // Closing the data connection is what marks the end of the file in an FTP upload, so it has to
  // come before waiting for the 226.
  d1->Close();
  EXPECT_EQ(cl->Read().code, 226);
  EXPECT_EQ(ReadHostFile(l.root() + "/bob/new.bin"), "fresh");

  auto d2 = cl->Passive();
  ASSERT_NE(d2, nullptr);
  // The refusal arrives in place of the 150, before any data is sent, so old.bin keeps its
  // contents for the resume below.
  FtpReply r = cl->Cmd("STOR old.bin");
  EXPECT_EQ(r.text, "550 Could not access file: open /old.bin: permission denied\r\n");
  auto denied = l.log().Named("denied");
  // Checked here because the DELE and RNTO further down are refused as well and might add records
  // of their own.
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Text("op"), "open");
  EXPECT_EQ(denied[0].Text("path"), "/old.bin");

  auto d3 = cl->Passive();
  ASSERT_NE(d3, nullptr);
  // An offset equal to the file's length overwrites nothing, so it passes without the delete
  // permission: 100 bytes of 'a' plus 4 of 'b' leave 104.
  EXPECT_EQ(cl->Cmd("REST 100").code, 350);
  EXPECT_EQ(cl->Cmd("STOR old.bin").code, 150);
  (void)d3->Write("bbbb");
  d3->Close();
  EXPECT_EQ(cl->Read().code, 226);
  EXPECT_EQ(ReadHostFile(l.root() + "/bob/old.bin"), std::string(100, 'a') + "bbbb");
  EXPECT_EQ(cl->Cmd("DELE new.bin").code, 550);
  // RNFR merely names the source and is accepted; the refusal comes at RNTO, whose target already
  // exists and would be replaced.
  EXPECT_EQ(cl->Cmd("RNFR new.bin").code, 350);
  EXPECT_EQ(cl->Cmd("RNTO old.bin").code, 550);
}

TEST(Ftpd, UploadOverTheLimit) {
  config::SecurityConfig sec;
  // The upload below is 2 << 20 = 2097152 bytes, about twice this limit. The result of its Write
  // is ignored, since the server may stop reading partway.
  sec.MaxUploadMB = 1;
  TestListener l(WithSecurity(Listening(), sec));
  auto cl = l.LoggedIn("alice");
  auto d = cl->Passive();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cl->Cmd("STOR big.bin").code, 150);
  (void)d->Write(Pattern(2 << 20));
  d->Close();
  FtpReply r = cl->Read();
  EXPECT_EQ(r.text,
            "550 Issue during transfer: write /big.bin: file is larger than the upload limit\r\n");
  auto failed = l.log().Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("path"), "/big.bin");
  // The log gets the bare reason, with the path as a separate attribute, while the client's reply
  // puts "write /big.bin: " in front.
  EXPECT_EQ(failed[0].Text("error"), "file is larger than the upload limit");
  // A new file that crossed the limit is not left behind.
  EXPECT_FALSE(std::filesystem::exists(l.root() + "/alice/big.bin"));
}
// A write the disk refuses (the process's file size limit, which fails like a full disk) ends
// the upload as failed with that error, as over SFTP.
TEST(Ftpd, AWriteTheDiskRefusesEndsTheUploadAsFailed) {
  // Four times this much is sent, 262144 bytes against a limit of 65536, so the refusal comes in
  // the middle of the transfer.
  constexpr size_t kRoom = 64 * 1024;
  TestListener l(Listening());
  auto cl = l.LoggedIn("alice");
  auto d = cl->Passive();
  ASSERT_NE(d, nullptr);
  FtpReply r;
  {
    // The limit holds for the whole process, test code included, so the block keeps it to this one
    // transfer. The final reply is read inside the block, which makes sure the server has met the
    // failure before the limit goes away.
    testutil::FileSizeLimit full(kRoom);
    EXPECT_EQ(cl->Cmd("STOR full.bin").code, 150);
    (void)d->Write(Pattern(4 * kRoom));
    d->Close();
    r = cl->Read();
  }
  EXPECT_EQ(r.text, "550 Issue during transfer: write /full.bin: File too large\r\n");
  EXPECT_EQ(l.log().Count("upload"), 0u);
  auto failed = l.log().Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("path"), "/full.bin");
  EXPECT_EQ(failed[0].Text("error"), "write /full.bin: File too large");
}


TEST(Ftpd, DownloadCountsIntoTheSession) {
  TestListener l(Listening());
  WriteFile(l.root() + "/alice/a.bin", Pattern(5000));
  auto cl = l.LoggedIn("alice");
  auto d = cl->Passive();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cl->Cmd("RETR a.bin").code, 150);
  // ReadToEnd returns once the server closes the data connection; the 226 is then read from the
  // control connection.
  EXPECT_EQ(ReadToEnd(*d).size(), 5000u);
  EXPECT_EQ(cl->Read().code, 226);
  // Nothing waits here, so the test also requires the session's counters and the download event to
  // be in place before the 226 is sent.
  const auto list = l.server().SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].BytesDown, 5000);
  EXPECT_EQ(list[0].Files, 1);
  auto down = l.log().Named("download");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].Text("bytes"), "5000");
}

TEST(Ftpd, IdleTimeoutEvent) {
  // 1.5 s is announced as 2 whole seconds (rounded up).
  SetupOptions o = Listening();
  o.idle = 1500ms;
  TestListener l(o);
  auto cl = l.LoggedIn("alice");
  // No command is sent, so this reads a reply the server starts by itself. The 10 s allowance
  // leaves ample room for the 1.5 s timeout.
  FtpReply r = cl->Read(10s);
  EXPECT_EQ(r.text, "421 command timeout (2 seconds): closing control connection\r\n");
  EXPECT_TRUE(cl->Closed());
  auto idle = l.log().Named("idle_timeout");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].level, Level::kInfo);
  EXPECT_EQ(idle[0].Keys(), (std::vector<std::string>{"proto", "clientId", "err"}));
  // The engine's own message must not appear beside the renamed one; the MinLevel test below
  // checks that rewriting on its own.
  EXPECT_TRUE(l.log().Named("Client IDLE timeout").empty());
}

TEST(Ftpd, EngineWarningsReachTheLog) {
  TestListener l(Listening());
  RawClient cl(l.addr());
  ASSERT_EQ(cl.Read().code, 220);
  // The client gets an ordinary 500, and the same command makes the engine write the warning
  // checked next.
  EXPECT_EQ(cl.Cmd("BOGUS").code, 500);
  auto w = l.log().Named("Unknown command");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, Level::kWarn);
  EXPECT_EQ(w[0].Keys(), (std::vector<std::string>{"proto", "clientId", "command"}));
  // The engine's debug records stay out.
  EXPECT_TRUE(l.log().Named("Client connected").empty());
}

TEST(Ftpd, DisconnectAndStop) {
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, now counts on both sides
  // Counted before the listener exists, so that the comparison at the end shows whether Stop()
  // leaves any of its threads running.
  const int threads_before = engine::testing::ThreadCount();
  TestListener l(Listening());
  auto a = l.LoggedIn("alice");
  auto b = l.LoggedIn("bob");
  ASSERT_EQ(l.server().Sessions(), 2u);
  EXPECT_FALSE(l.server().Disconnect("000000000000"));
  std::string bob_id;
  // The session is looked up by user, so the test doesn't depend on the order of the list.
  for (const auto& s : l.server().SessionList()) {
    if (s.User == "bob") bob_id = s.ID;
  }
  ASSERT_FALSE(bob_id.empty());
  EXPECT_TRUE(l.server().Disconnect(bob_id));
  EXPECT_TRUE(b->Closed());
  // The client can see its connection close before the server has removed the session, so this
  // polls for up to 2000 × 5 ms, about 10 s.
  for (int i = 0; i < 2000 && l.server().Sessions() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(l.server().Sessions(), 1u);
  l.Stop();
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(l.server().Sessions(), 0u);
  EXPECT_EQ(l.log().Count("disconnect"), 2u);
  // The listener object is still alive here, so the threads must have ended through Stop() and not
  // through its destructor.
  EXPECT_EQ(engine::testing::ThreadCount(), threads_before);
}

TEST(Ftpd, ExplicitNeedsTLSFirst) {
  TestListener l(Listening("ftps"));
  RawClient cl(l.addr());
  ASSERT_EQ(cl.Read().code, 220);
  EXPECT_EQ(cl.Cmd("USER alice").text, "421 TLS is required\r\n");
  EXPECT_TRUE(cl.Closed());
  // Waiting for the disconnect comes first, because the total below is final only after it. Two
  // records in all means that the refused USER left no login_failed event.
  EXPECT_EQ(l.log().WaitFor("disconnect").size(), 1u);
  EXPECT_EQ(l.log().Count("connect"), 1u);
  EXPECT_EQ(l.log().Records().size(), 2u);
}

TEST(Ftpd, PlainFtpRefusesAuth) {
  TestListener l(Listening());
  RawClient cl(l.addr());
  ASSERT_EQ(cl.Read().code, 220);
  EXPECT_EQ(cl.Cmd("AUTH TLS").text,
            "550 Cannot get a TLS config: TLS is not enabled on this server\r\n");
}

// The guard drops a refused address before any TLS byte is exchanged.
TEST(Ftpd, ImplicitRefusedBeforeHandshake) {
  config::SecurityConfig sec;
  // The test client dials over loopback, so this entry refuses its own address.
  sec.Deny = {"127.0.0.1"};
  TestListener l(WithSecurity(Listening("ftps", "implicit"), sec));
  auto c = DialTCP(l.addr(), 5s);
  ASSERT_TRUE(c.has_value());
  (*c)->SetReadDeadline(DeadlineAfter(10s));
  char buf[64];
  auto n = (*c)->Read(buf);
  // Closed without a byte (a handshake would have waited for our hello instead).
  EXPECT_TRUE(!n || *n == 0);
  auto refused = l.log().WaitFor("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text("proto"), "ftps");
  // A refused address leaves a refused event and no connect event, so the two can be counted
  // apart.
  EXPECT_TRUE(l.log().Named("connect").empty());
}

// ---- real clients ----

struct ClientCase {
  // The pairs used are ftp with an empty mode, ftps with an empty mode (explicit TLS) and ftps
  // with "implicit".
  std::string protocol;
  std::string tls_mode;
};

class FtpdClients : public ::testing::TestWithParam<ClientCase> {};

TEST_P(FtpdClients, CurlAndLftp) {
  const ClientCase& c = GetParam();
  TestListener l(Listening(c.protocol, c.tls_mode));
  TempDir local;
  const std::string big = Pattern(2 << 20, 5);
  WriteFile(local.Path("up.bin"), big);
  const std::string scheme = c.tls_mode == "implicit" ? "ftps" : "ftp";
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(l.port());
  std::vector<std::string> curl = {"curl", "-sS", "--max-time", "60", "-u",
                                   "alice:" + std::string(kPassword)};
  // -k accepts the test server's certificate without verifying it. --ssl-reqd makes curl fail if
  // TLS can't be had, where a weaker option could carry on in plain text and still pass.
  if (c.protocol == "ftps") curl.push_back("-k");
  if (c.protocol == "ftps" && c.tls_mode.empty()) curl.push_back("--ssl-reqd");
  // Every call starts a fresh curl with its own login. curl's 60 s limit is shorter than the 90 s
  // given to the process, so a stall ends with curl's own error message in the output.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = curl;
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProgram(argv, 90s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r;
  };
  run({"-T", local.Path("up.bin"), url + "/up.bin"});
  EXPECT_TRUE(SameBytes(ReadHostFile(l.root() + "/alice/up.bin"), big));
  run({"-o", local.Path("down.bin"), url + "/up.bin"});
  EXPECT_TRUE(SameBytes(ReadHostFile(local.Path("down.bin")), big));
  // curl sends the -Q commands in order on one connection before it lists the folder. RNTO needs
  // the RNFR directly before it, and sub has to exist by then.
  run({"-Q", "MKD sub", "-Q", "RNFR up.bin", "-Q", "RNTO sub/moved.bin", url + "/"});
  EXPECT_TRUE(std::filesystem::exists(l.root() + "/alice/sub/moved.bin"));
  // -l asks for names alone, so the output can be compared exactly.
  EXPECT_EQ(run({"-l", url + "/sub/"}).output, "moved.bin\n");
  EXPECT_FALSE(l.log().Named("upload").empty());
  EXPECT_FALSE(l.log().Named("download").empty());
  EXPECT_FALSE(l.log().Named("rename").empty());

  if (c.tls_mode == "implicit") return;  // lftp mirrors over FTP and explicit FTPS
  // The tree covers nested folders, a file of 300000 bytes and an empty file, which has to survive
  // the trip as well.
  WriteFile(local.Path("tree/a/one.txt"), "one\n");
  WriteFile(local.Path("tree/a/b/two.bin"), Pattern(300000, 9));
  WriteFile(local.Path("tree/three.txt"), "");
  // fail-exit makes lftp stop with an error at the first failed command; without it, a failed
  // upload could be hidden by the commands after it.
  std::string script =
      "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; "
      "set net:reconnect-interval-base 1; ";
  // The explicit case forces TLS on the control and data connections. The plain case turns it off,
  // so that lftp doesn't try AUTH against a server that refuses it.
  script += c.protocol == "ftps"
                ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                  "set ssl:verify-certificate no; "
                : "set ftp:ssl-allow false; ";
  script += "open -u 'alice," + std::string(kPassword) + "' -p " + std::to_string(l.port()) +
            " ftp://127.0.0.1; ";
  // -R uploads the tree, and the second mirror brings it back into a new folder. /mirror is a path
  // inside alice's home.
  script += "mirror -R --no-perms '" + local.Path("tree") + "' /mirror; ";
  script += "mirror --no-perms /mirror '" + local.Path("back") + "'; ";
  // HOME points to the temporary folder, so the lftp settings of whoever runs the test have no
  // effect.
  ProcessResult r = RunProgram({"lftp", "-c", script}, 120s, {"HOME=" + local.path()});
  ASSERT_EQ(r.status, 0) << r.output;
  // Comparing the server's copy as well as the returned one shows which direction went wrong.
  EXPECT_TRUE(SameTree(Tree(l.root() + "/alice/mirror"), Tree(local.Path("tree"))));
  EXPECT_TRUE(SameTree(Tree(local.Path("back")), Tree(local.Path("tree"))));
}

INSTANTIATE_TEST_SUITE_P(Ftpd, FtpdClients,
                         ::testing::Values(ClientCase{"ftp", ""}, ClientCase{"ftps", ""},
                                           ClientCase{"ftps", "implicit"}),
                         [](const auto& info) {
                           // Names the cases ftp, ftps and ftps_implicit. GoogleTest needs them to
                           // be unique, so the two ftps cases must differ by the suffix.
                           return info.param.protocol +
                                  (info.param.tls_mode.empty() ? "" : "_implicit");
                         });

// ---- the log filter ----

TEST(MinLevel, PassesWarningsAndRewritesTheIdleRecord) {
  LogCapture capture;
  Logger base = capture.logger();
  // The filter wraps a handler that already carries proto, which is why proto comes first in the
  // keys of every record below.
  Logger engine_log = Logger(NewMinLevel(base.With({{"proto", "ftp"}}).handler()));
  EXPECT_FALSE(engine_log.Enabled(Level::kDebug));
  // Info has to count as enabled although "Something else" is dropped: the idle record arrives at
  // that level, and a level check can't see the message.
  EXPECT_TRUE(engine_log.Enabled(Level::kInfo));
  engine_log.Debug("Client connected", {{"clientId", 1}});
  engine_log.Info("Something else", {{"clientId", 1}});
  // This one Info record passes, renamed to idle_timeout and without remoteAddr.
  engine_log.Info("Client IDLE timeout", {{"clientId", 7}, {"remoteAddr", "x"}, {"err", "t"}});
  engine_log.Warn("Unknown command", {{"clientId", 7}, {"command", "X"}});
  engine_log.With({{"extra", 1}}).Error("Accept failed", {{"err", "e"}});
  const auto all = capture.Records();
  // Five records went in. The Debug one and the unrelated Info one are gone, which leaves idle,
  // warning and error in the order they were logged.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "idle_timeout");
  EXPECT_EQ(all[0].level, Level::kInfo);
  EXPECT_EQ(all[0].Keys(), (std::vector<std::string>{"proto", "clientId", "err"}));
  EXPECT_EQ(all[1].message, "Unknown command");
  EXPECT_EQ(all[1].Keys(), (std::vector<std::string>{"proto", "clientId", "command"}));
  EXPECT_EQ(all[2].message, "Accept failed");
  EXPECT_EQ(all[2].Keys(), (std::vector<std::string>{"proto", "extra", "err"}));
  // Deriving keeps the filter in front.
  engine_log.With({{"extra", 1}}).Debug("Client connected");
  // Still three: a logger derived through With() drops Debug records just as its parent does.
  EXPECT_EQ(capture.Records().size(), 3u);
}

}  // namespace
}  // namespace tarnwick::ftpd::testing
