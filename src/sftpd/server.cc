#include <thread>
#include <utility>

#include "base/events.h"
#include "base/thread.h"
#include "sftpd/internal/connection.h"
#include "sftpd/internal/ssh.h"
#include "sftpd/sftpd.h"

namespace tarnwick::sftpd {

struct Server::ConnEntry {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<session::Session> sess;
  bool done = false;  // guarded by Server::mu_: the thread has finished its work
  // Declared last: destroying the entry joins the thread before the members it uses go.
  std::jthread thread;
};

std::shared_ptr<MemoryBudget> ProcessListingBudget() {
  static const auto budget = std::make_shared<MemoryBudget>(kDefaultListingBytes);
  return budget;
}

std::unique_ptr<Server> Server::New(Options opts) {
  if (!opts.ListingBudget) opts.ListingBudget = ProcessListingBudget();
  return std::unique_ptr<Server>(new Server(std::move(opts)));
}

Server::Server(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Log.With({{events::attr::kProto, "sftp"}})),
      sessions_("sftp") {}

Server::~Server() { (void)Stop(); }

Error Server::Listen() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Error(ErrorKind::kClosed, "sftp server stopped");
    if (ln_) return Error("sftp server is listening already");
  }
  auto bind = SshBind::New(opts_.HostKey);
  if (!bind) return Wrap("host key", bind.error());
  auto ln = ListenTCP(opts_.Config.Addr());
  if (!ln) return ln.error();
  std::unique_ptr<tarnwick::Listener> wrapped =
      guard::Listener(opts_.Access.Guard.get(), std::move(*ln), "sftp");
  std::lock_guard lock(mu_);
  bind_ = std::move(*bind);
  addr_ = wrapped->Addr();
  ln_ = std::move(wrapped);
  return Error();
}

Error Server::Serve() {
  tarnwick::Listener* ln;
  {
    std::lock_guard lock(mu_);
    ln = ln_.get();
  }
  if (ln == nullptr) return Error("sftp server is not listening");
  AcceptBackoff backoff;
  for (;;) {
    auto conn = ln->Accept();
    Reap();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return Error();
      }
      // Out of descriptors or memory: the connections that hold them end in time, and until
      // then waiting clients stay queued in the backlog instead of finding nobody serving.
      if (!AcceptBackoff::Transient(conn.error())) return conn.error();
      std::this_thread::sleep_for(backoff.Next());
      continue;
    }
    backoff.Reset();
    if (!Track(std::shared_ptr<Conn>(std::move(*conn)))) return Error();
  }
}

bool Server::Track(std::shared_ptr<Conn> conn) {
  Error refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)conn->Close();
      return false;
    }
    auto entry = std::make_unique<ConnEntry>();
    entry->conn = conn;
    // The registry closes the network connection; the connection's own thread then ends.
    entry->sess = sessions_.Add(conn->RemoteAddr(), [conn] { (void)conn->Close(); });
    ConnEntry* e = entry.get();
    conns_.push_back(std::move(entry));
    auto thread = StartThread([this, e] { Run(e); });
    if (thread) {
      e->thread = std::move(*thread);
      return true;
    }
    refused = thread.error();
    sessions_.Remove(*e->sess);
    conns_.pop_back();
  }
  // No thread to serve it: only this connection is closed unserved, the server goes on.
  auto hp = SplitHostPort(conn->RemoteAddr());
  log_.Warn(events::kRefused, {{events::attr::kRemote, hp ? hp->host : std::string()},
                               {events::attr::kReason, refused.message()}});
  (void)conn->Close();
  return true;
}

void Server::Run(ConnEntry* e) {
  ServeConnection(opts_, log_, *bind_, *e->conn, e->sess);
  (void)e->conn->Close();
  sessions_.Remove(*e->sess);
  std::lock_guard lock(mu_);
  e->done = true;
}

void Server::Reap() {
  std::list<std::unique_ptr<ConnEntry>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // Destroying the entries joins their threads, which have finished or are about to.
}

Error Server::Stop() {
  std::list<std::unique_ptr<ConnEntry>> all;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (ln_) err = ln_->Close();
    }
    for (auto& e : conns_) (void)e->conn->Close();
    all.splice(all.end(), conns_);
  }
  all.clear();  // joins every connection thread
  return err;
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

size_t Server::Sessions() const { return sessions_.Len(); }

std::vector<session::Info> Server::SessionList() const { return sessions_.List(); }

bool Server::Disconnect(const std::string& id) { return sessions_.Disconnect(id); }

}  // namespace tarnwick::sftpd
