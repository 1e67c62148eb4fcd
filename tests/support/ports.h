// Loopback ports for tests that must name a port in a configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/net.h"

namespace tarnwick::testutil {

// A port nobody listens on just now: one the system picked for a socket closed again.
inline int64_t FreePort() {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) {
    ADD_FAILURE() << ln.error().message();
    return 0;
  }
  const std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  return std::stoll(addr.substr(addr.rfind(':') + 1));
}

// Whether 127.0.0.1:`port` can be listened on (nothing holds it).
inline bool CanBind(int64_t port) {
  auto ln = ListenTCP("127.0.0.1:" + std::to_string(port));
  if (!ln) return false;
  (void)(*ln)->Close();
  return true;
}

}  // namespace tarnwick::testutil
