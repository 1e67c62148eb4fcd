// The SSH side of the server: version line, authentication and its limits, deadlines and
// watchers, refused requests, sessions, stopping. Driven by real clients on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/net.h"
#include "base/thread.h"
#include "sftpd/server_fixture.h"

namespace tarnwick::sftpd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Eventually;
using testing::RunClient;
using testing::WriteHostFile;

class SftpTransportTest : public testing::ServerTest {
 protected:
  // Writes a Python client script; it gets the port as its first argument.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = tmp_.path() + "/" + name;
    WriteHostFile(path,
                  "import os, signal, sys, time, paramiko\n"
                  "port = int(sys.argv[1])\n"
                  "def connect(password='secret'):\n"
                  "    t = paramiko.Transport(('127.0.0.1', port))\n"
                  "    t.connect(username='alice', password=password)\n"
                  "    return t\n"
                  "def flood(t, send):\n"  // 64 MiB through send while the connection lasts
                  "    sent = 0\n"
                  "    try:\n"
                  "        while sent < (64 << 20) and t.is_active():\n"
                  "            send(b'x' * 32000)\n"
                  "            sent += 32000\n"
                  "    except Exception:\n"
                  "        pass\n"
                  "def wait_closed(t):\n"  // until the server ends the connection (30 s at most)
                  "    for _ in range(600):\n"
                  "        if not t.is_active():\n"
                  "            break\n"
                  "        time.sleep(0.05)\n"
                  "    print('active:', t.is_active(), flush=True)\n" +
                      body);
    return path;
  }

  // Waits until a started client script printed "ready".
  bool Ready(Child& client) {
    return Eventually([&] { return client.Output().find("ready") != std::string::npos; });
  }

  // The position of the first record named `name`, or -1.
  int IndexOf(const std::vector<std::string>& messages, std::string_view name) {
    auto it = std::find(messages.begin(), messages.end(), name);
    return it == messages.end() ? -1 : static_cast<int>(it - messages.begin());
  }

  // OpenSSH's ssh asking for the sftp subsystem, answering every password prompt (up to five)
  // with a wrong password. The password comes from an askpass program: sshpass gives up after
  // one wrong password.
  testing::RunResult SshWithWrongPasswords() {
    const std::string askpass = tmp_.path() + "/askpass.sh";
    WriteHostFile(askpass, "#!/bin/sh\necho wrong\n");
    ::chmod(askpass.c_str(), 0700);
    return RunClient({"ssh", "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
                      "-oPubkeyAuthentication=no", "-oNumberOfPasswordPrompts=5", "-p", port_,
                      "alice@127.0.0.1", "-s", "sftp"},
                     {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"});
  }
};

TEST_F(SftpTransportTest, VersionLine) {
  StartServer();
  auto conn = DialTCP("127.0.0.1:" + port_, 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->SetReadDeadline(DeadlineAfter(10s));
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, got.find('\n') + 1), "SSH-2.0-tarnwick\r\n");
}

// When no thread can be started for a connection, that connection alone is closed unserved and
// reported; the next one is served.
TEST_F(SftpTransportTest, ConnectionWithoutAThreadIsRefusedAlone) {
  StartServer();
  // What a client reads up to the first line end, or to the end of the stream.
  auto first_line = [&] {
    auto conn = DialTCP("127.0.0.1:" + port_, 5s);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return std::string();
    (*conn)->SetReadDeadline(DeadlineAfter(10s));
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      auto n = (*conn)->Read(buf);
      EXPECT_TRUE(n) << n.error().message();  // not the test's own deadline
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  FailThreadStarts(1);
  EXPECT_EQ(first_line(), "");
  auto refused = log_.WaitFor("refused", 1, 10s);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text("proto"), "sftp");
  EXPECT_EQ(refused[0].Text("remote"), "127.0.0.1");
  EXPECT_EQ(refused[0].Text("reason"), "start thread: Resource temporarily unavailable");
  EXPECT_TRUE(first_line().starts_with("SSH-2.0-tarnwick\r\n"));
}

