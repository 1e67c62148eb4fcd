// TCP sockets at the operating-system edge: connections, listeners, dialing, and "host:port"
// address texts. errno is turned into Error here.
//
// Conn and Listener are interfaces so that other layers can stand in for the plain TCP ones:
// the connection guard wraps both, TLS wraps a Conn, and tests substitute in-memory versions.
//
// Address texts: "host:port" with an IPv6 host in square brackets ("[::1]:2121", with a zone
// "[fe80::1%eth0]:22"). An IPv4 peer reaching an IPv6 socket as ::ffff:a.b.c.d is written as the
// plain IPv4 address, so callers see one form per peer whatever the socket family.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/time.h"

namespace tarnwick {

// A point on the monotonic clock after which an I/O call gives up. The default value (the
// clock's epoch, long past) means no deadline.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};
// The deadline `d` from now.
inline Deadline DeadlineAfter(Duration d) { return std::chrono::steady_clock::now() + d; }

// A byte stream to one peer.
//
// Thread safety: one thread may read while another writes. Close, CloseWrite, the deadline
// setters and the address getters may be called from any thread at any time; Close wakes a
// Read or Write blocked in another thread, which then fails with ErrorKind::kClosed. A deadline
// set while a call is blocked applies to calls made after it. The object itself must not be
// destroyed while another thread is inside one of its calls: Close it, wait for that thread,
// then destroy it. Destroying a Conn that was not closed closes it.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Reads at most buf.size() bytes, waiting until at least one is available. Returns 0 at the
  // end of the stream (and for an empty buf). Fails with kTimeout when the read deadline
  // passes, kClosed after Close (also when Close ends a blocked call), else the OS error.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`, waiting as needed; returns data.size(). Fails like Read (the write
  // deadline, kClosed, OS errors such as a reset by the peer); how much of `data` reached the
  // peer before a failure is unknown.
  virtual Result<size_t> Write(std::string_view data) = 0;

  // Ends the connection in both directions, wakes blocked calls of other threads and frees the
  // socket once none is inside a call. A second Close fails with kClosed and does nothing else.
  virtual Error Close() = 0;
  // Ends the sending direction (the peer reads end of stream); reading goes on.
  virtual Error CloseWrite() = 0;

  // Deadlines for Read and Write calls; kNoDeadline removes one.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // An idle limit for Read and Write calls made after it: a call fails with kTimeout once the
  // connection has moved no byte for `idle` (see IdleWatch), however long the call has waited as
  // a whole. Zero removes it. Deadlines apply besides.
  virtual void SetIdleTimeout(Duration idle) = 0;

  // This end's and the peer's address as text ("127.0.0.1:2121"); fixed when the connection was
  // made, so still answered after Close.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // A duplicate of the socket's descriptor, for a library that does its own I/O on the socket
  // (libssh takes an fd and closes it when freed, so it must get its own). Shutting the socket
  // down through Close still wakes that library. Fails with kClosed after Close, and with
  // kUnsupported for connections that are not a plain socket (TLS).
  virtual Result<UniqueFd> DupFd() const {
    return Fail(Error(ErrorKind::kUnsupported, "connection has no socket of its own"));
  }
};

// A source of incoming connections.
//
// Thread safety: Accept may be called from several threads; Close and Addr from any thread.
// Close wakes every Accept blocked in another thread. As with Conn, the object must outlive
// every call into it.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  // Waits for the next connection; the caller owns it. Fails with kClosed once the listener is
  // closed, with kTimeout once the deadline set by SetDeadline has passed, else with the OS
  // error (running out of descriptors, for instance), after which the listener is still usable.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // A deadline for Accept calls made after it; kNoDeadline (the initial state) removes it.
  // Fails with kUnsupported for listeners that cannot wait with a deadline; those wrapping
  // another listener pass it on.
  virtual Error SetDeadline(Deadline d) {
    (void)d;
    return Error(ErrorKind::kUnsupported, "listener has no accept deadline");
  }
  // Stops listening and wakes blocked Accept calls. A second Close fails with kClosed.
  virtual Error Close() = 0;
  // The actual listening address ("0.0.0.0:2121", "127.0.0.1:40123" for an ephemeral port).
  virtual std::string Addr() const = 0;
};

// A host and a port, as split from an address text.
struct HostPort {
  std::string host;  // without brackets; may be empty ("":21 means every address)
  uint16_t port = 0;
};

// Splits "host:port", "[ipv6]:port" or "[ipv6%zone]:port". A host containing ":" must be in
// brackets. The port is 1 to 5 decimal digits, at most 65535. Fails with kInvalidArgument
// naming the text.
Result<HostPort> SplitHostPort(std::string_view text);
// The reverse: "host:port", with the host in brackets when it contains ":".
std::string JoinHostPort(std::string_view host, uint16_t port);

