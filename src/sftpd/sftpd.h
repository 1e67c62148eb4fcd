// The SFTP listener: SSH transport (libssh) with password or public key authentication through
// the connection guard and the account store, offering nothing but the "sftp" subsystem, whose
// requests are served on the account's confined file system.
//
// Events (through Options::Log, which gets "proto"="sftp" bound):
//   "connect"           INFO   remote
//   "login_failed"      WARN   remote, user[, reason="address is blocked"]
//   "login"             INFO   remote, user, method ("password" or "publickey")
//   "home_unavailable"  ERROR  remote, user, error
//   "idle_timeout"      INFO   remote, user, minutes
//   "keepalive_timeout" WARN   remote, user
//   "disconnect"        INFO   remote
//   "refused"           WARN   remote, reason   (no thread could be started for the connection,
//                                              which was closed unserved; the server goes on)
// plus the file events of vfs::FS ("upload", "download", ...), which carry remote and user too.
//
// Threads: Serve runs the accept loop in the caller's thread; every connection gets a thread of
// its own (owned by the Server, joined by Stop or when the Server is destroyed). A connection's
// libssh session, its SFTP engines and its timers (handshake deadline, idle and keep-alive
// watchers) live only in that thread.
//
// Thread safety: Listen, then Serve in a thread of its own; Stop may be called from any thread,
// also while Serve runs (Serve then returns success). Addr, Sessions, SessionList and Disconnect
// may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/budget.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "login/login.h"
#include "session/session.h"

namespace tarnwick::sftpd {

// The time limits of a connection. The defaults are the product's; tests shorten them.
struct Timing {
  // From the accept to a successful login (key exchange and authentication).
  std::chrono::milliseconds Handshake{std::chrono::seconds(30)};
  // A keep-alive request is sent every KeepaliveEvery; a client that leaves one unanswered for
  // KeepaliveMissed ticks is disconnected.
  std::chrono::milliseconds KeepaliveEvery{std::chrono::seconds(30)};
  int KeepaliveMissed = 3;
  // What one of "idle_timeout_minutes" stands for.
  std::chrono::milliseconds IdleMinute{std::chrono::minutes(1)};
};

// Bytes of folder listings that open folder handles of all connections together may hold
// (OPENDIR takes a sorted listing whole): about 2,000,000 entries. Each connection also has a
// bound of its own (32 MiB).
inline constexpr size_t kDefaultListingBytes = 256u << 20;

// The budget of kDefaultListingBytes that every SFTP server of the process shares by default.
std::shared_ptr<MemoryBudget> ProcessListingBudget();

struct Options {
  config::ServerConfig Config;
  // The root folder, the accounts and the guard.
  login::Access Access;
  keys::Signer HostKey;
  Logger Log;
  Timing Times;
  // The folder listings all connections may hold together; null: ProcessListingBudget().
  std::shared_ptr<MemoryBudget> ListingBudget;
};

class SshBind;  // private: the libssh server configuration

class Server {
 public:
  // Builds the server; nothing listens yet. Cannot fail (a host key libssh refuses is reported
  // by Listen).
  static std::unique_ptr<Server> New(Options opts);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops (see Stop) and joins every connection thread. REQUIRES: Serve has returned.
  ~Server();

  // Listens on TCP at the configuration's address, wrapped by the guard's listener ("sftp") when
  // a guard is set. Fails with the listen error, or when the host key cannot be used.
  Error Listen();
  // Accepts connections until the listener is closed (returns success after Stop) or fails (its
  // error). Running out of descriptors or memory is no such failure: it waits a moment and tries
  // again. Each connection is served in a thread of its own.
  Error Serve();
  // Stops accepting, closes every connection and waits for their threads. Returns the error of
  // closing the listener, success when there was none. Idempotent.
  Error Stop();

  // The actual listening address ("127.0.0.1:40123"), empty when not listening.
  std::string Addr() const;
  size_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  // Closes the network connection of session `id`; false when there is no such session.
  bool Disconnect(const std::string& id);

 private:
  struct ConnEntry;  // one live connection and its thread

  explicit Server(Options opts);
  // Registers an accepted connection and starts its thread; false when stopped.
  bool Track(std::shared_ptr<Conn> conn);
  // The body of a connection thread.
  void Run(ConnEntry* e);
  // Joins the threads of connections that have ended. REQUIRES: mu_ not held.
  void Reap();

  const Options opts_;
  const Logger log_;
  session::Registry sessions_;

  mutable std::mutex mu_;
  // Set once by Listen, then only read: connection threads use the bind without the lock.
  std::unique_ptr<SshBind> bind_;
  std::unique_ptr<tarnwick::Listener> ln_;       // guarded by mu_; set once by Listen
  std::string addr_;                             // guarded by mu_
  std::list<std::unique_ptr<ConnEntry>> conns_;  // guarded by mu_
  bool stopped_ = false;                         // guarded by mu_
};

}  // namespace tarnwick::sftpd
