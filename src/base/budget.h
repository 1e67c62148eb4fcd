// A budget of bytes shared by many holders across threads: each takes a part before it holds
// that much memory and gives it back when it lets go, so that together they never hold more
// than the limit.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnwick {

// Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // What may still be taken: the rest of the limit, or any amount while nothing is taken (a
  // single part larger than the whole limit is still admitted, alone).
  size_t room() const;

  // Takes `n` bytes when they fit in room(); false (nothing taken) otherwise.
  bool TryTake(size_t n);
  // Gives back `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace tarnwick