// The IP addresses of this machine's network interfaces that are up, in the order the system
// lists them (IPv6 link-local ones with their interface as zone). Fails with
// "listing network interfaces: <OS text>".
Result<std::vector<IPAddr>> InterfaceAddresses();

// Listens on TCP at `address` ("host:port"). The host is an IP literal: an IPv4 address listens
// on IPv4 only; an IPv6 address on IPv6 only, except "::", which also takes IPv4 peers; an empty
// host means every address of both families (IPv4 only where IPv6 is unavailable). Port 0
// picks a free port, which Addr then shows. SO_REUSEADDR is set so a restart can bind again
// while old connections linger in TIME_WAIT. Fails with "listen tcp <address>: <step>: <OS
// text>", the step being "socket", "bind" or "listen".
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

// Milliseconds for poll from `now` until `until`: -1 without a deadline, 0 once it has passed,
// else rounded up (so that poll never wakes early) and at most INT_MAX.
int PollTimeout(Deadline now, std::optional<Deadline> until);

// Waits until descriptor `fd` is ready for `events` (poll's POLLIN, POLLOUT), has failed or was
// shut down, for code that does its own I/O on a socket (see Conn::DupFd). Fails with kTimeout
// ("<op>: i/o timeout") once `deadline` passes (kNoDeadline: never), else with the poll error
// under `op`.
Error WaitReady(int fd, short events, Deadline deadline, std::string_view op);

// The bytes a socket holds that the peer has not acknowledged yet (SIOCOUTQ), or -1 where the
// kernel cannot tell (not a socket, a kind without a send queue).
int64_t SendQueueBytes(int fd);

// Measures a connection's progress against an idle limit, for a loop that moves bytes through a
// socket and waits whenever it cannot (Conn's Read and Write, sendfile, splice).
//
// Readiness alone is no measure for a writer: a socket with a large send queue becomes writable
// only once a good part of it has drained, which a peer on a slow line may take far longer than
// any sensible limit to do while it takes every byte. So besides the bytes the loop moves
// (Moved), a byte counts as moved when it leaves the socket's send queue, which the waits look at
// in slices of the limit. A peer that moves nothing at all, in either direction, for the limit is
// given up on, unless what it has moved so far earns it more patience: a reader that paces itself
// (curl --limit-rate reads megabytes at once, then sleeps until its average allows more) pauses far
// longer than any limit between bursts. While the bytes moved since the watch began average at
// least kFloorBytesPerSecond, a pause may last up to kBurstPatience idle limits.
//
// Not thread-safe: one per loop.
class IdleWatch {
 public:
  // The slowest average a paced peer may keep, and how many idle limits its pauses may then last.
  static constexpr uint64_t kFloorBytesPerSecond = 1024;
  static constexpr int kBurstPatience = 4;

  // `idle` zero or less: no limit (Wait only ends at readiness or the deadline).
  IdleWatch(int fd, Duration idle);
  // The loop moved `bytes`: the idle time starts again.
  void Moved(uint64_t bytes = 0);
  // Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT), has failed or was shut down.
  // Fails with kTimeout ("<op>: i/o timeout") once nothing has moved for the idle limit or
  // `deadline` has passed, else with the poll error under `op`.
  Error Wait(short events, Deadline deadline, std::string_view op);
  // Whether the idle limit has passed since a byte last moved (as of the last Wait).
  bool Expired() const;

 private:
  // When the peer is given up on, as things stand.
  Deadline Until() const;

  const int fd_;
  const Duration idle_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;  // when a byte last moved
  uint64_t moved_ = 0;                          // bytes moved since start_
  int64_t queued_ = -1;                         // the send queue when last looked at
};

// Paces an accept loop through failures that a moment may cure: out of descriptors (EMFILE,
// ENFILE) or kernel memory (ENOBUFS, ENOMEM). Giving up on them would leave the socket open
// while nobody accepts; a busy retry would spin. Not thread-safe: one per accept loop.
class AcceptBackoff {
 public:
  // True for such a failure: the caller waits Next() and tries again. False for any other.
  static bool Transient(const Error& err);
  // The pause before the next try: 5 ms, doubling with each failure in a row, at most 1 s.
  Duration Next();
  // After an accepted connection: the next failure starts with the shortest pause again.
  void Reset() { pause_ = kFirst; }

 private:
  static constexpr Duration kFirst = std::chrono::milliseconds(5);
  static constexpr Duration kMax = std::chrono::seconds(1);
  Duration pause_ = kFirst;
};

// Connects to `address` ("host:port", the host an IP literal), giving up after `timeout`
// (kTimeout). Fails with "dial tcp <address>: <OS text>".
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address,
                                      Duration timeout = std::chrono::seconds(30));

}  // namespace tarnwick
