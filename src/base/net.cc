#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ip.h"
#include "base/text.h"

namespace tarnwick {

namespace {

using SteadyClock = std::chrono::steady_clock;

Error ClosedError() { return Error(ErrorKind::kClosed, "use of closed network connection"); }

// ---- Address texts and socket addresses ----

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

std::string SockAddrText(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    const uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return JoinHostPort(buf, port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(in6->sin6_scope_id);
    }
    return JoinHostPort(host, port);
  }
  return "";
}

// The socket address for an IP literal host. An empty host is the wildcard of `empty_family`.
Result<SockAddr> ToSockAddr(const HostPort& hp, int empty_family) {
  SockAddr a;
  if (hp.host.empty()) {
    if (empty_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(hp.port);
      a.len = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = htons(hp.port);
      a.len = sizeof(sockaddr_in);
    }
    return a;
  }
  if (hp.host.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    const auto ip = ParseIP(hp.host);
    if (!ip || !ip->Is4()) {
      return Fail(Error(ErrorKind::kInvalidArgument, Quote(hp.host) + " is not an IP address"));
    }
    std::memcpy(&in->sin_addr, ip->Bytes().data(), 4);
    in->sin_family = AF_INET;
    in->sin_port = htons(hp.port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  std::string host = hp.host;
  if (const size_t pct = host.find('%'); pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    host.resize(pct);
    unsigned index = zone.empty() ? 0 : ::if_nametoindex(zone.c_str());
    if (index == 0) {
      int64_t n = 0;
      if (!ParseInt64(zone, n) || n <= 0 || n > UINT32_MAX) {
        return Fail(Error(ErrorKind::kInvalidArgument, "unknown zone " + Quote(zone)));
      }
      index = static_cast<unsigned>(n);
    }
    in6->sin6_scope_id = index;
  }
  const auto ip = ParseIP(host);
  if (!ip || !ip->Is6()) {
    return Fail(Error(ErrorKind::kInvalidArgument, Quote(hp.host) + " is not an IP address"));
  }
  std::memcpy(&in6->sin6_addr, ip->Bytes().data(), 16);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(hp.port);
  a.len = sizeof(sockaddr_in6);
  return a;
}

std::string LocalText(int fd) {
  SockAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(fd, a.get(), &a.len) != 0) return "";
  return SockAddrText(a);
}

// Small request/reply exchanges (FTP commands, SSH packets) should not wait for Nagle's
// algorithm to fill a segment.
void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Acknowledges what was just read at once instead of after the delayed-ACK timer (40 ms). A short
// read has emptied the socket, and a peer that sent a small tail may hold its next segment back
// for our ACK (Nagle's algorithm): a TLS client ending an upload holds its close_notify so, and
// then waits for ours, 40 ms per file. Bulk reads fill the buffer and skip this.
void AckNow(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Milliseconds for poll until `deadline_ns` (steady-clock nanoseconds, 0 = none): -1 for none,
// 0 when it has passed, else rounded up so we never wake early.
int PollTimeoutNs(int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  return PollTimeout(SteadyClock::now(), Deadline(std::chrono::nanoseconds(deadline_ns)));
}

int64_t DeadlineNanos(Deadline d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

// ---- A descriptor shared by concurrent calls ----
//
// Close may come from any thread while others are blocked on the descriptor. Closing the
// number under them would let the kernel hand it out again and their next call would act on
// an unrelated file. So Close only marks the socket closed and wakes the callers (the `wake`
// step: shutdown for a connection, an eventfd write for a listener); the last call to leave
// closes the descriptor.
class SharedFd {
 public:
  explicit SharedFd(UniqueFd fd) : fd_(std::move(fd)) {}

  // A call in progress; holds the descriptor open.
  class Use {
   public:
    explicit Use(SharedFd* owner) : owner_(owner) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (fd_ >= 0) owner_->Leave();
    }
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

   private:
    friend class SharedFd;
    SharedFd* owner_;
    int fd_ = -1;
  };

  // Fills `use` with the descriptor, or leaves it empty when closed.
  void Enter(Use& use) {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    ++calls_;
    use.fd_ = fd_.get();
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Marks the descriptor closed and calls wake(fd) under the lock. Returns kClosed when it was
  // closed already, the close(2) error when it was closed right here, else success.
  template <class Wake>
  Error Close(Wake wake, std::string_view context) {
    std::unique_lock lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return ClosedError();
    closed_.store(true, std::memory_order_release);
    wake(fd_.get());
    if (calls_ > 0) return Error();  // the last call out closes it
    const int fd = fd_.release();
    lock.unlock();
    // Linux frees the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0) return Errno(context);
    return Error();
  }

 private:
  void Leave() {
    std::lock_guard lock(mu_);
    if (--calls_ == 0 && closed_.load(std::memory_order_relaxed)) fd_.Reset();
  }

  std::mutex mu_;
  UniqueFd fd_;                      // guarded by mu_
  int calls_ = 0;                    // guarded by mu_
  std::atomic<bool> closed_{false};  // written under mu_, read anywhere
};

// ---- TCP connection ----

class TcpConn final : public Conn {
 public:
  TcpConn(UniqueFd fd, std::string local, std::string remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}

  ~TcpConn() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    SharedFd::Use use(&fd_);
    fd_.Enter(use);
    if (!use) return Fail(ClosedError());
    if (buf.empty()) return size_t{0};
    IdleWatch watch(use.fd(), IdleLimit());
    for (;;) {
      const ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (fd_.closed()) return Fail(ClosedError());
      if (n > 0 && static_cast<size_t>(n) < buf.size()) AckNow(use.fd());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno(Op("read")));
      if (Error e = watch.Wait(POLLIN, DeadlineOf(read_deadline_), Op("read"))) return Fail(e);
    }
  }

  Result<size_t> Write(std::string_view data) override {
    SharedFd::Use use(&fd_);
    fd_.Enter(use);
    if (!use) return Fail(ClosedError());
    size_t done = 0;
    IdleWatch watch(use.fd(), IdleLimit());
    while (done < data.size()) {
      const ssize_t n =
          ::send(use.fd(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (fd_.closed()) return Fail(ClosedError());
      if (n >= 0) {
        done += static_cast<size_t>(n);
        watch.Moved(static_cast<uint64_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno(Op("write")));
      if (Error e = watch.Wait(POLLOUT, DeadlineOf(write_deadline_), Op("write"))) return Fail(e);
    }
    return done;
  }

  Error Close() override {
    // shutdown, unlike close, wakes a thread blocked in poll on this socket; its errors (the
    // peer already gone) change nothing.
    return fd_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); }, Op("close"));
  }

  Error CloseWrite() override {
    SharedFd::Use use(&fd_);
    fd_.Enter(use);
    if (!use) return ClosedError();
    if (::shutdown(use.fd(), SHUT_WR) != 0) return Errno(Op("close write"));
    return Error();
  }

  void SetReadDeadline(Deadline d) override {
    read_deadline_.store(DeadlineNanos(d), std::memory_order_relaxed);
  }
  void SetWriteDeadline(Deadline d) override {
    write_deadline_.store(DeadlineNanos(d), std::memory_order_relaxed);
  }
  void SetIdleTimeout(Duration idle) override {
    idle_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count(),
                   std::memory_order_relaxed);
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Result<UniqueFd> DupFd() const override {
    SharedFd::Use use(&fd_);
    fd_.Enter(use);
    if (!use) return Fail(ClosedError());
    const int dup = ::fcntl(use.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(Errno(Op("dup")));
    return UniqueFd(dup);
  }

 private:
  std::string Op(std::string_view op) const {
    std::string s(op);
    s += " tcp ";
    s += local_;
    s += "->";
    s += remote_;
    return s;
  }

  // The waits end at readiness, the deadline or the idle limit; Close wakes them too, since it
  // shuts the socket down, which makes it ready.
  static Deadline DeadlineOf(const std::atomic<int64_t>& deadline) {
    return Deadline{Deadline::duration(deadline.load(std::memory_order_relaxed))};
  }
  Duration IdleLimit() const {
    return std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(idle_ns_.load(std::memory_order_relaxed)));
  }

  mutable SharedFd fd_;  // mutable: DupFd enters it, which is bookkeeping, not a change
  const std::string local_;
  const std::string remote_;
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds, 0 = none
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<int64_t> idle_ns_{0};  // nanoseconds, 0 = no idle limit
};

// ---- TCP listener ----

class TcpListener final : public Listener {
 public:
  TcpListener(UniqueFd fd, UniqueFd wake, std::string addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

  ~TcpListener() override { Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    SharedFd::Use use(&fd_);
    fd_.Enter(use);
    if (!use) return Fail(ClosedError());
    for (;;) {
      // The socket is non-blocking: a connection already waiting (a data connection usually
      // is) is taken without a poll first.
      SockAddr peer;
      peer.len = sizeof peer.ss;
      const int c = ::accept4(use.fd(), peer.get(), &peer.len, SOCK_CLOEXEC);
      if (fd_.closed()) {
        if (c >= 0) ::close(c);
        return Fail(ClosedError());
      }
      if (c >= 0) {
        UniqueFd conn(c);
        SetNoDelay(c);
        return std::unique_ptr<Conn>(
            std::make_unique<TcpConn>(std::move(conn), LocalText(c), SockAddrText(peer)));
      }
      switch (errno) {
        // Nothing waiting yet, or the client gave up before we accepted: Linux also passes
        // pending network errors of the new socket through accept, to be retried.
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
          break;
        default:
          return Fail(Errno("accept tcp " + addr_));
      }
      if (errno != EAGAIN) continue;
      if (Error e = WaitReadable(use.fd())) return Fail(e);
    }
  }

  Error SetDeadline(Deadline d) override {
    deadline_.store(DeadlineNanos(d), std::memory_order_relaxed);
    return Error();
  }

  Error Close() override {
    return fd_.Close(
        [this](int) {
          const uint64_t one = 1;
          // The counter only grows, so this never blocks; Accept never reads it.
          [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
        },
        "close tcp " + addr_);
  }

  std::string Addr() const override { return addr_; }

 private:
  // Waits until a connection may be waiting, the deadline passes or Close wakes us.
  Error WaitReadable(int fd) {
    for (;;) {
      const int timeout = PollTimeoutNs(deadline_.load(std::memory_order_relaxed));
      if (timeout == 0) return Error(ErrorKind::kTimeout, "accept tcp " + addr_ + ": i/o timeout");
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int r = ::poll(p, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("accept tcp " + addr_);
      }
      if (fd_.closed()) return ClosedError();
      if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return Error();
      // Timed out (the deadline is checked again above) or woken for nothing.
    }
  }

  SharedFd fd_;
  UniqueFd wake_;  // eventfd, readable once Close was called
  const std::string addr_;
  std::atomic<int64_t> deadline_{0};  // steady-clock nanoseconds, 0 = none
};

Error SockError(std::string_view context, std::string_view step) {
  std::string c(context);
  c += ": ";
  c += step;
  return Errno(c);
}

}  // namespace

Error WaitReady(int fd, short events, Deadline deadline, std::string_view op) {
  const int64_t deadline_ns = deadline == kNoDeadline ? 0 : DeadlineNanos(deadline);
  for (;;) {
    const int timeout = PollTimeoutNs(deadline_ns);
    if (timeout == 0) return Error(ErrorKind::kTimeout, std::string(op) + ": i/o timeout");
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno(op);
    }
    // r == 0: loop to re-check the deadline. Otherwise the descriptor is ready, failed or shut
    // down: the next call on it tells which.
    if (r > 0) return Error();
  }
}

int64_t SendQueueBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

IdleWatch::IdleWatch(int fd, Duration idle)
    : fd_(fd), idle_(idle), start_(SteadyClock::now()), last_(start_) {}

void IdleWatch::Moved(uint64_t bytes) {
  last_ = SteadyClock::now();
  moved_ += bytes;
  queued_ = -1;  // what the loop just queued is not progress: look afresh
}

Deadline IdleWatch::Until() const {
  // As long as the average since the start stays at the floor...
  const Deadline earned =
      start_ + idle_ + std::chrono::milliseconds(moved_ * 1000 / kFloorBytesPerSecond);
  // ...a pause may outlast the idle limit, within bounds.
  return std::max(last_ + idle_, std::min(earned, last_ + idle_ * kBurstPatience));
}

bool IdleWatch::Expired() const {
  return idle_ > Duration::zero() && SteadyClock::now() >= Until();
}

Error IdleWatch::Wait(short events, Deadline deadline, std::string_view op) {
  if (idle_ <= Duration::zero()) return WaitReady(fd_, events, deadline, op);
  // The send queue is looked at this often: an eighth of the limit, within 10 ms and 1 s.
  const Duration slice =
      std::clamp<Duration>(idle_ / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  for (;;) {
    const auto now = SteadyClock::now();
    const int64_t queued = SendQueueBytes(fd_);
    if (queued >= 0 && queued_ >= 0 && queued < queued_) {
      last_ = now;
      moved_ += static_cast<uint64_t>(queued_ - queued);
    }
    queued_ = queued;
    Deadline until = Until();
    if (deadline != kNoDeadline) until = std::min(until, deadline);
    if (now >= until) return Error(ErrorKind::kTimeout, std::string(op) + ": i/o timeout");
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, PollTimeout(now, std::min<Deadline>(until, now + slice)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno(op);
    }
    if (r > 0) return Error();
  }
}

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(
        Error(ErrorKind::kInvalidArgument, "address " + Quote(text) + ": " + std::string(why)));
  };
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    hp.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("missing port");
    port = rest.substr(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons");
    port = text.substr(colon + 1);
  }
  if (hp.host.find_first_of("[]") != std::string::npos) return bad("unexpected bracket");
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid port");
  }
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  if (value > 65535) return bad("invalid port");
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

int PollTimeout(Deadline now, std::optional<Deadline> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const std::string context = "listen tcp " + std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(context, hp.error()));
  const bool wildcard6 = hp->host.empty() || hp->host == "::" || hp->host == "::0";

