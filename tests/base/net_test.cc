/*
 * Tests the socket layer over real loopback connections: deadline rounding, address texts,
 * listening, dialing, deadlines, closing and the pauses after a failed accept. Most socket tests
 * start from Connect, which hands back a listener and both ends of one connection. The tests that
 * wake a blocked call run it on a second thread, publish that thread's id, wait until it sleeps in
 * the kernel and only then close the socket. Long waits have a bound of 30 seconds, so that a
 * broken wake-up shows as a failure.
 */
#include "base/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/net_test_util.h"
#include "support/read_to_end.h"

namespace tarnwick {
namespace {

// The timeout is in whole milliseconds and rounds up, so 1.5 ms becomes 2; rounding down would
// wake the caller before its deadline. A hundred years is about 3.15e12 ms, more than an int
// holds, and must be capped instead of wrapping.
TEST(PollTimeoutTest, RoundsUpAndCaps) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const Deadline now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<Deadline> until;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, -1},          // no deadline: wait for ever
      {now, 0},                    // due now
      {now - milliseconds(5), 0},  // past
      {now + nanoseconds(1), 1},   // never wake early
      {now + milliseconds(1), 1},
      {now + nanoseconds(1'500'000), 2},
      {now + std::chrono::hours(24 * 365 * 100), INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PollTimeout(now, c.until), c.want)
        << (c.until ? (*c.until - now).count() : -1) << " ns";
  }
}

using testing::ThreadId;
using testing::WaitUntilSleeping;

// ---- Address texts ----

TEST(NetTest, SplitHostPort) {
  // An IPv6 host is accepted only in brackets, since its own colons would make the port ambiguous,
  // as in ::1:21. The port may have leading zeros (00021 is 21) but must be digits only and at
  // most 65535. An empty host is valid here, an empty port is not.
  struct Case {
    std::string_view in;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:21", true, "127.0.0.1", 21},
      {"[::1]:2121", true, "::1", 2121},
      {"[fe80::1%eth0]:22", true, "fe80::1%eth0", 22},
      {":0", true, "", 0},
      {"host.example:65535", true, "host.example", 65535},
      {"[::]:00021", true, "::", 21},
      {"127.0.0.1", false, "", 0},
      {"::1:21", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]21", false, "", 0},
      {"[::1:21", false, "", 0},
      {"a]:21", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:123456", false, "", 0},
      {"127.0.0.1:2 1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(hp.error().Is(ErrorKind::kInvalidArgument));
      // The message must contain the refused input, so that a user can see which address was
      // wrong.
      EXPECT_NE(hp.error().message().find(std::string(c.in)), std::string::npos);
      continue;
    }
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("10.0.0.1", 21), "10.0.0.1:21");
  // Joining puts the brackets back around a host with colons, so the result can be split again.
  EXPECT_EQ(JoinHostPort("::1", 2121), "[::1]:2121");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

// ---- Listening, dialing, reading and writing ----

// A listener on 127.0.0.1 with one connected pair.
struct Pair {
  // Each member stays null if the setup step that fills it failed.
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Port 0 lets the kernel choose a free port, so tests don't collide; Addr then tells the real one.
// Dialing before accepting works on one thread because the kernel completes the handshake for a
// listening socket and queues the connection. The server is set last, so a test that checks
// p.server knows that the client and listener are there too.
Pair Connect(std::string_view address = "127.0.0.1:0") {
  Pair p;
  auto ln = ListenTCP(address);
  EXPECT_TRUE(ln.has_value()) << ln.error().message();
  if (!ln) return p;
  p.ln = std::move(*ln);
  auto client = DialTCP(p.ln->Addr());
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) return p;
  p.client = std::move(*client);
  auto server = p.ln->Accept();
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (server) p.server = std::move(*server);
  return p;
}

std::string ReadAll(Conn& c) { return testutil::ReadToEnd(c); }

// Writes to a peer that does not read until a write fails, and returns that failure. The
// kernel buffers some megabytes at most; the loop bound is far beyond that.
Result<size_t> WriteUntilFailure(Conn& c) {
  const std::string chunk(1 << 20, 'x');
  Result<size_t> n;
  // The assignment in the condition keeps the last result, so the failure is still in n after the
  // loop. If all 1000 writes of 1 MiB succeed, n holds a value and the caller's check fails.
  for (int i = 0; i < 1000 && (n = c.Write(chunk)).has_value(); ++i) {
  }
  return n;
}

// Binding is the probe: a machine without IPv6 can't bind ::1. The listener is closed again when
// it goes out of scope.
bool HasIPv6Loopback() {
  auto ln = ListenTCP("[::1]:0");
  return ln.has_value();
}

TEST(NetTest, ListenOnEphemeralPortDialAndExchange) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  auto hp = SplitHostPort(p.ln->Addr());
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "127.0.0.1");
  EXPECT_NE(hp->port, 0);
  // Each end's remote address must be the other end's local one, and the accepted socket keeps the
  // address of the listener.
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->LocalAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());

  ASSERT_EQ(p.client->Write("hello").value_or(0), 5u);
  char buf[16];
  auto n = p.server->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Nothing is left to read here, so a Read that waited for data would hang; an empty buffer must
  // return 0 at once. The 99 keeps an error from passing as 0.
  EXPECT_EQ(p.server->Read(std::span<char>()).value_or(99), 0u);

  // Half close: the server sees the end of the stream and can still answer.
  ASSERT_TRUE(p.client->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*p.server), "");
  ASSERT_TRUE(p.server->Write("bye").has_value());
  // The client's ReadAll below ends only when the server closes its side.
  ASSERT_TRUE(p.server->Close().ok());
  EXPECT_EQ(ReadAll(*p.client), "bye");
}

