// The network host: its own accept loop and one thread per connection over tarnwick::Conn (TLS
// from the tls module, as for FTPS), requests framed by RequestFramer.
#include "admin/http_host.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/framing.h"
#include "admin/internal.h"
#include "base/events.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/text.h"
#include "base/thread.h"
#include "tls/tls.h"

namespace tarnwick::admin {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes taken from the peer per read.
constexpr size_t kReadChunk = 16 * 1024;
// A streamed body goes out in chunks of about this size.
constexpr size_t kStreamChunk = 64 * 1024;
// A request's head and body must arrive within the request deadline plus this much per byte
// received: a peer that keeps sending at 1 KB/s or more is never cut off, one that trickles
// slower still is.
constexpr auto kPerByte = std::chrono::microseconds(1'000'000 / 1024);
// After refusing a body past the cap, this much of it is still read (and thrown away), for at
// most kDrainTime, so that a peer that sends the whole body before it reads (most clients do)
// gets to read the answer instead of a reset connection.
constexpr uint64_t kDrainBytes = 8u << 20;
constexpr auto kDrainTime = 5s;
// How often the accept loop looks for connection threads to join.
constexpr auto kReapEvery = 250ms;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// The status line and fields of an answer; `length` is the body's, or nullopt for a chunked one.
std::string Head(const Response& res, std::optional<size_t> length, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(res.Status) + " ";
  out += ReasonPhrase(res.Status);
  out += "\r\n";
  for (const auto& [k, v] : res.Headers) {
    // The framing is ours alone: a handler's copy would contradict it.
    if (EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding") ||
        EqualFoldASCII(k, "Connection")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                : std::string("Transfer-Encoding: chunked\r\n");
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// What the host answers by itself: framing refusals, a full host.
Response HostAnswer(int status, std::string_view message) {
  Response res;
  WriteError(res, status, message);
  if (status == 503) res.Headers.emplace_back("Retry-After", "1");
  return res;
}

// The address part of a "host:port" text, for counting connections per address.
std::string HostOf(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// What a connection is doing, for choosing which one to give up when the host is full.
enum class Phase {
  kWaiting,   // sending a request's head (or the TLS handshake), or idle between requests
  kBody,      // sending a request's body
  kHandling,  // the handler is answering: never evicted, it would not notice
  kWriting,   // receiving an answer
};

// Lower goes first when the host must make room.
int EvictionRank(Phase p) {
  switch (p) {
    case Phase::kWaiting:
      return 0;
    case Phase::kBody:
      return 1;
    case Phase::kWriting:
      return 2;
    case Phase::kHandling:
      return 3;
  }
  return 3;
}

}  // namespace

struct HttpHost::Impl {
  HostOptions opts;
  std::shared_ptr<const tls::TLSConfig> tls;
  std::unique_ptr<Listener> listener;
  std::string addr;
  std::atomic<bool> stopping{false};
  std::jthread accept_thread;

  // One open connection. `conn` is the plain connection, valid while the entry exists (its
  // thread removes the entry before it lets go of the connection); Close on it is safe from any
  // thread and ends the connection's blocked calls.
  struct Track {
    std::string ip;
    Conn* conn = nullptr;
    Phase phase = Phase::kWaiting;
    Steady::time_point since;  // when the phase began
    bool slot = false;         // holds a slot (see MaxConnections)
    bool evicted = false;      // closed to make room; no longer counted as open
    std::jthread thread;
  };
  std::mutex mu;
  uint64_t next_id = 0;                                  // guarded by mu
  std::map<uint64_t, Track> conns;                       // guarded by mu
  size_t open = 0;                                       // guarded by mu: conns not evicted
  int slots = 0;                                         // guarded by mu
  std::map<std::string, int, std::less<>> slots_per_ip;  // guarded by mu
  std::vector<std::jthread> finished;                    // guarded by mu: threads that have ended

  // REQUIRES: mu held.
  bool TakeSlotLocked(Track& t) {
    if (t.slot) return true;
    auto it = slots_per_ip.find(t.ip);
    const int mine = it == slots_per_ip.end() ? 0 : it->second;
    if (slots >= opts.MaxConnections || mine >= opts.MaxConnectionsPerIP) return false;
    ++slots;
    ++slots_per_ip[t.ip];
    t.slot = true;
    return true;
  }
  // REQUIRES: mu held.
  void ReleaseSlotLocked(Track& t) {
    if (!t.slot) return;
    t.slot = false;
    --slots;
    auto it = slots_per_ip.find(t.ip);
    if (it != slots_per_ip.end() && --it->second <= 0) slots_per_ip.erase(it);
  }

  // Enters `phase`; a waiting connection asks for a slot and is told whether it has one, the
  // others give theirs back.
  bool Enter(uint64_t id, Phase phase) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    Track& t = it->second;
    t.phase = phase;
    t.since = Steady::now();
    if (phase == Phase::kWaiting) return TakeSlotLocked(t);
    ReleaseSlotLocked(t);
    return false;
  }

  // Closes the connection that has waited longest in the most expendable phase, to make room.
  // REQUIRES: mu held. False when every open connection is being answered.
  bool EvictLocked() {
    Track* victim = nullptr;
    for (auto& [id, t] : conns) {
      if (t.evicted || t.phase == Phase::kHandling) continue;
      if (victim == nullptr || EvictionRank(t.phase) < EvictionRank(victim->phase) ||
          (EvictionRank(t.phase) == EvictionRank(victim->phase) && t.since < victim->since)) {
        victim = &t;
      }
    }
    if (victim == nullptr) return false;
    victim->evicted = true;
    --open;
    ReleaseSlotLocked(*victim);
    if (victim->conn != nullptr) (void)victim->conn->Close();
    return true;
  }

  void AcceptLoop();
  void Admit(std::unique_ptr<Conn> conn);
  void ReapFinished();
  void Run(uint64_t id, std::unique_ptr<Conn> conn, bool slot);
  void Leave(uint64_t id);
  // One request and its answer. False when the connection must end.
  bool Exchange(uint64_t id, Conn& conn, std::string& pending, bool& slot, bool first, int left);
};

namespace {

// Answers go out in one write each, but a streamed one ends with a short last write; without
// this the peer waits for the delayed acknowledgement before it.
void SetNoDelay(const Conn& conn) {
  auto fd = conn.DupFd();
  if (!fd) return;
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes `res`; false when the peer went away or stopped reading.
bool WriteAnswer(Conn& conn, const Response& res, bool head_only, bool close) {
  if (!res.Stream) {
    std::string out = Head(res, res.Body.size(), close);
    if (!head_only) out += res.Body;
    return conn.Write(out).has_value();
  }
  std::string out = Head(res, std::nullopt, close);
  if (head_only) return conn.Write(out).has_value();
  // The handler's small pieces are gathered into chunks of about kStreamChunk, each written
  // together with the head or chunk before it.
  std::string chunk;
  chunk.reserve(kStreamChunk);
  auto add_chunk = [&] {
    out += fmt::format("{:x}\r\n", chunk.size());
    out += chunk;
    out += "\r\n";
    chunk.clear();
  };
  bool ok = true;
  res.Stream([&](std::string_view piece) {
    chunk.append(piece);
    if (chunk.size() >= kStreamChunk) {
      add_chunk();
      ok = conn.Write(out).has_value();
      out.clear();
    }
    return ok;
  });
  if (!ok) return false;
  if (!chunk.empty()) add_chunk();
  out += "0\r\n\r\n";
  return conn.Write(out).has_value();
}

// `deadline`: none by default, as the deadline that has just passed was the request's; the I/O
// time-out judges this write.
bool WriteHostAnswer(Conn& conn, int status, std::string_view message,
                     Deadline deadline = kNoDeadline) {
  conn.SetWriteDeadline(deadline);
  return WriteAnswer(conn, HostAnswer(status, message), false, true);
}

// After answering a body past the cap: reads (and drops) what the peer still sends of it, for
// a bounded while, so that it gets to read the answer. `left`: what remains of a declared body.
void Drain(Conn& conn, std::optional<uint64_t> left) {
  (void)conn.CloseWrite();
  uint64_t budget = std::min(left.value_or(kDrainBytes), kDrainBytes);
  conn.SetReadDeadline(DeadlineAfter(kDrainTime));
  std::array<char, kReadChunk> buf;
  while (budget > 0) {
    auto n = conn.Read(std::span(buf.data(), std::min<uint64_t>(buf.size(), budget)));
    if (!n || *n == 0) return;
    budget -= *n;
  }
}

}  // namespace

void HttpHost::Impl::AcceptLoop() {
  AcceptBackoff backoff;
  while (!stopping.load()) {
    ReapFinished();
    (void)listener->SetDeadline(DeadlineAfter(kReapEvery));
    auto c = listener->Accept();
    if (!c) {
      if (c.error().Is(ErrorKind::kTimeout)) continue;
      if (c.error().Is(ErrorKind::kClosed) || stopping.load()) break;
      // Out of descriptors, or a peer gone before it was taken: pause, then go on.
      std::this_thread::sleep_for(AcceptBackoff::Transient(c.error()) ? backoff.Next() : 5ms);
      continue;
    }
    backoff.Reset();
    Admit(std::move(*c));
  }
  ReapFinished();
}

void HttpHost::Impl::Admit(std::unique_ptr<Conn> conn) {
  uint64_t id = 0;
  bool slot = false;
  {
    std::lock_guard lock(mu);
    if (open >= static_cast<size_t>(std::max(1, opts.MaxOpen)) && !EvictLocked()) {
      // Every open connection is being answered. No thread is left for this one, so there is
      // none to make a TLS handshake: a plain peer is told, a TLS one just closed.
      if (!tls) {
        (void)WriteHostAnswer(*conn, 503, "the administration host is busy; try again",
                              DeadlineAfter(100ms));
      }
      return;
    }
    id = ++next_id;
    Track& t = conns[id];
    t.ip = HostOf(conn->RemoteAddr());
    t.conn = conn.get();
    t.since = Steady::now();
    slot = TakeSlotLocked(t);
    ++open;
  }
  auto thread =
      StartThread([this, id, slot, c = std::move(conn)]() mutable { Run(id, std::move(c), slot); });
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (!thread) {
    // The connection went with the refused thread; only its entry is left.
    if (it != conns.end()) {
      ReleaseSlotLocked(it->second);
      if (!it->second.evicted) --open;
      conns.erase(it);
    }
    return;
  }
  if (it != conns.end()) {
    it->second.thread = std::move(*thread);
  } else {
    finished.push_back(std::move(*thread));  // already over
  }
}

void HttpHost::Impl::ReapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  // Each has left its loop already; joining ends at once.
}

void HttpHost::Impl::Leave(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  ReleaseSlotLocked(it->second);
  if (!it->second.evicted) --open;
  if (it->second.thread.joinable()) finished.push_back(std::move(it->second.thread));
  conns.erase(it);
}

void HttpHost::Impl::Run(uint64_t id, std::unique_ptr<Conn> conn, bool slot) {
  const auto start = Steady::now();
  SetNoDelay(*conn);
  conn->SetIdleTimeout(opts.IOTimeout);
  // The handshake belongs to the first request's time: a slot's deadline, or the grace.
  conn->SetDeadline(start + (slot ? opts.RequestDeadline : opts.Grace));
  tls::TLSConn* secure = nullptr;
  if (tls) {
    // Under the lock: the entry must never point at a connection that is gone.
    std::lock_guard lock(mu);
    auto wrapped = tls::TLSConn::Server(std::move(conn), tls);
    auto it = conns.find(id);
    if (!wrapped) {
      if (it != conns.end()) it->second.conn = nullptr;
    } else {
      secure = wrapped->get();
      conn = std::move(*wrapped);
      if (it != conns.end()) it->second.conn = conn.get();
    }
  }
  bool ok = conn != nullptr && (secure == nullptr || !secure->Handshake());
  std::string pending;
  for (int left = opts.KeepAliveMax; ok && left > 0 && !stopping.load(); --left) {
    ok = Exchange(id, *conn, pending, slot, left == opts.KeepAliveMax, left);
  }
  if (conn) {
    (void)conn->Close();
  }
  Leave(id);
}

bool HttpHost::Impl::Exchange(uint64_t id, Conn& conn, std::string& pending, bool& slot, bool first,
                              int left) {
  // The head. A connection with a slot has the request deadline for it (and the keep-alive time
  // to begin it); one without has the grace, which a whole request sent at once never needs.
  slot = Enter(id, Phase::kWaiting);
  const auto begin = Steady::now();
  RequestFramer framer(kMaxBody);
  size_t got = pending.size();  // bytes of this request received
  auto head_start = begin;
  bool in_body = false;
  auto deadline = [&] {
    if (!slot && !in_body) return begin + opts.Grace;
    if (got == 0) return begin + (first ? opts.RequestDeadline : opts.KeepAliveTimeout);
    return head_start + opts.RequestDeadline + kPerByte * static_cast<int64_t>(got);
  };
  std::array<char, kReadChunk> buf;
  // Reads more of the request into `pending`; false (with the reason) when none came.
  auto read_more = [&](Error& why) {
    conn.SetReadDeadline(deadline());
    auto n = conn.Read(buf);
    if (!n) {
      why = n.error();
      return false;
    }
    if (*n == 0) {
      why = Error(ErrorKind::kClosed, "end of stream");
      return false;
    }
    if (got == 0) head_start = Steady::now();
    got += *n;
    pending.append(buf.data(), *n);
    return true;
  };
  auto take = [&] { pending.erase(0, framer.Feed(pending)); };

  Error why;
  for (take(); framer.state() == RequestFramer::State::kHead; take()) {
    if (read_more(why)) continue;
    if (got == 0 || stopping.load()) return false;  // idle, or silent from the start
    if (why.Is(ErrorKind::kClosed)) {
      framer.End();
      break;
    }
    if (why.Is(ErrorKind::kTimeout)) {
      if (!slot) {
        (void)WriteHostAnswer(conn, 503,
                              "the administration host is busy with other connections; try again");
      } else {
        (void)WriteHostAnswer(conn, 408, "request head: not received in time");
      }
    }
    return false;
  }
  if (framer.state() == RequestFramer::State::kRefused) {
    (void)WriteHostAnswer(conn, framer.RefusalStatus(), framer.RefusalReason());
    return false;
  }

  // The body.
  Enter(id, Phase::kBody);
  slot = false;
  in_body = true;
  if (framer.state() == RequestFramer::State::kBody && framer.ExpectsContinue() &&
      !conn.Write(kContinue)) {
    return false;
  }
  for (take(); framer.state() == RequestFramer::State::kBody; take()) {
    if (read_more(why)) continue;
    if (stopping.load()) return false;
    // A partial body is never used.
    (void)WriteHostAnswer(conn, 400, "request body: incomplete");
    return false;
  }
  if (framer.state() == RequestFramer::State::kRefused) {
    (void)WriteHostAnswer(conn, framer.RefusalStatus(), framer.RefusalReason());
    return false;
  }

  // The answer.
  Enter(id, Phase::kHandling);
  Request req;
  req.Method = framer.Method();
  const bool head_only = req.Method == "HEAD";
  if (head_only) req.Method = "GET";
  const std::string& target = framer.Target();
  const size_t q = target.find('?');
  req.Path = target.substr(0, q);
  if (q != std::string::npos) req.Query = target.substr(q + 1);
  req.Headers = framer.Fields();
  req.Remote = conn.RemoteAddr();
  req.BodyTooLarge = framer.BodyTooLarge();
  req.Body = framer.TakeBody();
  const Response res = opts.Handler->Serve(req);
  Enter(id, Phase::kWriting);
  const bool close = !framer.KeepAlive() || framer.BodyTooLarge() || left <= 1 || stopping.load();
  conn.SetWriteDeadline(kNoDeadline);  // the I/O time-out judges a slow reader
  if (!WriteAnswer(conn, res, head_only, close)) return false;
  if (framer.BodyTooLarge()) {
    std::optional<uint64_t> rest = framer.ContentLength();
    if (rest) *rest -= std::min<uint64_t>(*rest, pending.size());
    Drain(conn, rest);
    return false;
  }
  if (close) (void)conn.CloseWrite();
  return !close;
}

HttpHost::HttpHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpHost::~HttpHost() { Stop(); }

std::string HttpHost::Addr() const { return impl_->addr; }

void HttpHost::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  (void)impl_->listener->Close();
  impl_->accept_thread = std::jthread();  // joins; no connection is admitted after this
  // Ends every connection (a handler already answering finishes first), then joins each thread.
  while (true) {
    std::vector<std::jthread> join;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& [id, t] : impl_->conns) {
        if (t.conn != nullptr) (void)t.conn->Close();
        if (t.thread.joinable()) join.push_back(std::move(t.thread));
      }
      for (auto& f : impl_->finished) join.push_back(std::move(f));
      impl_->finished.clear();
      if (join.empty() && impl_->conns.empty()) return;
    }
    if (join.empty()) std::this_thread::sleep_for(1ms);  // a thread is on its way out
  }
}

