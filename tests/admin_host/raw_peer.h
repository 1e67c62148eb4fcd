// Raw TCP peers for the host's tests: connections from a chosen loopback address, so that tests
// can act as several machines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarnwick::admin::testing {

// A TCP connection from `source` (an address of 127.0.0.0/8) to `addr` ("127.0.0.1:port"), or -1.
inline int DialFrom(const std::string& source, const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  const size_t colon = addr.rfind(':');
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes, appending what arrives to `got`; true when it
// closed.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace tarnwick::admin::testing