TEST(NetTest, LargeWriteWhileThePeerReads) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  std::string data(4 << 20, '\0');
  // The pattern repeats after 251 bytes, which doesn't divide any power-of-two buffer size, so a
  // lost or swapped block changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  // The peer has to read at the same time: 4 MiB may exceed what the kernel buffers, and Write
  // would then wait for a reader that never comes.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*p.server); });
  auto n = p.client->Write(data);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, data.size());
  // Closing ends the stream; without it the reader would wait for more and get() would not return.
  ASSERT_TRUE(p.client->Close().ok());
  // A plain comparison keeps a failure from printing both 4 MiB strings.
  EXPECT_TRUE(reader.get() == data);
}

TEST(NetTest, IPv6AddressesInBrackets) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  Pair p = Connect("[::1]:0");
  ASSERT_TRUE(p.server);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // port varies from run to run.
  EXPECT_EQ(p.ln->Addr().rfind("[::1]:", 0), 0u) << p.ln->Addr();
  EXPECT_EQ(p.server->RemoteAddr().rfind("[::1]:", 0), 0u) << p.server->RemoteAddr();
}

TEST(NetTest, DualStackListenerShowsIPv4PeersAsIPv4) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 here";
  auto ln = ListenTCP("[::]:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  auto hp = SplitHostPort((*ln)->Addr());
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "::");
  auto client = DialTCP(JoinHostPort("127.0.0.1", hp->port));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_EQ((*server)->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
}

TEST(NetTest, ListenAndDialErrors) {
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  const std::string taken = (*first)->Addr();
  auto second = ListenTCP(taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message().rfind("listen tcp " + taken + ": bind: ", 0), 0u)
      << second.error().message();

  // In order: a name instead of an address, a missing port, a number above 255 and a zone that
  // names no interface. Each is the caller's mistake and so an invalid argument, unlike the bind
  // failure above.
  for (const char* bad : {"localhost:21", "127.0.0.1", "300.1.1.1:21", "[fe80::1%nosuchif]:0"}) {
    auto ln = ListenTCP(bad);
    ASSERT_FALSE(ln.has_value()) << bad;
    EXPECT_TRUE(ln.error().Is(ErrorKind::kInvalidArgument)) << ln.error().message();
    EXPECT_EQ(ln.error().message().rfind(std::string("listen tcp ") + bad + ": ", 0), 0u);
  }

  // A port nobody listens on any more.
  ASSERT_TRUE((*first)->Close().ok());
  auto refused = DialTCP(taken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sys_errno(), ECONNREFUSED) << refused.error().message();
  EXPECT_EQ(refused.error().message().rfind("dial tcp " + taken + ": ", 0), 0u);
  // An empty host can be listened on but gives no destination to dial.
  EXPECT_FALSE(DialTCP(":21").has_value());
}

