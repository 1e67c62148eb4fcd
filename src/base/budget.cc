/*
 * Reserves bytes from one atomic counter, without a lock, under a shared room rule.
 */
#include "base/budget.h"

#include <limits>

namespace tarnwick {

namespace {

size_t RoomAt(size_t used, size_t limit) {
  if (used == 0) return std::numeric_limits<size_t>::max();
  return used >= limit ? 0 : limit - used;
}

}  // namespace

size_t MemoryBudget::room() const { return RoomAt(used(), limit_); }

bool MemoryBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Checked again on each retry, since a failed exchange reloads `used` with the current count.
    if (n > RoomAt(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace tarnwick
