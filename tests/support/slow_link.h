// A slow network link for tests: a TCP relay on loopback between one client and a server.
//
// Bytes cross it at most `slice` per `period` in each direction, and the relay reads the server
// through a socket with a small receive buffer (one slice, at least 4 KiB), so the server meets a
// peer that takes (or sends) a few kilobytes at a time however fast the client behind the relay is.
// That is what a slow line looks like to a server: its send queue fills and drains at the peer's
// pace. After `slow_bytes` in a direction that direction runs at full speed; after `stall_after`
// bytes towards the client the relay takes nothing more from the server at all (a peer that stopped
// reading), while it still passes on what the client sends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/net.h"

namespace tarnwick::testutil {

class SlowLink {
 public:
  struct Options {
    size_t slice = 16 << 10;
    std::chrono::milliseconds period{40};
    uint64_t slow_bytes = UINT64_MAX;   // per direction
    uint64_t stall_after = UINT64_MAX;  // towards the client
  };

  SlowLink(std::string upstream, Options o) : upstream_(std::move(upstream)), o_(o) {
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_.get(), 1) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "slow link: cannot listen";
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this] { Run(); });
  }

  ~SlowLink() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  // Where the client connects.
  const std::string& Addr() const { return addr_; }
  // Bytes passed on to the client so far.
  uint64_t ToClient() const { return to_client_.load(); }

 private:
  // One direction: bytes read from `from` wait in `buf` until `to` takes them.
  struct Flow {
    int from = -1;
    int to = -1;
    std::string buf;
    size_t off = 0;
    uint64_t moved = 0;
    size_t tokens = 0;
    bool eof = false;  // `from` ended; `to` is shut down for writing once buf is out
    bool done = false;
  };

  void Run() {
    pollfd first[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (::poll(first, 2, -1) < 0 && errno == EINTR) {
    }
    if ((first[1].revents & POLLIN) != 0) return;
    UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    UniqueFd server(Dial());
    if (!client.valid() || !server.valid()) return;
    ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
    Flow down;
    down.from = server.get();
    down.to = client.get();
    Flow up;
    up.from = client.get();
    up.to = server.get();
    auto next = std::chrono::steady_clock::now();
    while (!(down.done && up.done)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        down.tokens = down.moved >= o_.slow_bytes ? SIZE_MAX : o_.slice;
        up.tokens = up.moved >= o_.slow_bytes ? SIZE_MAX : o_.slice;
        next = now + o_.period;
      }
      const bool stalled = down.moved >= o_.stall_after;
      pollfd p[5];
      int n = 0;
      p[n++] = {wake_.get(), POLLIN, 0};
      const int down_in = Want(down, !stalled, p, n);
      const int up_in = Want(up, true, p, n);
      const int down_out = WantOut(down, p, n);
      const int up_out = WantOut(up, p, n);
      const int wait = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())
              .count());
      if (::poll(p, static_cast<nfds_t>(n), std::max(wait, 0)) < 0 && errno != EINTR) return;
      if ((p[0].revents & POLLIN) != 0) return;
      if (!Pump(down, p, down_in, down_out) || !Pump(up, p, up_in, up_out)) return;
      to_client_.store(down.moved);
    }
  }

  // Registers the read side of `f` when it may read now; its index in `p`, or -1.
  static int Want(Flow& f, bool allowed, pollfd* p, int& n) {
    if (!allowed || f.eof || f.off < f.buf.size() || f.tokens == 0) return -1;
    p[n] = {f.from, POLLIN, 0};
    return n++;
  }
  static int WantOut(Flow& f, pollfd* p, int& n) {
    if (f.off >= f.buf.size()) return -1;
    p[n] = {f.to, POLLOUT, 0};
    return n++;
  }

  // Moves what `f` may move now; false when the link broke (a reset, an error).
  bool Pump(Flow& f, const pollfd* p, int in, int out) {
    if (in >= 0 && p[in].revents != 0) {
      char chunk[64 << 10];
      const size_t want = std::min(sizeof chunk, f.tokens);
      const ssize_t r = ::recv(f.from, chunk, want, 0);
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (r == 0) f.eof = true;
      if (r > 0) {
        f.buf.assign(chunk, static_cast<size_t>(r));
        f.off = 0;
        if (f.tokens != SIZE_MAX) f.tokens -= static_cast<size_t>(r);
      }
    }
    if (out >= 0 && p[out].revents != 0) {
      const ssize_t w = ::send(f.to, f.buf.data() + f.off, f.buf.size() - f.off, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (w > 0) {
        f.off += static_cast<size_t>(w);
        f.moved += static_cast<uint64_t>(w);
      }
    }
    if (f.eof && f.off >= f.buf.size() && !f.done) {
      ::shutdown(f.to, SHUT_WR);
      f.done = true;
    }
    return true;
  }

  // The server side, with a small receive buffer: set before connecting, so that the window
  // offered to the server starts (and stays) small. Small, but not below kMinWindow: with a
  // buffer of a kilobyte or two Linux offers windows under one segment, the sender falls back on
  // zero-window probes a few hundred milliseconds apart, and once the metrics the kernel keeps
  // per destination have grown that never ends, so that "full speed" moves 2 KB/s. Much larger
  // and the kernel holds back window updates until much of the buffer was read, so at a slow
  // pace the server sees nothing acknowledged for longer than the tests' one-second keep-alive
  // limit.
  static constexpr size_t kMinWindow = 4 << 10;
  int Dial() {
    auto hp = SplitHostPort(upstream_);
    if (!hp) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = static_cast<int>(std::max(o_.slice, kMinWindow));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(hp->port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::string upstream_;
  const Options o_;
  UniqueFd listen_;
  UniqueFd wake_;
  std::string addr_;
  std::atomic<uint64_t> to_client_{0};
  std::jthread thread_;  // last: joined before the descriptors close
};

}  // namespace tarnwick::testutil
