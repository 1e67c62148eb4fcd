// Starting threads where the system may refuse one.
//
// std::thread and std::jthread report a refused thread (a limit on threads or processes, no
// memory for a stack) by throwing std::system_error. A server that lets that escape ends with
// every client; one that catches it can refuse just the connection or transfer the thread was
// for. StartThread turns the refusal into an Error, so every server handles it the same way.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace tarnwick {

namespace internal {
// The refusal FailThreadStarts asked for, if one is still due; counts it off.
Error InjectedThreadFailure();
}  // namespace internal

// Starts a std::jthread running `fn`. When the system refuses the thread, fails with
// "start thread: <the system's reason>" and `fn` has been destroyed without running.
template <class Fn>
Result<std::jthread> StartThread(Fn&& fn) {
  if (Error err = internal::InjectedThreadFailure()) return Fail(err);
  try {
    return std::jthread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return Fail(Error::FromErrno(e.code().value(), "start thread"));
  }
}

// For tests: the next `n` StartThread calls of the process fail as a refused thread would (with
// EAGAIN), whichever thread makes them.
void FailThreadStarts(int n);

}  // namespace tarnwick
