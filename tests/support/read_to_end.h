// Reads a connection to its end, for tests: every wait bounded.
#pragma once

#include <chrono>
#include <string>

#include "base/net.h"

namespace tarnwick::testutil {

// Everything `c` delivers until its end or a failure, giving up `wait` from now.
inline std::string ReadToEnd(Conn& c, std::chrono::seconds wait = std::chrono::seconds(10)) {
  c.SetReadDeadline(DeadlineAfter(wait));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tarnwick::testutil