  auto sa = ToSockAddr(*hp, AF_INET6);
  if (!sa) return Fail(Wrap(context, sa.error()));
  UniqueFd fd(::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() && hp->host.empty() && errno == EAFNOSUPPORT) {
    sa = ToSockAddr(*hp, AF_INET);  // no IPv6 on this machine: every IPv4 address instead
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd.valid()) return Fail(SockError(context, "socket"));

  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(SockError(context, "setsockopt"));
  }
  if (sa->family() == AF_INET6) {
    // Only the IPv6 wildcard also takes IPv4 peers; set it either way rather than trusting the
    // system default (net.ipv6.bindv6only).
    const int v6only = wildcard6 ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return Fail(SockError(context, "setsockopt"));
    }
  }
  if (::bind(fd.get(), sa->get(), sa->len) != 0) return Fail(SockError(context, "bind"));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(SockError(context, "listen"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(SockError(context, "eventfd"));
  std::string addr = LocalText(fd.get());
  return std::unique_ptr<Listener>(
      std::make_unique<TcpListener>(std::move(fd), std::move(wake), std::move(addr)));
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Duration timeout) {
  const std::string context = "dial tcp " + std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(context, hp.error()));
  if (hp->host.empty()) return Fail(Error(ErrorKind::kInvalidArgument, context + ": missing host"));
  auto sa = ToSockAddr(*hp, AF_INET);
  if (!sa) return Fail(Wrap(context, sa.error()));

  UniqueFd fd(::socket(sa->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Errno(context));
  if (::connect(fd.get(), sa->get(), sa->len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Fail(Errno(context));
    const int64_t deadline = (SteadyClock::now() + timeout).time_since_epoch().count();
    for (;;) {
      const int wait = PollTimeoutNs(deadline);
      if (wait == 0) return Fail(Error(ErrorKind::kTimeout, context + ": i/o timeout"));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return Fail(Errno(context));
      if (r > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(Errno(context));
    if (err != 0) return Fail(Error::FromErrno(err, context));
  }
  // Back to blocking mode, as accepted sockets are: Conn does its waiting with poll, and a
  // library handed a DupFd expects an ordinary socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Errno(context));
  }
  SetNoDelay(fd.get());
  SockAddr peer;
  peer.len = sizeof peer.ss;
  std::string remote =
      ::getpeername(fd.get(), peer.get(), &peer.len) == 0 ? SockAddrText(peer) : SockAddrText(*sa);
  std::string local = LocalText(fd.get());
  return std::unique_ptr<Conn>(
      std::make_unique<TcpConn>(std::move(fd), std::move(local), std::move(remote)));
}

bool AcceptBackoff::Transient(const Error& err) {
  switch (err.sys_errno()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

Duration AcceptBackoff::Next() {
  const Duration now = pause_;
  pause_ = std::min(pause_ * 2, kMax);
  return now;
}

Result<std::vector<IPAddr>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errno("listing network interfaces"));
  std::vector<IPAddr> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.push_back(IPAddr::V4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      std::string zone;
      if (in6->sin6_scope_id != 0 && i->ifa_name != nullptr) zone = i->ifa_name;
      out.push_back(IPAddr::V6(b, std::move(zone)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tarnwick
