// The network host on cpp-httplib. The library parses requests and writes responses; the
// connections themselves are ours (Server::process_and_close_socket): a stream with deadlines
// and byte budgets over a non-blocking socket, optionally TLS, so that a slow or hostile peer
// holds a thread for a bounded time and a bounded amount of memory.
#include "admin/http_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/text.h"

namespace tarnwick::admin {
namespace {

using Steady = std::chrono::steady_clock;

// A request head larger than this is refused (the library grows its line buffer as it reads).
constexpr size_t kHeadBudget = 64 * 1024;
// The body is kept to kMaxBody + 1 bytes; this bounds what chunked framing may add on the wire.
constexpr size_t kBodyBudget = 8u << 20;
// A streamed body goes out in chunks of about this size.
constexpr size_t kStreamChunk = 64 * 1024;
// Waits are cut into slices of this length so that Stop is noticed quickly.
constexpr auto kSlice = std::chrono::milliseconds(100);
// A request's head and body must arrive within the request deadline plus this much per byte
// received: a peer that keeps sending at 1 KB/s or more is never cut off, one that trickles
// slower still is.
constexpr auto kPerByte = std::chrono::microseconds(1'000'000 / 1024);

// What one connection's thread knows about the request being read.
struct ConnState {
  bool in_body = false;
  size_t head_read = 0;
  size_t body_read = 0;
  Steady::time_point deadline;  // for the TLS handshake, and (see kPerByte) the current request
  bool must_close = false;      // the body was cut short: the rest of it is still on the wire

  Steady::time_point ReadDeadline() const {
    return deadline + kPerByte * static_cast<int64_t>(head_read + body_read);
  }
};
thread_local ConnState* t_conn = nullptr;
// Set while the pool runs a connection it has no room for: that one is refused at once.
thread_local bool t_refuse = false;
// The accept order of the connection this thread runs (0 when it was not queued).
thread_local uint64_t t_turn = 0;

// Connections are queued in accept order but picked up by whichever thread is free, so two of
// them can reach the per-address count in either order. Taking turns keeps the count in accept
// order: the one refused for an address over its limit is always the newest.
class Turns {
 public:
  // Called on the accepting thread only.
  uint64_t Take() { return ++issued_; }
  // Runs `step` once every earlier turn has run its own; turn 0 (not queued) runs at once.
  template <class F>
  auto InTurn(uint64_t turn, F step) {
    std::unique_lock lock(mu_);
    if (turn == 0) return step();
    cv_.wait(lock, [&] { return done_ + 1 == turn; });
    auto result = step();
    done_ = turn;
    cv_.notify_all();
    return result;
  }

