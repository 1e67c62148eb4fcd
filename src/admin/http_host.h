// The network host: puts the administration handler on a TCP port, for machines without a
// desktop. The only part of the program that speaks HTTP on a socket.
//
// Each connection has a thread of its own, which reads its requests (framed by RequestFramer),
// has the handler answer them and writes the answers, one after another (keep-alive up to a
// limit). What a crowd of slow or hostile peers can hold is bounded, and what it cannot take
// from the administrator is a complete request's answer:
// - a connection still sending a request's head, or idle between requests, holds a slot (at most
//   MaxConnections, MaxConnectionsPerIP from one address); one that finds none is still served
//   if its head arrives whole within Grace, and is answered 503 (inside TLS on HTTPS) otherwise;
// - at most MaxOpen connections are open; a new one past that evicts the oldest that is idle or
//   still sending, so a peer with a complete request always finds room;
// - a request's head and body must arrive within a deadline (extended by each byte that arrives,
//   so that a peer sending 1 KB/s or more is never cut off), a body is kept to kMaxBody bytes (the
//   handler refuses more; the rest is drained a bounded while so that the peer reads the answer),
//   and an answer is given up once nothing has moved for the I/O time-out.
//
// Thread safety: Addr may be called from any thread; Stop (also run by the destructor) once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "keys/keys.h"

namespace tarnwick::admin {

struct HostOptions {
  std::string Address;                            // "host:port"; port 0 picks a free one
  std::shared_ptr<const admin::Handler> Handler;  // required
  std::optional<keys::TLSCertificate> TLS;        // HTTPS when set (TLS 1.2 at least)
  // Slots for connections still sending a request's head or idle between requests.
  int MaxConnections = 64;
  // Of those, at most this many from one address, so one peer cannot take them all.
  int MaxConnectionsPerIP = 16;
  // A connection without a slot must send a whole head within this, or is answered 503.
  Duration Grace = std::chrono::seconds(2);
  // Connections open at once, each with its thread, in any state.
  int MaxOpen = 256;
  // The TLS handshake, a request's head and its body must each arrive within this, plus about a
  // millisecond per byte received (1 KB/s).
  Duration RequestDeadline = std::chrono::seconds(10);
  // One read or write that makes no progress for this long ends the connection (a byte leaving
  // the socket's send queue is progress, so a slow reader of a long answer is not cut off).
  Duration IOTimeout = std::chrono::seconds(10);
  // A connection waits this long for its next request, and serves at most KeepAliveMax.
  Duration KeepAliveTimeout = std::chrono::seconds(5);
  int KeepAliveMax = 100;
};

class HttpHost {
 public:
  // Binds and starts serving in threads of its own. Fails when the address cannot be bound or
  // the TLS context cannot be made.
  static Result<std::unique_ptr<HttpHost>> Start(HostOptions options);
  ~HttpHost();
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  // The address it listens on, with the actual port.
  std::string Addr() const;
  // Stops accepting, ends the connections and joins every thread.
  void Stop();

  struct Impl;

 private:
  explicit HttpHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for an address of the loopback networks (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool IsLoopback(std::string_view host);

// The page's address for a person, when it is served on `listen` ("host:port", as Addr gives it):
// http on a loopback address and https on any other, as ServeAdmin decides; a wildcard address
// is shown as the loopback address of its family, which reaches it from this machine.
std::string PageURL(std::string_view listen);

// Whether `cfg` allows -admin-listen: it needs the administrator's password hash.
Error AdminListenReady(const config::Config& cfg);

// What -admin-listen serves: the handler in network mode on `address` (its password hash from
// the configuration's "admin" section), plain HTTP on a loopback address and HTTPS with the FTPS
// certificate of the data folder on any other (the session cookie then carries Secure). Logs
// "admin_listening" with the address it listens on.
Result<std::unique_ptr<HttpHost>> ServeAdmin(std::string_view address, const config::Config& cfg,
                                             core::Manager* manager,
                                             std::shared_ptr<logbuf::Buffer> logs, Logger log);

}  // namespace tarnwick::admin
