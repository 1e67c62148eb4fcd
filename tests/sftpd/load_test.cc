// Many clients at once, and nothing left behind after Stop.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sftpd/server_fixture.h"

namespace tarnwick::sftpd {
namespace {

using testing::Child;
using testutil::Pattern;
using testing::ReadHostFile;
using testing::WriteHostFile;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;  // includes the descriptor opendir holds, the same in every count
}

class SftpLoadTest : public testing::ServerTest {
 protected:
  // One curl run: upload `local` to `remote`, then download it again into `back`.
  std::vector<std::string> UpAndDown(const std::string& local, const std::string& remote,
                                     const std::string& back) {
    return {"curl",   "-sS", "--insecure", "-u", "alice:secret", "-T", local, Url(remote),
            "--next", "-sS", "--insecure", "-u", "alice:secret", "-o", back,  Url(remote)};
  }
};

TEST_F(SftpLoadTest, FiftySessionsThenNothingLeft) {
  // A first session pays the one-time costs (library set-up) before anything is counted.
  StartServer();
  const std::string warm = tmp_.path() + "/warm.bin";
  WriteHostFile(warm, "warm");
  {
    Child c(UpAndDown(warm, "/warm.bin", tmp_.path() + "/warm-back.bin"));
    auto r = c.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  StopServer();
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");

  StartServer();
  std::filesystem::create_directories(Home() + "/load");
  constexpr int kClients = 50;
  constexpr size_t kSize = 3 << 20;
  std::vector<std::string> data;
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < kClients; ++i) {
    data.push_back(Pattern(kSize + static_cast<size_t>(i), i));
    const std::string local = tmp_.path() + "/up" + std::to_string(i);
    WriteHostFile(local, data.back());
    clients.push_back(std::make_unique<Child>(UpAndDown(
        local, "/load/f" + std::to_string(i), tmp_.path() + "/down" + std::to_string(i))));
  }
  for (auto& c : clients) {
    auto r = c->Wait(std::chrono::minutes(5));
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  clients.clear();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ReadHostFile(Home() + "/load/f" + std::to_string(i)) == data[i]);
    EXPECT_TRUE(ReadHostFile(tmp_.path() + "/down" + std::to_string(i)) == data[i]);
  }
  // Overlap read from the order of the events rather than by sampling the session count, which a
  // loaded machine can miss between two samples.
  size_t live = 0, peak = 0;
  for (const std::string& event : log_.Messages()) {
    if (event == "connect") peak = std::max(peak, ++live);
    if (event == "disconnect" && live > 0) --live;
  }
  EXPECT_GT(peak, 1u) << "the clients never overlapped";
  StopServer();

  EXPECT_EQ(log_.Count("upload"), static_cast<size_t>(kClients + 1));
  EXPECT_EQ(log_.Count("download"), static_cast<size_t>(kClients + 1));
  EXPECT_EQ(log_.Count("connect"), log_.Count("disconnect"));
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace tarnwick::sftpd