TEST(NetTest, ClosedConnectionRefusesEverything) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  // Taken before Close to show below that the address remains readable afterwards, for example for
  // a log line about the ended connection.
  const std::string remote = p.server->RemoteAddr();
  ASSERT_TRUE(p.server->Close().ok());
  auto again = p.server->Close();
  EXPECT_TRUE(again.Is(ErrorKind::kClosed));
  char buf[4];
  EXPECT_TRUE(p.server->Read(buf).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(p.server->Write("x").error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(p.server->CloseWrite().Is(ErrorKind::kClosed));
  EXPECT_TRUE(p.server->DupFd().error().Is(ErrorKind::kClosed));
  EXPECT_EQ(p.server->RemoteAddr(), remote);
  EXPECT_EQ(ReadAll(*p.client), "") << "the peer sees the end of the stream";

  ASSERT_TRUE(p.ln->Close().ok());
  EXPECT_TRUE(p.ln->Close().Is(ErrorKind::kClosed));
  EXPECT_TRUE(p.ln->Accept().error().Is(ErrorKind::kClosed));
}

TEST(NetTest, ReadDeadline) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  char buf[4];
  // The client has sent nothing, so only the deadline can end this Read.
  p.server->SetReadDeadline(DeadlineAfter(std::chrono::milliseconds(20)));
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout)) << n.error().message();
  EXPECT_NE(n.error().message().find("i/o timeout"), std::string::npos);

  // A passed deadline does not hide data that is already there, once removed.
  ASSERT_TRUE(p.client->Write("ok").has_value());
  // A deadline stays in force until it is replaced, so it is removed before the next Read.
  p.server->SetReadDeadline(kNoDeadline);
  n = p.server->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ok");
}

TEST(NetTest, WriteDeadlineWhenThePeerDoesNotRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  // One point in time covers the whole series of writes: the first ones succeed into the kernel's
  // buffers, and the one that finds them full waits until the deadline.
  p.server->SetWriteDeadline(DeadlineAfter(std::chrono::milliseconds(50)));
  auto n = WriteUntilFailure(*p.server);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout)) << n.error().message();
}

TEST(NetTest, AcceptDeadline) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  ASSERT_TRUE((*ln)->SetDeadline(DeadlineAfter(std::chrono::milliseconds(20))).ok());
  auto got = (*ln)->Accept();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kTimeout)) << got.error().message();

  // A connection already waiting is taken even after the deadline passed; once it is removed,
  // Accept waits again and the listener still works.
  auto early = DialTCP((*ln)->Addr());
  ASSERT_TRUE(early.has_value());
  got = (*ln)->Accept();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->RemoteAddr(), (*early)->LocalAddr());

  ASSERT_TRUE((*ln)->SetDeadline(kNoDeadline).ok());
  // It doesn't matter whether Accept or the dial below comes first: the connection either wakes
  // the waiting Accept or is already queued for it.
  auto accepting = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto late = DialTCP((*ln)->Addr());
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(accepting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  got = accepting.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->RemoteAddr(), (*late)->LocalAddr());
}