 private:
  uint64_t issued_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;  // guarded by mu_
};

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Waits for `events` on `fd` until `until`, in slices, giving up when `stop` is set.
bool WaitFor(int fd, short events, Steady::time_point until, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const auto now = Steady::now();
    if (now >= until) return false;
    const auto slice = std::min<Steady::duration>(until - now, kSlice);
    pollfd p{fd, events, 0};
    const int n = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Waits for `events` on `fd` as long as the peer keeps moving bytes (IdleWatch: a slow reader
// drains the send queue long before the socket becomes writable again), in slices, giving up when
// `stop` is set.
bool WaitMoving(IdleWatch& watch, short events, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    Error e = watch.Wait(events, Steady::now() + kSlice, "");
    if (!e) return true;
    if (!e.Is(ErrorKind::kTimeout) || watch.Expired()) return false;
  }
  return false;
}

void PeerName(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ip.clear();
  port = 0;
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The connection as the library sees it: reads bounded by the request's deadline and byte
// budget, writes by the I/O time-out measured as progress.
class Conn final : public httplib::Stream {
 public:
  Conn(int fd, SSL* ssl, Duration io_timeout, ConnState& st, const std::atomic<bool>& stop)
      : fd_(fd), ssl_(ssl), io_(io_timeout), st_(st), stop_(stop) {}

  bool is_readable() const override {
    return (ssl_ != nullptr && SSL_pending(ssl_) > 0) ||
           WaitFor(fd_, POLLIN, std::min(Steady::now() + io_, st_.ReadDeadline()), stop_);
  }
  bool is_writable() const override {
    IdleWatch watch(fd_, io_);
    return WaitMoving(watch, POLLOUT, stop_);
  }

  ssize_t read(char* ptr, size_t size) override {
    size_t& used = st_.in_body ? st_.body_read : st_.head_read;
    const size_t budget = st_.in_body ? kBodyBudget : kHeadBudget;
    if (used >= budget) return -1;
    size = std::min(size, budget - used);
    while (true) {
      short want = POLLIN;
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (n > 0) {
          used += static_cast<size_t>(n);
          return n;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (err != SSL_ERROR_WANT_READ) {
          return -1;
        }
      } else {
        const ssize_t n = ::recv(fd_, ptr, size, 0);
        if (n >= 0) {
          used += static_cast<size_t>(n);
          return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      }
      if (!WaitFor(fd_, want, std::min(Steady::now() + io_, st_.ReadDeadline()), stop_)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    IdleWatch watch(fd_, io_);
    while (done < size) {
      short want = POLLOUT;
      if (ssl_ != nullptr) {
        const int n =
            SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, INT32_MAX)));
        if (n > 0) {
          done += static_cast<size_t>(n);
          watch.Moved(static_cast<uint64_t>(n));
          continue;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return -1;
        }
      } else {
        const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n >= 0) {
          done += static_cast<size_t>(n);
          watch.Moved(static_cast<uint64_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      }
      if (!WaitMoving(watch, want, stop_)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    PeerName(fd_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    PeerName(fd_, true, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  Duration io_;
  ConnState& st_;
  const std::atomic<bool>& stop_;
};

// A fixed pool of connection threads. A connection that finds every thread taken is not queued
// behind slow ones: it is run at once on the accepting thread, marked to be refused.
class Pool final : public httplib::TaskQueue {
 public:
  Pool(size_t n, Turns& turns) : n_(n), turns_(turns) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (busy_ + jobs_.size() < n_ && !stopping_) {
        // Every queued job runs (the workers drain the queue even when stopping), so no turn
        // is ever skipped.
        jobs_.push_back([fn = std::move(fn), turn = turns_.Take()] {
          t_turn = turn;
          fn();
          t_turn = 0;
        });
        cv_.notify_one();
        return;
      }
    }
    t_refuse = true;
    fn();
    t_refuse = false;
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

 private:
  void Work() {
    // A peer that resets the connection would otherwise end the program through a TLS write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      fn();
      lock.lock();
      --busy_;
    }
  }

  const size_t n_;
  Turns& turns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t busy_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::jthread> threads_;
};

void Refuse(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
      "Retry-After: 1\r\n\r\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
}

// Headers the library adds to a request itself; a peer's own copies are dropped too.
bool LibraryHeader(std::string_view name) {
  for (std::string_view h : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

struct HttpHost::Impl final : public httplib::Server {
  HostOptions opts;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::string host;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::jthread loop;
  std::mutex mu;
  std::map<std::string, int, std::less<>> per_ip;  // guarded by mu
  Turns turns;

  void Serve(const httplib::Request& hreq, httplib::Response& hres,
             const httplib::ContentReader* reader, bool too_large = false) {
    Request req;
    req.Method = hreq.method;
    const size_t q = hreq.target.find('?');
    req.Path = hreq.target.substr(0, q);
    if (q != std::string::npos) req.Query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) {
      if (!LibraryHeader(k)) req.Headers.emplace_back(k, v);
    }
    req.Remote = JoinHostPort(hreq.remote_addr, static_cast<uint16_t>(hreq.remote_port));
    if (too_large || (reader != nullptr && DeclaredTooLarge(hreq))) {
      // SECURITY: a body announced past the cap is not read at all; the handler refuses it.
      req.BodyTooLarge = true;
      if (t_conn != nullptr) t_conn->must_close = true;
    } else if (reader != nullptr && t_conn != nullptr && HasBody(hreq)) {
      t_conn->in_body = true;
      bool cut = false;
      const bool whole = (*reader)([&](const char* data, size_t n) {
        // SECURITY: one byte past the cap is enough for the handler to refuse the body; the
        // rest is never read, and the connection is closed after the answer.
        const size_t room = kMaxBody + 1 - req.Body.size();
        req.Body.append(data, std::min(n, room));
        if (req.Body.size() > kMaxBody) cut = true;
        return !cut;
      });
      if (!whole) t_conn->must_close = true;
      if (!whole && !cut) {
        // The peer stopped sending, or went over the deadline: a partial body is never used.
        hres.status = 400;
        hres.set_content("{\"error\":\"request body: incomplete\"}\n", "application/json");
        return;
      }
    }
    Answer(opts.Handler->Serve(req), hres);
  }

  // Without a length or a chunked coding a request has no body (RFC 9112 6.3); the library
  // would otherwise read until the peer closes.
  static bool HasBody(const httplib::Request& hreq) {
    return hreq.has_header("Content-Length") || hreq.has_header("Transfer-Encoding");
  }

  static bool DeclaredTooLarge(const httplib::Request& hreq) {
    const std::string len = hreq.get_header_value("Content-Length");
    if (len.empty()) return false;
    uint64_t n = 0;
    for (char c : len) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return true;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n > kMaxBody;
  }

  // "Expect: 100-continue" with a body past the cap: answered at once, so the peer never sends
  // the body.
  int Expect(const httplib::Request& hreq, httplib::Response& hres) {
    if (!DeclaredTooLarge(hreq)) return 100;
    Serve(hreq, hres, nullptr, true);
    return hres.status;
  }

  static void Answer(Response res, httplib::Response& hres) {
    hres.status = res.Status;
    std::string type;
    for (auto& [k, v] : res.Headers) {
      if (EqualFoldASCII(k, "Content-Type")) {
        type = v;
      } else {
        hres.headers.emplace(k, v);
      }
    }
    if (res.Stream) {
      hres.set_chunked_content_provider(
          type.c_str(), [stream = std::move(res.Stream)](size_t, httplib::DataSink& sink) {
            // Each chunk costs the library three writes; gathering the handler's small pieces
            // into larger chunks keeps that off the per-piece cost.
            std::string chunk;
            chunk.reserve(kStreamChunk);
            bool ok = true;
            stream([&](std::string_view piece) {
              chunk.append(piece);
              if (chunk.size() >= kStreamChunk) {
                ok = sink.write(chunk.data(), chunk.size());
                chunk.clear();
              }
              return ok;
            });
            if (ok && !chunk.empty()) ok = sink.write(chunk.data(), chunk.size());
            if (ok) sink.done();
            return ok;
          });
    } else {
      if (!type.empty()) hres.headers.emplace("Content-Type", type);
      hres.body = std::move(res.Body);
    }
  }

  bool Handshake(int fd, SSL* ssl, const ConnState& st) {
    while (true) {
      const int rc = SSL_accept(ssl);
      if (rc == 1) return true;
      const int err = SSL_get_error(ssl, rc);
      short want = 0;
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        return false;
      }
      if (!WaitFor(fd, want, st.deadline, stopping)) return false;
    }
  }

  bool process_and_close_socket(socket_t sock) override {
    UniqueFd fd(sock);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    // Answers go out in several writes (head, body); without this a kept-alive peer waits for
    // the delayed acknowledgement between them.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (t_refuse) {
      Refuse(sock);
      return true;
    }
    std::string ip;
    int peer_port = 0;
    PeerName(sock, false, ip, peer_port);
    const bool admitted = turns.InTurn(t_turn, [&] {
      if (stopping.load()) return false;
      std::lock_guard lock(mu);
      int& n = per_ip[ip];
      if (n >= opts.MaxConnectionsPerIP) {
        if (n == 0) per_ip.erase(ip);
        return false;
      }
      ++n;
      return true;
    });
    if (!admitted) {
      Refuse(sock);
      return true;
    }
    ConnState st;
    st.deadline = Steady::now() + opts.RequestDeadline;
    t_conn = &st;
    std::unique_ptr<SSL, SSLFree> ssl;
    bool ok = true;
    if (ctx) {
      ssl.reset(SSL_new(ctx.get()));
      ok = ssl && SSL_set_fd(ssl.get(), sock) == 1 && Handshake(sock, ssl.get(), st);
    }
    Conn conn(sock, ssl.get(), opts.IOTimeout, st, stopping);
    for (int count = opts.KeepAliveMax; ok && count > 0 && !stopping.load(); --count) {
      const bool pending = ssl && SSL_pending(ssl.get()) > 0;
      if (!pending && !WaitFor(sock, POLLIN, Steady::now() + opts.KeepAliveTimeout, stopping)) {
        break;
      }
      st = ConnState{};
      st.deadline = Steady::now() + opts.RequestDeadline;
      bool closed = false;
      ok = process_request(conn, count == 1, closed, [](httplib::Request&) {});
      if (closed || st.must_close) break;
    }
    if (ssl && ok) SSL_shutdown(ssl.get());
    ::shutdown(sock, SHUT_RDWR);
    t_conn = nullptr;
    std::lock_guard lock(mu);
    if (--per_ip[ip] == 0) per_ip.erase(ip);
    return true;
  }
};

HttpHost::HttpHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpHost::~HttpHost() { Stop(); }

std::string HttpHost::Addr() const {
  return JoinHostPort(impl_->host, static_cast<uint16_t>(impl_->port));
}

void HttpHost::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->stop();
  impl_->loop = std::jthread();  // the accept loop shuts the pool down (and joins it) as it ends
}

Result<std::unique_ptr<HttpHost>> HttpHost::Start(HostOptions options) {
  if (!options.Handler)
    return Fail(Error(ErrorKind::kInvalidArgument, "admin host needs a handler"));
  auto hp = SplitHostPort(options.Address);
  if (!hp) return Fail(hp.error());
  auto impl = std::make_unique<Impl>();
  if (options.TLS) {
    impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->ctx || SSL_CTX_set_min_proto_version(impl->ctx.get(), TLS1_2_VERSION) != 1) {
      return Fail(Error(ErrorKind::kIO, "admin host: cannot make a TLS context"));
    }
    if (Error e = options.TLS->Use(impl->ctx.get())) return Fail(Wrap("admin host", e));
  }
  impl->opts = std::move(options);
  Impl* s = impl.get();
  const size_t threads = static_cast<size_t>(std::max(1, s->opts.MaxConnections));
  s->new_task_queue = [threads, s] { return new Pool(threads, s->turns); };
  // The library's default also sets SO_REUSEPORT, which would let a second program share the
  // port unnoticed.
  s->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  s->set_keep_alive_max_count(static_cast<size_t>(s->opts.KeepAliveMax));
  auto handle = [s](const httplib::Request& req, httplib::Response& res) {
    s->Serve(req, res, nullptr);
  };
  auto handle_body = [s](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { s->Serve(req, res, &reader); };
  s->set_expect_100_continue_handler(
      [s](const httplib::Request& req, httplib::Response& res) { return s->Expect(req, res); });
  s->Get(".*", handle);
  s->Options(".*", handle);
  s->Post(".*", handle_body);
  s->Put(".*", handle_body);
  s->Patch(".*", handle_body);
  s->Delete(".*", handle_body);
  s->host = hp->host;
  if (hp->port == 0) {
    s->port = s->bind_to_any_port(hp->host);
  } else {
    s->port = s->bind_to_port(hp->host, hp->port) ? hp->port : -1;
  }
  if (s->port <= 0) {
    return Fail(Error(ErrorKind::kIO, "admin host: cannot listen on " + s->opts.Address));
  }
  s->loop = std::jthread([s] { s->listen_after_bind(); });
  // The library's stop does nothing until its loop has started; waiting here keeps a Stop right
  // after Start from missing it (and the join from waiting for ever).
  for (int i = 0; i < 5000 && !s->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
