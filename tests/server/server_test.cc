/*
 * Checks how a server set starts, lists sessions, disconnects and stops, with scripted fakes in
 * place of the protocol servers, so no port is really bound. A test fills cfg.Servers and the
 * scripts, calls Start, then compares the set's answers with the states in fakes.built and the
 * records in log. Scripts must be in place before Start, because each fake copies its script when
 * it is built. Disabled servers get no fake, so an index into fakes.built can differ from the
 * configuration position that Addr and Sessions take. The Failures queue that carries errors out
 * of running servers is also tested by itself.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "config/test_util.h"
#include "guard/test_util.h"
#include "server/fake.h"
#include "server/test_util.h"

namespace tarnwick::server {
namespace {

using guard::testing::Capture;
using testing::Fakes;

// The port must stay below 55536: the fake reports port + 10000 as its bound port, cast to 16
// bits.
config::ServerConfig Srv(std::string proto, int64_t port, std::string bind = "127.0.0.1") {
  config::ServerConfig s;
  s.Protocol = std::move(proto);
  s.Bind = std::move(bind);
  s.Port = port;
  return s;
}

// Leaves the Server field alone: the fake hands the entry over as it is, so a position seen in a
// test was filled in by the set.
session::Info Sess(std::string id, std::string proto, std::string user) {
  session::Info info;
  info.ID = std::move(id);
  info.Protocol = std::move(proto);
  info.Remote = "192.0.2.9:50000";
  info.User = std::move(user);
  return info;
}

class ServerSetTest : public testing::SetFoldersTest {
 protected:
  Result<std::unique_ptr<Server>> Start() {
    return Server::Start(cfg, nullptr, log.logger(), fakes.builders());
  }

  Fakes fakes;
  Capture log;
};

TEST_F(ServerSetTest, StartsEveryEnabledServerWithItsKeyMaterialAndLogsListening) {
  cfg.Servers = {Srv("ftp", 2121), Srv("ftps", 2990), Srv("sftp", 2222, "0.0.0.0")};
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();

  // Fatal, because the lines below index the first three states.
  ASSERT_EQ(fakes.built.size(), 3u);
  EXPECT_EQ(fakes.built[0]->material, "none");
  EXPECT_EQ(fakes.built[1]->material, "certificate");
  EXPECT_EQ(fakes.built[2]->material, "host key ssh-ed25519");
  for (const auto& s : fakes.built) {
    EXPECT_EQ(s->params.RootDir, cfg.Root);
    ASSERT_NE(s->params.Users, nullptr);
    EXPECT_TRUE(s->listening());
  }
  // The key material was made in the data folder, for the next start to reuse.
  struct stat st {};
  EXPECT_EQ(::stat(Path("data/sftp-host-key").c_str(), &st), 0);
  EXPECT_EQ(::stat(Path("data/ftps-cert.pem").c_str(), &st), 0);

  auto listening = log.Named("listening");
  ASSERT_EQ(listening.size(), 3u);
  EXPECT_EQ(listening[0].Keys(), (std::vector<std::string>{"proto", "address"}));
  EXPECT_EQ(listening[0].level, Level::kInfo);
  EXPECT_EQ(listening[0].Text("proto"), "ftp");
  // The fake adds 10000 to the configured port, so 2121 logged as 12121 shows that the record
  // takes the listener's own address and not the configured one.
  EXPECT_EQ(listening[0].Text("address"), "127.0.0.1:12121");  // the bound address
  EXPECT_EQ(listening[2].Text("proto"), "sftp");
  EXPECT_EQ(listening[2].Text("address"), "0.0.0.0:12222");
  EXPECT_EQ((*set)->Addr(1), "127.0.0.1:12990");

  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the stop went
  // well.
  EXPECT_FALSE((*set)->Stop());
  for (const auto& s : fakes.built) {
    EXPECT_EQ(s->serve_calls(), 1);  // every accept loop ran and was joined by Stop
    EXPECT_FALSE(s->serving());
    EXPECT_EQ(s->stop_calls(), 1);
  }
}

// Whatever goes wrong with the third server, the two already listening are stopped again and the
// error names the server by protocol and configured address.
TEST_F(ServerSetTest, AStartFailureLeavesNothingListening) {
  // The two errors script the fake of the third server. Both stay empty where the set itself has
  // to fail, on an unknown protocol or on key files it cannot open.
  struct Case {
    const char* name;
    config::ServerConfig third;
    Error listen_error;
    Error build_error;
    std::string want;
  };
  config::ServerConfig missing_key = Srv("sftp", 2222, "0.0.0.0");
  missing_key.HostKeyFile = Path("no-such-key");
  config::ServerConfig missing_cert = Srv("ftps", 2990);
  // Neither file exists; the expected message names the certificate, so that one has to be opened
  // first.
  missing_cert.CertFile = Path("no-such-cert.pem");
  missing_cert.KeyFile = Path("no-such-key.pem");
  const Error in_use = Error::FromErrno(EADDRINUSE, "listen tcp 0.0.0.0:2121");
  const std::vector<Case> cases = {
      {"port in use",
       Srv("sftp", 2121, "0.0.0.0"),
       in_use,
       {},
       "sftp server on 0.0.0.0:2121: listen tcp 0.0.0.0:2121: Address already in use"},
      {"bad passive range",
       Srv("ftp", 2122),
       {},
       Error("passive_ports bad"),
       "ftp server on 127.0.0.1:2122: passive_ports bad"},
      {"unknown protocol",
       Srv("gopher", 70),
       {},
       {},
       R"(gopher server on 127.0.0.1:70: unknown protocol "gopher")"},
      {"host key",
       missing_key,
       {},
       {},
       "sftp server on 0.0.0.0:2222: host key: open " + Path("no-such-key") +
           ": No such file or directory"},
      {"certificate",
       missing_cert,
       {},
       {},
       "ftps server on 127.0.0.1:2990: certificate: open " + Path("no-such-cert.pem") +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the scripts and states of the previous case, so that the counts below start from zero.
    fakes = Fakes();
    fakes.scripts[c.third.Addr()].listen_error = c.listen_error;
    fakes.scripts[c.third.Addr()].build_error = c.build_error;
    config::ServerConfig disabled = Srv("ftp", 2121);
    disabled.Disabled = true;
    // The failing server sits at position 3: two servers listen before it, a disabled one is
    // passed over, and one more follows that must not be reached.
    cfg.Servers = {Srv("ftp", 2121), Srv("ftps", 2990), disabled, c.third, Srv("ftp", 2124)};

    auto set = Start();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), c.want);
    // The count depends on the case: a listen error comes after the fake was recorded, which gives
    // 3, while a build error, an unknown protocol or a missing key file ends the start with 2.
    ASSERT_GE(fakes.built.size(), 2u);
    EXPECT_FALSE(fakes.AnyListening());
    EXPECT_EQ(fakes.built[0]->stop_calls(), 1);
    EXPECT_EQ(fakes.built[1]->stop_calls(), 1);
    for (const auto& s : fakes.built) {
      // Zero calls even for the servers that did listen: serving may begin only after the whole
      // list has started.
      EXPECT_EQ(s->serve_calls(), 0);          // no accept loop ran
      EXPECT_NE(s->params.Config.Port, 2124);  // the server after the failing one was not built
    }
  }
}

// The set puts the server's name in front of the error; the errno must still be readable through
// that wrapping, so that a caller can tell a taken port from other failures.
TEST_F(ServerSetTest, PortInUseKeepsTheBindErrorInTheChain) {
  fakes.scripts["127.0.0.1:2121"].listen_error = Error::FromErrno(EADDRINUSE, "listen");
  cfg.Servers = {Srv("ftp", 2121)};
  auto set = Start();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().sys_errno(), EADDRINUSE);
}

TEST_F(ServerSetTest, RootAccountsAndDataFolderAreCheckedBeforeAnyServerIsBuilt) {
  cfg.Servers = {Srv("ftp", 2121)};
  {
    // Each block changes its own copy of cfg, so one block's fault cannot cause the next block's
    // error.
    config::Config c = cfg;
    c.Root = Path("missing");
    auto set = Server::Start(c, nullptr, log.logger(), fakes.builders());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "root: stat " + c.Root + ": No such file or directory");
    EXPECT_TRUE(set.error().Is(ErrorKind::kNotFound));
  }
  {
    config::Config c = cfg;
    c.Root = Write("plain-file", "x");
    auto set = Server::Start(c, nullptr, log.logger(), fakes.builders());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "root: " + c.Root + " is not a folder");
  }
  {
    config::Config c = cfg;
    config::UserConfig u;
    u.Username = "bob";
    u.PasswordHash = "not-a-hash";
    c.Users = {u};
    auto set = Server::Start(c, nullptr, log.logger(), fakes.builders());
    ASSERT_FALSE(set);
    // rfind with position 0 matches only at the start, so this is a prefix test; the reason after
    // the last colon is left open.
    EXPECT_EQ(
        set.error().message().rfind(R"(account "bob": password_hash is not a bcrypt hash: )", 0),
        0u)
        << set.error().message();
  }
  {
    // With DataDir and Dir both empty, the data folder would have to come from the environment,
    // which these two lines take away until the block ends.
    config::testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    config::testing::ScopedEnv home("HOME", nullptr);
    config::Config c = cfg;
    c.DataDir.clear();
    c.Dir.clear();
    auto set = Server::Start(c, nullptr, log.logger(), fakes.builders());
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message().rfind("data_dir: ", 0), 0u) << set.error().message();
  }
  // Nothing is cleared between the blocks, so these two checks cover all four failed starts.
  EXPECT_TRUE(fakes.built.empty());
  EXPECT_TRUE(log.Records().empty());
}

// The program's own files below the shared root would be served to the accounts: such a layout
// is refused before anything is built, also when a link leads into the root.
TEST_F(ServerSetTest, OwnFilesInsideTheRootAreRefused) {
  ASSERT_EQ(::symlink(cfg.Root.c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("share-two").c_str(), 0755), 0);
  struct Case {
    std::string root, dir, data_dir, key_file, host_key_file;
    std::string refused;  // what the message names; empty: the layout starts
  };
  const std::string share = Path("share");
  // The first two layouts start: a configuration folder may be the parent of the root, and
  // share-two merely shares the leading letters of share, so a plain text prefix test would
  // wrongly refuse it. The link/d/e row names folders that do not exist yet, so the link has to be
  // resolved in the part that does. The row with the link as root has the root itself as
  // configuration folder, which counts as inside. Under "/" both folders are inside, and the
  // configuration folder is the one reported.
  const Case cases[] = {
      {share, Path(""), Path("data"), "", "", ""},
      {share, Path("conf"), Path("share-two/data"), "", "", ""},
      {share, Path(""), share + "/data", "", "", "data folder " + share + "/data"},
      {share, share + "/conf", Path("data"), "", "", "configuration folder " + share + "/conf"},
      {share, Path(""), Path("link/d/e"), "", "", "data folder " + Path("link/d/e")},
      {Path("link"), share, Path("data"), "", "", "configuration folder " + share},
      {share, Path(""), Path("data"), share + "/tls.key", "", "key file " + share + "/tls.key"},
      {share, Path(""), Path("data"), "", Path("link/k"), "host key file " + Path("link/k")},
      {"/", Path(""), Path("data"), "", "", "configuration folder " + Path("")},
  };
  for (const Case& c : cases) {
    config::Config cf = cfg;
    cf.Root = c.root;
    cf.Dir = c.dir;
    cf.DataDir = c.data_dir;
    // An FTP server uses no key material, yet its key paths are checked like those of any other
    // server.
    config::ServerConfig sc = Srv("ftp", 2121);
    sc.KeyFile = c.key_file;
    sc.HostKeyFile = c.host_key_file;
    cf.Servers = {sc};
    fakes.built.clear();
    auto set = Server::Start(cf, nullptr, log.logger(), fakes.builders());
    if (c.refused.empty()) {
      EXPECT_TRUE(set) << c.data_dir << ": " << set.error().message();
      continue;
    }
    ASSERT_FALSE(set) << c.refused;
    // The message repeats the paths as configured: a root given as the link is named as the link,
    // not as the folder it leads to.
    EXPECT_EQ(set.error().message(), "root: " + c.root + " contains the program's " + c.refused +
                                         ", which would be served to the accounts; share a "
                                         "folder without it or move it out");
    EXPECT_TRUE(fakes.built.empty()) << c.refused;
  }
}

TEST_F(ServerSetTest, AllServersDisabledStartsAnEmptySet) {
  cfg.Servers = {Srv("ftp", 2121), Srv("sftp", 2222)};
  for (auto& s : cfg.Servers) s.Disabled = true;
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(fakes.built.empty());
  // The size counts configured slots, disabled ones included, so positions stay valid for callers.
  EXPECT_EQ((*set)->size(), 2u);
  EXPECT_TRUE((*set)->SessionList().empty());
  EXPECT_EQ((*set)->Addr(0), "");
  EXPECT_EQ((*set)->Sessions(1), 0u);
  EXPECT_FALSE((*set)->Stop());
}

// The disabled server at position 0 makes the two numberings differ: the sftp server is
// fakes.built[0] but must be reported as 1.
TEST_F(ServerSetTest, SessionsCarryTheirServersPositionInTheConfiguration) {
  config::ServerConfig off = Srv("ftp", 2121);
  off.Disabled = true;
  cfg.Servers = {off, Srv("sftp", 2222), Srv("ftps", 2990)};
  // The second session has an empty user and must be listed all the same.
  fakes.scripts["127.0.0.1:2222"].sessions = {Sess("aaaaaaaaaaa1", "sftp", "bob"),
                                              Sess("aaaaaaaaaaa2", "sftp", "")};
  fakes.scripts["127.0.0.1:2990"].sessions = {Sess("bbbbbbbbbbb1", "ftps", "eve")};
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();

  auto list = (*set)->SessionList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "aaaaaaaaaaa1");
  EXPECT_EQ(list[0].Server, 1);
  EXPECT_EQ(list[1].ID, "aaaaaaaaaaa2");
  EXPECT_EQ(list[1].Server, 1);
  EXPECT_EQ(list[2].ID, "bbbbbbbbbbb1");
  EXPECT_EQ(list[2].Server, 2);

  EXPECT_EQ((*set)->Addr(0), "");
  EXPECT_EQ((*set)->Sessions(0), 0u);
  EXPECT_EQ((*set)->Addr(1), "127.0.0.1:12222");
  EXPECT_EQ((*set)->Sessions(1), 2u);
  EXPECT_EQ((*set)->Sessions(2), 1u);
  EXPECT_EQ((*set)->Addr(3), "");  // outside the list
  EXPECT_EQ((*set)->Sessions(3), 0u);
}

TEST_F(ServerSetTest, DisconnectFindsTheSessionsServerAndLogsDisconnectForced) {
  cfg.Servers = {Srv("ftp", 2121), Srv("sftp", 2222)};
  fakes.scripts["127.0.0.1:2121"].sessions = {Sess("aaaaaaaaaaa1", "ftp", "ann")};
  fakes.scripts["127.0.0.1:2222"].sessions = {Sess("bbbbbbbbbbb1", "sftp", "bob")};
  fakes.scripts["127.0.0.1:2222"].disconnect_result = false;  // the server's answer is passed on
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();

  // An empty or unknown ID matches no listed session, so no server is asked and nothing is logged.
  EXPECT_FALSE((*set)->Disconnect(""));
  EXPECT_FALSE((*set)->Disconnect("cccccccccccc"));
  EXPECT_TRUE(log.Named("disconnect_forced").empty());

  EXPECT_TRUE((*set)->Disconnect("aaaaaaaaaaa1"));
  EXPECT_FALSE((*set)->Disconnect("bbbbbbbbbbb1"));
  // Each fake saw just its own session's ID, so the set asks the owning server rather than trying
  // them in turn.
  EXPECT_EQ(fakes.built[0]->disconnected(), (std::vector<std::string>{"aaaaaaaaaaa1"}));
  EXPECT_EQ(fakes.built[1]->disconnected(), (std::vector<std::string>{"bbbbbbbbbbb1"}));

  auto forced = log.Named("disconnect_forced");
  // Two records for two matched sessions: the second is logged although its server answered false.
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0].level, Level::kInfo);
  EXPECT_EQ(forced[0].Keys(), (std::vector<std::string>{"proto", "remote", "user", "id"}));
  EXPECT_EQ(forced[0].Text("proto"), "ftp");
  EXPECT_EQ(forced[0].Text("remote"), "192.0.2.9:50000");
  EXPECT_EQ(forced[0].Text("user"), "ann");
  EXPECT_EQ(forced[0].Text("id"), "aaaaaaaaaaa1");
  EXPECT_EQ(forced[1].Text("proto"), "sftp");
}

TEST_F(ServerSetTest, AServerFailingWhileRunningIsReportedOnceAndTheOthersKeepServing) {
  cfg.Servers = {Srv("ftp", 2121), Srv("sftp", 2222)};
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();
  const auto errs = (*set)->Errs();

  // Works whether or not Serve has been entered yet, because the fake checks for the error before
  // it sleeps.
  fakes.built[1]->FailServe(Error(ErrorKind::kIO, "accept: Too many open files"));
  // This token is never stopped, so Wait can return only with a failure; a lost report would hang
  // the test here.
  std::stop_source never;
  auto failure = errs->Wait(never.get_token());
  ASSERT_TRUE(failure.has_value());
  // The prefix has the protocol without the address, unlike the errors of a failed start.
  EXPECT_EQ(failure->message(), "sftp server: accept: Too many open files");
  EXPECT_TRUE(failure->Is(ErrorKind::kIO));
  EXPECT_FALSE(errs->TryTake().has_value());

  // The failed server keeps its slot and answers; the other one still serves.
  EXPECT_EQ((*set)->Addr(1), "127.0.0.1:12222");
  EXPECT_TRUE(fakes.built[0]->listening());
  // Serve runs on a thread of the set and may not have been entered yet, so wait for it before
  // comparing the exact count.
  EXPECT_TRUE(fakes.built[0]->WaitServeCalls(1));
  EXPECT_EQ(fakes.built[0]->serve_calls(), 1);

  EXPECT_FALSE((*set)->Stop());
  EXPECT_EQ(fakes.built[1]->stop_calls(), 1);  // stopped with the others
  EXPECT_FALSE(errs->TryTake().has_value());   // a clean stop reports nothing
}

TEST(FailuresTest, WaitEndsWhenStopIsRequestedAndPutNeverBlocks) {
  // Room for two failures, so the third Put below finds the queue full.
  Failures q(2);
  std::stop_source stop;
  // The request may come before or after Wait begins, and Wait must end either way. The thread
  // uses stop by reference, so stop is declared first and outlives it.
  std::jthread stopper([&stop] { stop.request_stop(); });
  EXPECT_FALSE(q.Wait(stop.get_token()).has_value());

  EXPECT_TRUE(q.Put(Error("one")));
  EXPECT_TRUE(q.Put(Error("two")));
  EXPECT_FALSE(q.Put(Error("three")));  // full: dropped rather than waiting
  // A failure already queued is taken even when the stop was requested too.
  auto first = q.Wait(stop.get_token());
  // The stop was requested by now, as the empty Wait above could not have returned otherwise.
  // Failures come out in the order they went in.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "one");
  EXPECT_EQ(q.TryTake()->message(), "two");
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST_F(ServerSetTest, StopStopsEveryServerAndJoinsTheirFailures) {
  cfg.Servers = {Srv("ftp", 2121), Srv("ftps", 2990), Srv("sftp", 2222)};
  fakes.scripts["127.0.0.1:2121"].stop_error =
      Error("close tcp 127.0.0.1:2121: bad file descriptor");
  fakes.scripts["127.0.0.1:2222"].stop_error =
      Error("close tcp 127.0.0.1:2222: bad file descriptor");
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();

  // The first server's error must not keep the later ones from being stopped. Messages are joined
  // by newlines in configuration order, and the ftps server, which stopped well, adds no line.
  Error err = (*set)->Stop();
  EXPECT_EQ(err.message(),
            "close tcp 127.0.0.1:2121: bad file descriptor\n"
            "close tcp 127.0.0.1:2222: bad file descriptor");
  for (const auto& s : fakes.built) {
    EXPECT_EQ(s->stop_calls(), 1);
    EXPECT_FALSE(s->serving());
  }
  // The set is not restarted or stopped twice.
  EXPECT_FALSE((*set)->Stop());
  EXPECT_EQ(fakes.built[0]->stop_calls(), 1);
}

// With one failure there is nothing to join, so the error keeps its kind as well as its message,
// and no server name is added.
TEST_F(ServerSetTest, ASingleStopFailureIsReturnedUnchanged) {
  cfg.Servers = {Srv("ftp", 2121), Srv("sftp", 2222)};
  fakes.scripts["127.0.0.1:2222"].stop_error = Error(ErrorKind::kClosed, "listener closed");
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();
  Error err = (*set)->Stop();
  EXPECT_EQ(err.message(), "listener closed");
  EXPECT_TRUE(err.Is(ErrorKind::kClosed));
}

TEST_F(ServerSetTest, DestroyingARunningSetStopsIt) {
  cfg.Servers = {Srv("ftp", 2121)};
  {
    // The set lives only in this block; leaving it runs the destructor, with no call to Stop.
    auto set = Start();
    ASSERT_TRUE(set) << set.error().message();
  }
  ASSERT_EQ(fakes.built.size(), 1u);
  EXPECT_EQ(fakes.built[0]->stop_calls(), 1);
  // The destructor must also wait for Serve to return, or this could still read true.
  EXPECT_FALSE(fakes.built[0]->serving());
}

}  // namespace
}  // namespace tarnwick::server