TEST(NetTest, CloseWakesBlockedAccept) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  // Zero means that the thread has not started yet; WaitUntilSleeping polls until an id is stored
  // and that thread sleeps.
  std::atomic<pid_t> tid{0};
  auto accepting = std::async(std::launch::async, [&] {
    tid = ThreadId();
    return (*ln)->Accept();
  });
  EXPECT_TRUE(WaitUntilSleeping(tid));
  const std::string addr = (*ln)->Addr();
  ASSERT_TRUE((*ln)->Close().ok());
  if (accepting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Close did not wake Accept";
    // The socket stays open while Accept is inside; a connection ends the wait.
    auto unblock = DialTCP(addr);
  }
  auto got = accepting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed)) << got.error().message();
}

TEST(NetTest, CloseWakesBlockedReadAndWrite) {
  using std::chrono::seconds;
  // Both calls set a deadline of 30 seconds. If Close fails to wake them they end with kTimeout,
  // which the check for kClosed reports, instead of hanging the test run.
  struct Case {
    const char* name;
    std::function<Result<size_t>(Conn&)> call;  // blocks until something ends it
  } cases[] = {
      {"read with nothing sent",
       [](Conn& c) -> Result<size_t> {
         c.SetReadDeadline(DeadlineAfter(seconds(30)));  // fail, don't hang
         char buf[16];
         return c.Read(buf);
       }},
      {"write to a peer that does not read",
       [](Conn& c) {
         c.SetWriteDeadline(DeadlineAfter(seconds(30)));
         return WriteUntilFailure(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    std::atomic<pid_t> tid{0};
    auto blocked = std::async(std::launch::async, [&] {
      tid = ThreadId();
      return c.call(*p.server);
    });
    EXPECT_TRUE(WaitUntilSleeping(tid));
    ASSERT_TRUE(p.server->Close().ok());
    auto n = blocked.get();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrorKind::kClosed)) << n.error().message();
  }
}

TEST(NetTest, DupFdSharesTheSocket) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  auto dup = p.server->DupFd();
  ASSERT_TRUE(dup.has_value()) << dup.error().message();
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the test program.
  ASSERT_EQ(::send(dup->get(), "via dup", 7, MSG_NOSIGNAL), 7);
  char buf[16];
  auto n = p.client->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "via dup");

  // Close shuts the socket down for the duplicate's user as well.
  ASSERT_TRUE(p.server->Close().ok());
  // Closing one descriptor alone would leave the socket open through the duplicate, and recv would
  // wait. The 0, meaning end of stream, shows that Close also shuts the connection down.
  EXPECT_EQ(::recv(dup->get(), buf, sizeof buf, 0), 0);
}

TEST(AcceptBackoffTest, TransientFailuresAndPauses) {
  struct Case {
    int code;
    bool transient;
  };
  // Running out of descriptors, buffers or memory can pass, so it is worth a pause and another
  // try. The other codes must not be treated that way.
  const Case cases[] = {{EMFILE, true},        {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
                        {ECONNABORTED, false}, {EBADF, false}, {EINVAL, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptBackoff::Transient(Error::FromErrno(c.code, "accept")), c.transient) << c.code;
  }
  EXPECT_FALSE(AcceptBackoff::Transient(Error(ErrorKind::kClosed, "listener closed")));

  AcceptBackoff b;
  EXPECT_EQ(b.Next(), std::chrono::milliseconds(5));
  EXPECT_EQ(b.Next(), std::chrono::milliseconds(10));
  // The pause starts at 5 ms and doubles to 10. Doubling on, the ninth would be 1280 ms, so twenty
  // more calls are well past the cap of one second. Reset starts again at 5 ms.
  for (int i = 0; i < 20; ++i) (void)b.Next();
  EXPECT_EQ(b.Next(), std::chrono::seconds(1));
  b.Reset();
  EXPECT_EQ(b.Next(), std::chrono::milliseconds(5));
}

// The loopback interface is up on every machine the tests run on.
TEST(InterfaceAddresses, ListsTheLoopbackAddress) {
  auto listed = InterfaceAddresses();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(std::find(listed->begin(), listed->end(), *ParseIP("127.0.0.1")), listed->end());
}

}  // namespace
}  // namespace tarnwick