TEST_F(SftpTransportTest, SilentClientIsClosedAtTheHandshakeDeadline) {
  testing::ServerSetup setup;
  setup.times.Handshake = 300ms;
  StartServer(setup);
  auto conn = DialTCP("127.0.0.1:" + port_, 5s);
  ASSERT_TRUE(conn);
  // Sends nothing; reads the version line, then the end of the stream.
  (*conn)->SetReadDeadline(DeadlineAfter(20s));
  char buf[256];
  bool eof = false;
  for (int i = 0; i < 100 && !eof; ++i) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();  // not the test's own deadline
    eof = *n == 0;
  }
  EXPECT_TRUE(eof);
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(SftpTransportTest, ThreeWrongPasswordsDisconnect) {
  testing::ServerSetup setup;
  config::SecurityConfig security;
  security.MaxLoginFailures = 3;
  security.BanMinutes = 5;
  setup.security = security;
  StartServer(setup);
  auto r = SshWithWrongPasswords();
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_NE(r.output.find("too many authentication failures"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto failed = log_.Named("login_failed");
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& f : failed) {
    EXPECT_EQ(f.level, Level::kWarn);
    EXPECT_EQ(f.Text("user"), "alice");
    EXPECT_EQ(f.Text("proto"), "sftp");
    EXPECT_FALSE(f.Has("reason"));
  }
  // Three LoginFailed calls: the third bans the address.
  EXPECT_EQ(log_.Count("blocked"), 1u);
  EXPECT_TRUE(log_.Named("login").empty());
}

TEST_F(SftpTransportTest, BlockedAddressCostsNoPasswordComparison) {
  auto compares = std::make_shared<std::atomic<int>>(0);
  testing::ServerSetup setup;
  setup.compare = [compares](std::string_view hash, std::string_view password) {
    compares->fetch_add(1);
    return auth::CompareHash(hash, password);
  };
  config::SecurityConfig security;
  security.MaxLoginFailures = 1;  // the first wrong password bans
  security.BanMinutes = 5;
  setup.security = security;
  StartServer(setup);
  auto r = SshWithWrongPasswords();
  EXPECT_EQ(r.exit_code, 255) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto failed = log_.Named("login_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_FALSE(failed[0].Has("reason"));
  EXPECT_EQ(failed[1].Text("reason"), "address is blocked");
  EXPECT_EQ(failed[2].Text("reason"), "address is blocked");
  EXPECT_EQ(compares->load(), 1);
  EXPECT_EQ(log_.Count("blocked"), 1u);  // not counted again
}

TEST_F(SftpTransportTest, RefusedRequestsLeaveSftpWorking) {
  StartServer();
  const std::string script = Script("refuse.py", R"(
t = connect()
try:
    t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555))
    print("direct-tcpip: opened")
except paramiko.ChannelException as e:
    print("direct-tcpip: refused", e.code)
print("global:", t.global_request("tcpip-forward", ("", 0), wait=True))
c = t.open_session()
try:
    c.exec_command("ls")
    print("exec: accepted")
except paramiko.SSHException:
    print("exec: refused")
c = t.open_session()
try:
    c.invoke_subsystem("shell")
    print("subsystem shell: accepted")
except paramiko.SSHException:
    print("subsystem shell: refused")
s = paramiko.SFTPClient.from_transport(t)
print("sftp listdir:", s.listdir("/"))
try:
    s.get_channel().invoke_subsystem("sftp")
    print("second sftp: accepted")
except paramiko.SSHException:
    print("second sftp: refused")
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // libssh refuses other channel types with "administratively prohibited" (1), not 3.
  EXPECT_NE(r.output.find("direct-tcpip: refused 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("global: None"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("exec: refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("subsystem shell: refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("sftp listdir: []"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("second sftp: refused"), std::string::npos) << r.output;
}

TEST_F(SftpTransportTest, OpenSshExecIsRefused) {
  StartServer();
  std::vector<std::string> argv = {"sshpass",
                                   "-p",
                                   "secret",
                                   "ssh",
                                   "-oStrictHostKeyChecking=no",
                                   "-oUserKnownHostsFile=/dev/null",
                                   "-oPubkeyAuthentication=no",
                                   "-p",
                                   port_,
                                   "alice@127.0.0.1",
                                   "ls"};
  auto r = RunClient(argv);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("exec request failed"), std::string::npos) << r.output;
}

TEST_F(SftpTransportTest, HomeUnavailable) {
  StartServer();
  WriteHostFile(root_ + "/alice", "a file where the home folder should be");
  auto r = Sftp("ls\n");
  EXPECT_NE(r.exit_code, 0) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto home = log_.Named("home_unavailable");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].level, Level::kError);
  EXPECT_EQ(home[0].Text("user"), "alice");
  EXPECT_TRUE(home[0].Has("error"));
  EXPECT_TRUE(log_.Named("login").empty());
}

TEST_F(SftpTransportTest, IdleSessionIsClosed) {
  testing::ServerSetup setup;
  setup.idle_minutes = 1;
  setup.times.IdleMinute = 200ms;  // "1 minute" lasts 200 ms here
  StartServer(setup);
  const std::string script = Script("idle.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
s.listdir("/")
wait_closed(t)
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("active: False"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  auto idle = log_.Named("idle_timeout");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].Text("user"), "alice");
  EXPECT_EQ(idle[0].Text("minutes"), "1");
  EXPECT_TRUE(log_.Named("keepalive_timeout").empty());
}

TEST_F(SftpTransportTest, StoppedClientHitsKeepaliveTimeout) {
  testing::ServerSetup setup;
  setup.times.KeepaliveEvery = 100ms;
  StartServer(setup);
  const std::string script = Script("stop.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
f = s.open("/up.bin", "wb", bufsize=0)
f.write(b"x" * 100000)
print("ready", flush=True)
os.kill(os.getpid(), signal.SIGSTOP)
)");
  Child client({"/usr/bin/python3", script, port_});
  ASSERT_TRUE(Ready(client)) << client.Output();
  ASSERT_TRUE(WaitForEvent("disconnect")) << client.Output();
  client.Signal(SIGKILL);
  (void)client.Wait();

  const auto messages = log_.Messages();
  const int timeout = IndexOf(messages, "keepalive_timeout");
  const int failed = IndexOf(messages, "upload_failed");
  const int disconnect = IndexOf(messages, "disconnect");
  ASSERT_GE(timeout, 0);
  EXPECT_LT(timeout, failed);
  EXPECT_LT(failed, disconnect);
  auto upload = log_.Named("upload_failed");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].Text("error"), "unexpected EOF");
  EXPECT_EQ(upload[0].Text("bytes"), "100000");
  auto ka = log_.Named("keepalive_timeout");
  EXPECT_EQ(ka[0].level, Level::kWarn);
  EXPECT_EQ(ka[0].Text("user"), "alice");
}

