/*
 * Keeps a process-wide countdown of thread starts due to fail: FailThreadStarts sets it,
 * InjectedThreadFailure takes one off for each failure it reports.
 */
#include "base/thread.h"

#include <atomic>
#include <cerrno>

namespace tarnwick {

namespace {
std::atomic<int> g_failures_due{0};
}  // namespace

namespace internal {

Error InjectedThreadFailure() {
  // Almost always 0: one load, no write.
  int due = g_failures_due.load(std::memory_order_relaxed);
  while (due > 0) {
    // A lost exchange reloads `due`, so the loop tests it afresh.
    if (g_failures_due.compare_exchange_weak(due, due - 1, std::memory_order_relaxed)) {
      return Error::FromErrno(EAGAIN, "start thread");
    }
  }
  return Error();
}

}  // namespace internal

void FailThreadStarts(int n) { g_failures_due.store(n, std::memory_order_relaxed); }

}  // namespace tarnwick
