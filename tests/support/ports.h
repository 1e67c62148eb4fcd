// Loopback ports for tests that must name a port in a configuration.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "base/net.h"

namespace tarnwick::testutil {

// Whether 127.0.0.1:`port` can be listened on (nothing holds it).
inline bool CanBind(int64_t port) {
  auto ln = ListenTCP("127.0.0.1:" + std::to_string(port));
  if (!ln) return false;
  (void)(*ln)->Close();
  return true;
}

// A port nobody listens on just now, below the kernel's ephemeral range. A port the kernel
// picked could be handed out again, before the caller binds it, to any connection or port-0
// listener that this or a parallel test makes meanwhile; below the range only another caller of
// this function could take it, and it picks at random among thousands.
inline int64_t FreePort() {
  int64_t first_ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
  const int64_t high = first_ephemeral - 1;
  const int64_t low = std::max<int64_t>(1024, high - 8000);
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> pick(low, high);
  for (int i = 0; i < 1000; ++i) {
    const int64_t port = pick(rng);
    if (CanBind(port)) return port;
  }
  ADD_FAILURE() << "no free port between " << low << " and " << high;
  return 0;
}

}  // namespace tarnwick::testutil