TEST_F(SftpTransportTest, AnsweringClientSurvivesManyKeepalives) {
  testing::ServerSetup setup;
  // Generous against a busy machine: the client may lag up to three ticks.
  setup.times.KeepaliveEvery = 300ms;
  StartServer(setup);
  // Idle for about 10 keep-alive ticks, then still served.
  const std::string script = Script("alive.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
time.sleep(3.0)
print("listdir:", s.listdir("/"), flush=True)
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("listdir: []"), std::string::npos) << r.output;
  EXPECT_TRUE(log_.Named("keepalive_timeout").empty());
}

TEST_F(SftpTransportTest, SessionListAndDisconnect) {
  StartServer();
  const std::string script = Script("wait.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
print("ready", flush=True)
wait_closed(t)
)");
  Child client({"/usr/bin/python3", script, port_});
  ASSERT_TRUE(Ready(client)) << client.Output();
  auto list = server_->SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(server_->Sessions(), 1u);
  EXPECT_EQ(list[0].Protocol, "sftp");
  EXPECT_EQ(list[0].User, "alice");
  EXPECT_TRUE(list[0].Remote.starts_with("127.0.0.1:")) << list[0].Remote;
  EXPECT_FALSE(server_->Disconnect("000000000000"));
  EXPECT_TRUE(server_->Disconnect(list[0].ID));
  auto r = client.Wait();
  EXPECT_NE(r.output.find("active: False"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitForEvent("disconnect"));
  EXPECT_TRUE(Eventually([&] { return server_->Sessions() == 0; }));
}

TEST_F(SftpTransportTest, StopClosesConnections) {
  StartServer();
  const std::string script = Script("stopped.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
f = s.open("/partial.bin", "wb", bufsize=0)
f.write(b"y" * 1000)
print("ready", flush=True)
wait_closed(t)
)");
  Child client({"/usr/bin/python3", script, port_});
  ASSERT_TRUE(Ready(client)) << client.Output();
  StopServer();  // returns only once every connection thread has ended
  auto messages = log_.Messages();
  EXPECT_EQ(messages.back(), "disconnect");
  auto failed = log_.Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("error"), "unexpected EOF");
  auto r = client.Wait();
  EXPECT_NE(r.output.find("active: False"), std::string::npos) << r.output;
  // New connections are refused after Stop.
  EXPECT_FALSE(DialTCP("127.0.0.1:" + port_, 2s));
}

