// A full disk for one test: the process's file size limit (RLIMIT_FSIZE) lowered, with SIGXFSZ
// ignored, makes every write that would grow a regular file beyond the limit fail with EFBIG, in
// every thread and through every system call (write, pwrite, splice), as ENOSPC would.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace tarnwick::testutil {

// Lowers the limit while it exists. The soft limit only: it goes back up to the hard limit when
// destroyed. While it exists, no file of the process (a test's output redirected to a file
// included) can grow beyond `bytes`, so keep the scope short.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    struct rlimit lower = old_limit_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction old_action_ {};
  struct rlimit old_limit_ {};
};

}  // namespace tarnwick::testutil
