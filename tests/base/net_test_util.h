// Helpers for socket tests: a thread whose blocking state can be checked, so that a test of
// "Close wakes a blocked call" really closes while the call is blocked.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::testing {

inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits (at most about five seconds) until thread `tid` of this process sleeps in the kernel.
// Returns false if it never did; the caller's checks then still hold, they just prove less.
inline bool WaitUntilSleeping(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 5000; ++i) {
    const pid_t t = tid.load();
    if (t != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
      std::string line;
      std::getline(stat, line);
      // "tid (name) S ...": the state follows the closing parenthesis.
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace tarnwick::testing
