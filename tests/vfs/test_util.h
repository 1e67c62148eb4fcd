// Helpers shared by the file-system tests: a scratch folder holding a shared root with one home
// and a folder outside it, the records logged, and a meter that counts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/host_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vfs/vfs.h"

namespace tarnwick::vfs::testing {

using testutil::HostExists;
using testutil::LogCapture;
using testutil::LogRecord;
using testutil::ReadHostFile;
using testutil::WriteHostFile;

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

inline std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// A scratch folder: <tmp>/root is the shared root, <tmp>/root/home the home used by MakeFS, and
// <tmp>/outside a folder no client may reach, holding "secret.txt" and "sub/".
class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(outside_ + "/sub");
    WriteHostFile(outside_ + "/secret.txt", "secret");
    meter_ = std::make_shared<CountingMeter>();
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

  testutil::TempDir dir_{"tarnwick-vfs"};
  const std::string tmp_ = dir_.path();
  const std::string root_ = tmp_ + "/root";
  const std::string home_ = root_ + "/home";
  const std::string outside_ = tmp_ + "/outside";
  LogCapture log_;
  std::shared_ptr<CountingMeter> meter_;
};

// The error of a result, empty on success.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Opens, then closes: the outcome of an open is its error.
inline Error OpenClose(const FS& fs, std::string_view name, int flags) {
  Result<std::unique_ptr<File>> f = fs.OpenFile(name, flags, 0644);
  if (!f) return f.error();
  return (*f)->Close();
}

}  // namespace tarnwick::vfs::testing
