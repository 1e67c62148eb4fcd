// Helpers shared by the file-system tests: a scratch folder holding a shared root with one home
// and a folder outside it, the records logged, and a meter that counts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"
#include "vfs/vfs.h"

namespace tarnwick::vfs::testing {

using testutil::LogCapture;
using testutil::LogRecord;

class CountingMeter final : public Meter {
 public:
  void Downloaded(int64_t bytes) override { down += bytes; }
  void FileDone() override { ++files; }
  void Uploaded(int64_t bytes) override { up += bytes; }

  std::atomic<int64_t> down{0};
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> files{0};
};

inline Perms PermsOf(std::string_view letters) {
  Perms p;
  p.Read = letters.find('r') != std::string_view::npos;
  p.Write = letters.find('w') != std::string_view::npos;
  p.Delete = letters.find('d') != std::string_view::npos;
  p.List = letters.find('l') != std::string_view::npos;
  return p;
}

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteHostFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline bool HostExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// A scratch folder: <tmp>/root is the shared root, <tmp>/root/home the home used by MakeFS, and
// <tmp>/outside a folder no client may reach, holding "secret.txt" and "sub/".
class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-vfs-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    root_ = tmp_ + "/root";
    home_ = root_ + "/home";
    outside_ = tmp_ + "/outside";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(outside_ + "/sub");
    WriteHostFile(outside_ + "/secret.txt", "secret");
    meter_ = std::make_shared<CountingMeter>();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // A file system on "home" with the given permission letters (r, w, d, l) and limit.
  FS MakeFS(std::string_view letters, int64_t max_size = 0, Confinement how = Confinement::kAuto) {
    Result<Home> home = OpenHome(root_, "home", how);
    EXPECT_TRUE(home.has_value()) << home.error().message();
    return FS(std::move(*home), PermsOf(letters), log_.logger(), max_size, meter_);
  }

  std::string H(const std::string& rel) const { return home_ + "/" + rel; }

  // The state of the outside folder, to show that nothing reached it.
  std::string OutsideState() const {
    std::string s;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ + "/outside")) {
      s += e.path().string() + ":";
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      s += std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + ";";
    }
    return s + ReadHostFile(outside_ + "/secret.txt");
  }

  std::string tmp_, root_, home_, outside_;
  LogCapture log_;
  std::shared_ptr<CountingMeter> meter_;
};

}  // namespace tarnwick::vfs::testing