TEST_F(SftpTransportTest, HostKeyIsKeptAcrossRestarts) {
  StartServer();
  auto scan = [&] {
    auto r = RunClient({"ssh-keyscan", "-p", port_, "-t", "ed25519", "127.0.0.1"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const size_t at = r.output.find("ssh-ed25519 ");
    if (at == std::string::npos) return std::string();
    return r.output.substr(at, r.output.find('\n', at) - at);
  };
  const std::string first = scan();
  EXPECT_EQ(first, host_key_);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/" + std::string(keys::kHostKeyFileName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StopServer();
  StartServer();  // loads the same file
  EXPECT_EQ(scan(), first);
}

// Out of descriptors, accept fails; the listener keeps trying instead of giving up, and the client
// waiting in the backlog is served once descriptors are free again.
TEST_F(SftpTransportTest, AcceptSurvivesRunningOutOfDescriptors) {
  StartServer();
  // The limit is lowered before the client connects, leaving one free descriptor, which the
  // client's socket takes: whenever the server gets to accept, it has none.
  std::unique_ptr<Conn> conn;
  {
    const int spare = ::dup(0);  // the lowest free descriptor; all below it are in use
    ASSERT_GE(spare, 0);
    testing::ScopedFileLimit none_left(static_cast<rlim_t>(spare) + 1);
    ASSERT_TRUE(none_left.ok());
    ::close(spare);
    auto dialed = DialTCP("127.0.0.1:" + port_, 5s);
    ASSERT_TRUE(dialed) << dialed.error().message();
    conn = std::move(*dialed);
    // Long enough for several refused accepts.
    std::this_thread::sleep_for(300ms);
  }
  conn->SetReadDeadline(DeadlineAfter(10s));
  std::string got;
  char buf[256];
  while (got.find("\r\n") == std::string::npos) {
    auto n = conn->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("SSH-2.0-tarnwick\r\n")) << got;
}

// The channels of one connection share one bound on open handles.
TEST_F(SftpTransportTest, OpenHandlesAreBoundedPerConnection) {
  StartServer();
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/a.txt", "aaa");
  const std::string script = Script("handles.py", R"(
t = connect()
a = paramiko.SFTPClient.from_transport(t)
b = paramiko.SFTPClient.from_transport(t)
files = [a.open("/a.txt", "r") for _ in range(256)]
print("first channel:", len(files), flush=True)
try:
    b.open("/a.txt", "r")
    print("second channel: opened")
except IOError as e:
    print("second channel: refused", e)
files.pop().close()
b.open("/a.txt", "r").close()
print("after a close: opened")
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("first channel: 256"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("second channel: refused too many open handles on this connection"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("after a close: opened"), std::string::npos) << r.output;
}

// A client that ignores the window on a session channel without the subsystem is cut off at once,
// not at the next keep-alive tick.
TEST_F(SftpTransportTest, FloodOnAChannelWithoutSftpIsCut) {
  testing::ServerSetup setup;
  setup.times.KeepaliveEvery = std::chrono::minutes(10);
  StartServer(setup);
  const std::string script = Script("flood.py", R"(
t = connect()
c = t.open_session()
c.out_window_size = 1 << 40  # ignore the window the server granted
flood(t, c.sendall)
wait_closed(t)
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_NE(r.output.find("active: False"), std::string::npos) << r.output;
}

// After the server closed a channel, data keeps arriving for it until the client's close: a
// client that never closes and floods it is cut off too.
TEST_F(SftpTransportTest, FloodOnAChannelClosedByTheServerIsCut) {
  testing::ServerSetup setup;
  setup.times.KeepaliveEvery = std::chrono::minutes(10);
  StartServer(setup);
  const std::string script = Script("flood_closed.py", R"(
from paramiko.common import MSG_CHANNEL_CLOSE, cMSG_CHANNEL_DATA
from paramiko.message import Message
# Never answer the server's close.
paramiko.Transport._channel_handler_table[MSG_CHANNEL_CLOSE] = lambda chan, m: None
t = connect()
c = t.open_session()
c.invoke_subsystem("sftp")
c.sendall(b"\0\0\0\0")  # a packet length of 0: the server ends the channel
for _ in range(200):
    if c.eof_received:
        break
    time.sleep(0.05)
print("server closed:", c.eof_received, flush=True)
def send(chunk):
    m = Message()
    m.add_byte(cMSG_CHANNEL_DATA)
    m.add_int(c.remote_chanid)
    m.add_string(chunk)
    t._send_user_message(m)
flood(t, send)
wait_closed(t)
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_NE(r.output.find("server closed: True"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("active: False"), std::string::npos) << r.output;
}

// The client's own keep-alive probe is a global request like any other: refused.
TEST_F(SftpTransportTest, ClientKeepaliveIsAnsweredWithFailure) {
  StartServer();
  const std::string script = Script("keepalive.py", R"(
t = connect()
print("keepalive:", t.global_request("keepalive@openssh.com", wait=True))
s = paramiko.SFTPClient.from_transport(t)
print("keepalive again:", t.global_request("keepalive@openssh.com", wait=True))
print("sftp listdir:", s.listdir("/"))
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("keepalive: None"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("keepalive again: None"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("sftp listdir: []"), std::string::npos) << r.output;
}

// A NUL byte in a path fails that request only; the session goes on.
TEST_F(SftpTransportTest, NulInAPathKeepsTheSession) {
  StartServer();
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/a.txt", "aaa");
  const std::string script = Script("nul.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
try:
    s.stat("/a.txt\x00.jpg")
    print("stat: ok")
except IOError as e:
    print("stat: refused", e)
print("sftp listdir:", s.listdir("/"))
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("stat: refused name contains a NUL byte"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("sftp listdir: ['a.txt']"), std::string::npos) << r.output;
}

// A file name with a line break lists as one line in the long name, exactly in the name field.
TEST_F(SftpTransportTest, LineBreakInANameForgesNoListingLine) {
  StartServer();
  std::filesystem::create_directories(Home());
  WriteHostFile(Home() + "/x\r\n-rw-r--r--    1 0 0 1 Jan  1  2000 forged", "z");
  const std::string script = Script("names.py", R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
for a in s.listdir_attr("/"):
    print("name:", repr(a.filename))
    print("long:", repr(a.longname))
t.close()
)");
  auto r = RunClient({"/usr/bin/python3", script, port_});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(R"(name: 'x\r\n-rw-r--r--    1 0 0 1 Jan  1  2000 forged')"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(" x?\?-rw-r--r--    1 0 0 1 Jan  1  2000 forged'"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace tarnwick::sftpd
