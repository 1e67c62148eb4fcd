// Named pipes for tests of servers that must never wait on one: making one, and letting go of a
// thread that got stuck opening it (so that a failing test ends instead of hanging).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/fs.h"

namespace tarnwick::testutil {

inline void MakeFifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Holds both ends of a FIFO open, which wakes every open(2) waiting for a peer on it. The read
// end first: without a reader, a non-blocking open for writing fails.
class FifoPeers {
 public:
  explicit FifoPeers(const std::string& path)
      : r_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        w_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}

 private:
  UniqueFd r_;
  UniqueFd w_;
};

// Opens and closes both ends of a FIFO every few milliseconds until destroyed, so that nothing
// stays waiting in open(2) on it: a test of a server that must never wait there ends (and fails)
// instead of hanging when the server does wait. Declare it before the server, so that it outlives
// the server's shutdown.
class FifoKicker {
 public:
  explicit FifoKicker(std::string path)
      : t_([path = std::move(path)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            { FifoPeers kick(path); }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

 private:
  std::jthread t_;
};

// Runs `fn` in a thread of its own. True when it returned by itself within `limit` (a call that
// waits for nothing returns at once; the bound only keeps a failing test from hanging); false
// after freeing it by opening both ends of the FIFO at `fifo`.
inline bool ReturnsWithoutAPeer(const std::string& fifo, const std::function<void()>& fn,
                                std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::jthread t([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  FifoPeers release(fifo);
  t.join();
  return false;
}

}  // namespace tarnwick::testutil