Result<std::unique_ptr<HttpHost>> HttpHost::Start(HostOptions options) {
  if (!options.Handler)
    return Fail(Error(ErrorKind::kInvalidArgument, "admin host needs a handler"));
  auto impl = std::make_unique<Impl>();
  if (options.TLS) {
    const std::vector<X509*> chain = options.TLS->Intermediates();
    auto config =
        tls::TLSConfig::FromKeyPair(options.TLS->Leaf(), options.TLS->PrivateKey(), chain);
    if (!config) return Fail(Wrap("admin host", config.error()));
    impl->tls = std::move(*config);
  }
  auto listener = ListenTCP(options.Address);
  if (!listener)
    return Fail(Wrap("admin host: cannot listen on " + options.Address, listener.error()));
  impl->listener = std::move(*listener);
  impl->addr = impl->listener->Addr();
  impl->opts = std::move(options);
  Impl* s = impl.get();
  auto loop = StartThread([s] { s->AcceptLoop(); });
  if (!loop) return Fail(Wrap("admin host", loop.error()));
  s->accept_thread = std::move(*loop);
  return std::unique_ptr<HttpHost>(new HttpHost(std::move(impl)));
}
bool IsLoopback(std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip) return false;
  const IPAddr a = ip->Unmap();
  if (a.Is4()) return a.Bytes()[0] == 127;
  return a.Is6() && a == *ParseIP("::1");
}

