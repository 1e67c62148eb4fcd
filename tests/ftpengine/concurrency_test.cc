// Many clients at once, and what Stop leaves behind.
#include "ftpengine/test_util.h"

namespace tarnwick::ftpd::engine::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 100;

// The thread count before a test. Sanitizer runtimes start a helper thread along with the
// first thread of the process; start one here so that it is counted on both sides.
int BaselineThreads() {
  std::thread([] {}).join();
  return ThreadCount();
}

// One whole session: upload a file of its own, download it again, quit.
std::string Session(const std::string& addr, int n) {
  RawClient cl(addr);
  if (!cl.ok() || cl.Read().code != 220) return "no greeting";
  if (!cl.Login()) return "login failed";
  const std::string name = "f" + std::to_string(n) + ".bin";
  const std::string data = Pattern(256 * 1024 + static_cast<size_t>(n), static_cast<unsigned>(n));
  auto up = cl.Passive();
  if (!up) return "no data connection for STOR";
  if (cl.Cmd("STOR " + name).code != 150) return "STOR refused";
  if (!up->Write(data)) return "upload write failed";
  up->Close();
  if (FtpReply r = cl.Read(60s); r.code != 226) return "STOR ended with " + r.text;
  auto down = cl.Passive();
  if (!down) return "no data connection for RETR";
  if (cl.Cmd("RETR " + name).code != 150) return "RETR refused";
  if (ReadToEnd(*down, 60s) != data) return "downloaded bytes differ";
  if (FtpReply r = cl.Read(60s); r.code != 226) return "RETR ended with " + r.text;
  if (cl.Cmd("QUIT").code != 221) return "QUIT refused";
  return "";
}

TEST(Concurrency, ManyClientsTransferAtOnce) {
  TempDir dir;
  const int threads_before = BaselineThreads();
  const int fds_before = FdCount();
  {
    DriverOptions o;
    o.root = dir.path();
    TestServer srv(o);
    std::vector<std::string> results(kClients);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { results[i] = Session(srv.addr(), i); });
      }
    }
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[i], "") << "client " << i;
    for (int i = 0; i < kClients; ++i) {
      const std::string want =
          Pattern(256 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i));
      EXPECT_TRUE(SameBytes(ReadHostFile(dir.path() + "/f" + std::to_string(i) + ".bin"), want));
    }
    srv.Stop();
    EXPECT_EQ(srv.driver().connected(), kClients);
    EXPECT_EQ(srv.driver().disconnected(), kClients);
    auto ids = srv.driver().ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "client ids repeat";
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(FdCount(), fds_before);
}

// Stop ends sessions in every state: idle, logged in, waiting for a passive data connection,
// and in the middle of a download nobody reads.
TEST(Concurrency, StopClosesEverySessionAndJoinsEveryThread) {
  TempDir dir;
  WriteFile(dir.path() + "/big.bin", Pattern(32 << 20));
  WriteFile(dir.path() + "/a.txt", "a");
  const int threads_before = BaselineThreads();
  const int fds_before = FdCount();
  {
    DriverOptions o;
    o.root = dir.path();
    TestServer srv(o);
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::unique_ptr<Conn>> data;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<RawClient>(srv.addr()));
      ASSERT_EQ(clients.back()->Read().code, 220);
    }
    ASSERT_TRUE(clients[1]->Login());
    ASSERT_TRUE(clients[2]->Login());
    ASSERT_EQ(clients[2]->Cmd("PASV").code, 227);
    ASSERT_EQ(clients[2]->Cmd("RETR a.txt").code, 150);  // waits for a connection never made
    ASSERT_TRUE(clients[3]->Login());
    data.push_back(clients[3]->Passive());
    ASSERT_NE(data.back(), nullptr);
    ASSERT_EQ(clients[3]->Cmd("RETR big.bin").code, 150);  // stuck on a full socket
    EXPECT_EQ(srv.server().ClientCount(), 10u);
    srv.Stop();
    EXPECT_EQ(srv.server().ClientCount(), 0u);
    EXPECT_EQ(srv.driver().disconnected(), 10);
    for (auto& c : clients) EXPECT_TRUE(c->Closed());
    // Nothing listens any more.
    EXPECT_FALSE(DialTCP(srv.addr(), 5s).has_value());
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(FdCount(), fds_before);
}

}  // namespace
}  // namespace tarnwick::ftpd::engine::testing
