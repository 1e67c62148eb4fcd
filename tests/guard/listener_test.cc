// The guard's listener on real loopback sockets.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/net_test_util.h"
#include "guard/guard.h"
#include "guard/test_util.h"

namespace tarnwick::guard {
namespace {

using testing::Capture;
using testing::NoLimits;

std::unique_ptr<tarnwick::Listener> Listen(Guard& g, std::string proto) {
  // Port 0 lets the system pick a free port, so callers ask Addr for it. A failure is recorded
  // here and returned as null, which callers must check before use.
  auto inner = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(inner.has_value()) << inner.error().message();
  if (!inner) return nullptr;
  return g.Listener(std::move(*inner), std::move(proto));
}

TEST(GuardListenerTest, DeniedAddressIsClosedBeforeTheServerSeesIt) {
  Capture log;
  config::SecurityConfig cfg = NoLimits();
  cfg.Deny = {"127.0.0.0/8"};
  auto g = Guard::New(log.logger(), cfg);
  auto ln = Listen(*g, "ftps");
  ASSERT_TRUE(ln);
  std::atomic<pid_t> tid{0};
  // A refusal does not end Accept: the guard closes the connection and waits for the next one. So
  // Accept runs on its own thread and returns once the listener is closed.
  auto accepting = std::async(std::launch::async, [&] {
    tid = tarnwick::testing::ThreadId();
    return ln->Accept();
  });

  // The dial succeeds although the address is denied, because the system completes the connection
  // before the guard sees it. The refusal shows in the read, as end of stream or as an error.
  auto client = DialTCP(ln->Addr());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  char buf[16];
  (*client)->SetReadDeadline(DeadlineAfter(std::chrono::seconds(30)));  // fail, don't hang
  auto n = (*client)->Read(buf);
  EXPECT_TRUE(!n.has_value() || *n == 0) << "the guard closes the connection unanswered";

  // Waits until the other thread is blocked in Accept again, so that Close has to wake a waiting
  // call; that thread stored its id before it called Accept.
  EXPECT_TRUE(tarnwick::testing::WaitUntilSleeping(tid)) << "accepting again after the refusal";
  ASSERT_TRUE(ln->Close().ok());
  auto got = accepting.get();
  ASSERT_FALSE(got.has_value()) << "the refused connection never reaches the server";
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed));

  auto refused = log.Named("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text("proto"), "ftps");
  EXPECT_EQ(refused[0].Text("remote"), "127.0.0.1");
  EXPECT_EQ(refused[0].Text("reason"), kReasonDenied);
  EXPECT_EQ(g->Connections(), 0);
}

TEST(GuardListenerTest, AdmittedConnectionIsTheInnerOne) {
  Capture log;
  auto g = Guard::New(log.logger(), NoLimits());
  auto ln = Listen(*g, "sftp");
  ASSERT_TRUE(ln);
  auto hp = SplitHostPort(ln->Addr());
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->host, "127.0.0.1");
  EXPECT_NE(hp->port, 0);

  auto client = DialTCP(ln->Addr());
  ASSERT_TRUE(client.has_value());
  // No second thread is needed: the dialled connection already waits in the listener's queue.
  auto server = ln->Accept();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_EQ((*server)->LocalAddr(), ln->Addr());
  EXPECT_EQ(g->ConnectionsFrom("127.0.0.1"), 1);

  ASSERT_TRUE((*client)->Write("ping").has_value());
  char buf[8];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ping");
  auto dup = (*server)->DupFd();
  EXPECT_TRUE(dup.has_value()) << "a plain socket underneath";

  ASSERT_TRUE((*server)->Close().ok());
  // The second Close still reaches the socket, which reports that it is closed, but the count has
  // already been given back and stays at 0.
  EXPECT_TRUE((*server)->Close().Is(ErrorKind::kClosed)) << "the inner connection's answer";
  EXPECT_EQ(g->Connections(), 0);
  EXPECT_TRUE(log.Records().empty());
}

// Clients from one address racing against a per-address limit, served by one thread per
// connection as the file servers do: afterwards nothing stays counted.
TEST(GuardListenerTest, ConcurrentLoopbackSessionsLeaveNoCounts) {
  Capture log;
  config::SecurityConfig cfg = NoLimits();
  cfg.MaxConnectionsPerIP = 3;
  auto g = Guard::New(log.logger(), cfg);
  auto ln = Listen(*g, "ftp");
  ASSERT_TRUE(ln);

  std::vector<std::thread> sessions;  // only the accept thread touches it until joined
  std::thread acceptor([&] {
    for (;;) {
      auto c = ln->Accept();
      // Refusals do not surface here, as the guard skips them inside Accept; an error therefore
      // ends the thread, as it does when the listener is closed below.
      if (!c) return;
      sessions.emplace_back([conn = std::shared_ptr<Conn>(std::move(*c))] {
        conn->SetDeadline(DeadlineAfter(std::chrono::seconds(30)));  // fail, don't hang
        char b;
        if (conn->Read(std::span<char>(&b, 1)).value_or(0) == 1) conn->Write("!");
        conn->Close();
      });
    }
  });

  constexpr int kClients = 6;
  constexpr int kRounds = 15;
  std::atomic<int> served{0};
  std::atomic<int> turned_away{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto c = DialTCP(ln->Addr());
        if (!c) {
          ++turned_away;
          continue;
        }
        (*c)->SetDeadline(DeadlineAfter(std::chrono::seconds(30)));
        char b = 0;
        // A refused client may still manage to write, so being served is judged by the reply.
        const bool ok = (*c)->Write("?").has_value() &&
                        (*c)->Read(std::span<char>(&b, 1)).value_or(0) == 1 && b == '!';
        ++(ok ? served : turned_away);
        (*c)->Close();
      }
    });
  }
  for (auto& t : clients) t.join();
  // The order matters: with the clients done, closing the listener ends the acceptor, and once
  // that is joined no thread adds to sessions any more, so it can be walked and joined. The counts
  // are read after the last session has closed.
  ASSERT_TRUE(ln->Close().ok());
  acceptor.join();
  for (auto& t : sessions) t.join();

  EXPECT_EQ(served + turned_away, kClients * kRounds);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(g->Connections(), 0);
  EXPECT_EQ(g->ConnectionsFrom("127.0.0.1"), 0);
  for (const auto& e : log.Named("refused")) {
    EXPECT_EQ(e.Text("reason"), kReasonTooManyFromIP);
  }
}

}  // namespace
}  // namespace tarnwick::guard