std::string PageURL(std::string_view listen) {
  auto hp = SplitHostPort(listen);
  if (!hp) return "http://" + std::string(listen) + "/";
  const std::string scheme = IsLoopback(hp->host) ? "http" : "https";
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return scheme + "://" + JoinHostPort(host, hp->port) + "/";
}

Error AdminListenReady(const config::Config& cfg) {
  if (cfg.Admin && !cfg.Admin->PasswordHash.empty()) return Error();
  return Error(ErrorKind::kInvalidConfig,
               "-admin-listen needs admin.password_hash in the configuration; set it with "
               "-set-admin-password");
}

Result<std::unique_ptr<HttpHost>> ServeAdmin(std::string_view address, const config::Config& cfg,
                                             core::Manager* manager,
                                             std::shared_ptr<logbuf::Buffer> logs, Logger log) {
  if (Error e = AdminListenReady(cfg)) return Fail(e);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap("-admin-listen", hp.error()));
  HostOptions host;
  host.Address = std::string(address);
  const bool tls = !IsLoopback(hp->host);
  if (tls) {
    auto data = cfg.DataPath();
    if (!data) return Fail(Wrap("admin certificate", data.error()));
    auto cert = keys::Certificate(*data, "", "");
    if (!cert) return Fail(Wrap("admin certificate", cert.error()));
    host.TLS = std::move(*cert);
  }
  HandlerOptions ho;
  ho.Admin = *cfg.Admin;
  ho.Manager = manager;
  ho.Logs = std::move(logs);
  ho.Secure = tls;
  ho.Log = log;
  auto handler = NewHandler(std::move(ho));
  if (!handler) return Fail(handler.error());
  host.Handler = std::shared_ptr<const Handler>(std::move(*handler));
  auto started = HttpHost::Start(std::move(host));
  if (!started) return Fail(started.error());
  log.Info(events::kAdminListening, {{std::string(events::attr::kAddress), (*started)->Addr()}});
  return started;
}

}  // namespace tarnwick::admin
