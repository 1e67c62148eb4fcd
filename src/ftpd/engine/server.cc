#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/events.h"
#include "base/thread.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/internal/client.h"
#include "tls/tls.h"

namespace tarnwick::ftpd::engine {

namespace {
// How long a refused connection's 421 may take to write.
constexpr std::chrono::seconds kRefusalWriteTime{1};
}  // namespace

struct Server::Impl {
  Impl(Driver& driver, Logger log) : shared{driver, std::move(log), Settings{}} {}

  struct Entry {
    std::shared_ptr<Client> client;
    std::jthread thread;
  };

  ServerShared shared;
  std::unique_ptr<Listener> listener;  // set by Listen, then only read until destruction

  mutable std::mutex mu;
  std::condition_variable cv;          // signalled when clients or serving change
  std::map<uint32_t, Entry> clients;   // guarded by mu
  std::vector<std::jthread> finished;  // guarded by mu: threads of ended clients, to join
  uint32_t next_id = 0;                // guarded by mu
  bool stopping = false;               // guarded by mu
  int serving = 0;                     // guarded by mu: Serve calls running
  Error stop_err;                      // guarded by mu: the listener's close result

  // Joins the threads of clients that have ended. REQUIRES: mu not held.
  void Reap() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    done.clear();  // joins
  }

  // Runs in the client's thread after its session ended.
  void ClientDone(uint32_t id) {
    std::lock_guard lock(mu);
    auto it = clients.find(id);
    if (it == clients.end()) return;
    finished.push_back(std::move(it->second.thread));
    clients.erase(it);
    cv.notify_all();
  }

  void Start(std::unique_ptr<Conn> conn) {
    // The client takes the connection; a refused start still answers on it while `client` lives.
    Conn* c = conn.get();
    std::shared_ptr<Client> client;
    Error refused;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        conn->Close();
        return;
      }
      uint32_t id = ++next_id;
      if (id == 0) id = ++next_id;  // 0 is never an id, even after wrapping
      client = std::make_shared<Client>(shared, id, std::move(conn));
      // Started under mu, so ClientDone (which takes mu) finds the thread stored.
      auto thread = StartThread([this, client, id] {
        client->Run();
        ClientDone(id);
      });
      if (thread) {
        clients[id] = Entry{client, std::move(*thread)};
        return;
      }
      refused = thread.error();
    }
    Refuse(*c, refused);
  }

  // Tells a connection that no thread could be started for it, and logs that. The rest of the
  // server goes on: only this client is turned away.
  void Refuse(Conn& conn, const Error& why) {
    // An implicit-TLS client expects a handshake first and could not read a plain reply.
    if (shared.settings.TLSRequired != TLSRequirement::kImplicitEncryption) {
      // Called by the accept loop: a client that does not read must not hold it up.
      conn.SetWriteDeadline(DeadlineAfter(kRefusalWriteTime));
      (void)conn.Write(
          FormatReply(421, "Service not available, closing control connection: " + why.message()));
    }
    auto hp = SplitHostPort(conn.RemoteAddr());
    shared.log.Warn(events::kRefused, {{events::attr::kRemote, hp ? hp->host : std::string()},
                                       {events::attr::kReason, why.message()}});
    conn.Close();
  }
};

Server::Server(Driver& driver, Logger log)
    : impl_(std::make_unique<Impl>(driver, std::move(log))) {}

Server::~Server() { Stop(); }

Error Server::Listen() {
  if (impl_->listener) return Error(ErrorKind::kInvalidArgument, "ftp server is listening already");
  auto settings = impl_->shared.driver.GetSettings();
  if (!settings) return Wrap("ftp settings", settings.error());
  std::unique_ptr<Listener> listener = std::move(settings->Listener);
  if (settings->PassiveTransferPortRange) {
    const PortRange& r = *settings->PassiveTransferPortRange;
    if (r.Start < 1 || r.End > 65535 || r.Start > r.End) {
      if (listener) listener->Close();
      return Error(ErrorKind::kInvalidArgument, "ftp settings: bad passive port range");
    }
  }
  if (!listener) {
    auto l = ListenTCP(settings->ListenAddr);
    if (!l) return l.error();
    listener = std::move(*l);
    if (settings->TLSRequired == TLSRequirement::kImplicitEncryption) {
      auto config = impl_->shared.driver.GetTLSConfig();
      if (!config) {
        listener->Close();
        return Wrap("implicit ftps", config.error());
      }
      listener = tls::NewTLSListener(std::move(listener), std::move(*config));
    }
  }
  ServerShared& s = impl_->shared;
  s.settings = std::move(*settings);
  s.idle_seconds = s.settings.IdleTimeout > 0 ? s.settings.IdleTimeout : kDefaultIdleTimeout;
  s.data_seconds =
      s.settings.ConnectionTimeout > 0 ? s.settings.ConnectionTimeout : kDefaultConnectionTimeout;
  s.login_seconds = s.settings.LoginTimeout > 0 ? s.settings.LoginTimeout : kDefaultLoginTimeout;
  std::lock_guard lock(impl_->mu);
  impl_->listener = std::move(listener);
  if (impl_->stopping) impl_->listener->Close();
  return Error();
}

Error Server::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (!im.listener) return Error(ErrorKind::kInvalidArgument, "ftp server is not listening");
    if (im.stopping) return Error();
    ++im.serving;
  }
  Error result;
  AcceptBackoff backoff;
  for (;;) {
    auto c = im.listener->Accept();
    im.Reap();
    if (c) {
      backoff.Reset();
      im.Start(std::move(*c));
      continue;
    }
    {
      std::lock_guard lock(im.mu);
      if (im.stopping) break;
    }
    if (!AcceptBackoff::Transient(c.error())) {
      result = c.error();
      break;
    }
    im.shared.log.Error("Accept failed", {{"err", c.error()}});
    std::this_thread::sleep_for(backoff.Next());
  }
  std::lock_guard lock(im.mu);
  --im.serving;
  im.cv.notify_all();
  return result;
}

Error Server::Stop() {
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  if (!im.stopping) {
    im.stopping = true;
    if (im.listener) im.stop_err = im.listener->Close();
  }
  for (auto& [id, e] : im.clients) e.client->Close();
  im.cv.wait(lock, [&] { return im.serving == 0 && im.clients.empty(); });
  lock.unlock();
  im.Reap();
  lock.lock();
  return im.stop_err;
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listener ? impl_->listener->Addr() : std::string();
}

Error Server::CloseClient(uint32_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->clients.find(id);
  if (it == impl_->clients.end()) {
    return Error(ErrorKind::kNotFound, "ftp client " + std::to_string(id) + " not found");
  }
  it->second.client->Close();
  return Error();
}

size_t Server::ClientCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients.size();
}

}  // namespace tarnwick::ftpd::engine
