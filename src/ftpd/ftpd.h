// The FTP and FTPS listener: the protocol engine (ftpd/engine) with the connection guard in
// front, logins checked against the account store, and each logged-in client working on its
// account's confined file system (vfs).
//
// Events (through Options::Log, which gets "proto" = "ftp" or "ftps" bound):
//   "connect"           INFO   remote
//   "login_failed"      WARN   remote, user[, reason="address is blocked"]
//   "login"             INFO   remote, user
//   "home_unavailable"  ERROR  remote, user, error
//   "idle_timeout"      INFO   clientId, err          (the engine's "Client IDLE timeout")
//   "disconnect"        INFO   remote
// plus the engine's own warnings and errors under its own message texts (for instance
// "Unknown command" with clientId and command, at most once a minute per client address), and
// the file events of vfs::FS ("upload", "download", "denied", ...), which carry remote and user.
//
// An FTP connection gets one password attempt: a failed PASS is answered with 530 and the
// connection is closed.
//
// Threads: Serve runs the engine's accept loop in the caller's thread; the engine serves each
// control connection and each transfer in threads of its own, all joined by Stop.
//
// Thread safety: New, Listen, Serve and Stop are meant for one owner (Serve in its own thread);
// Addr, Sessions, SessionList and Disconnect may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "ftpd/engine/engine.h"
#include "guard/guard.h"
#include "login/login.h"
#include "session/session.h"
#include "tls/tls.h"

namespace tarnwick::ftpd {

struct Options {
  // "protocol" is "ftp" or "ftps".
  config::ServerConfig Config;
  // The root folder, the accounts and the guard.
  login::Access Access;
  // For "ftps": the certificate, TLS 1.2 at least (tls::TLSConfig::FromKeyPair makes one
  // from keys::TLSCertificate). Ignored for "ftp".
  std::shared_ptr<const tls::TLSConfig> TLS;
  Logger Log;
  // When not 0, replaces "idle_timeout_minutes" (tests use seconds).
  Duration Idle{0};
  // When not 0, replaces the engine's 30 seconds from connecting to a successful login (tests
  // use less).
  Duration Login{0};
  // When not 0, replaces the 30 seconds a data connection may take to open and may move no byte
  // (tests use less).
  Duration Data{0};
};

// The log filter in front of the engine's logger: warnings and errors pass unchanged; of the
// rest only "Client IDLE timeout" passes, as the event "idle_timeout" at info level with the
// engine's "clientId" and "err".
std::shared_ptr<const Handler> NewMinLevel(std::shared_ptr<const Handler> next);

class Driver;  // private: the engine's driver

class Server {
 public:
  // Builds the server; nothing listens yet. Fails with the error of the passive port range, or
  // with "ftps: no TLS configuration".
  static Result<std::unique_ptr<Server>> New(Options opts);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server. REQUIRES: Serve has returned or was never called.
  ~Server();

  // Listens on TCP at the configuration's address, behind the guard's listener when a guard is
  // set, and behind TLS for implicit FTPS (so the guard sees the plain connection before any
  // handshake). Fails with the listen error.
  Error Listen();
  // Accepts connections until Stop (then success) or until accepting fails (that error).
  Error Serve();
  // Closes the listener and every client connection and waits for their threads. Returns the
  // error of closing the listener. Idempotent.
  Error Stop();

  // The listening address ("127.0.0.1:2121"), empty before Listen.
  std::string Addr() const;
  size_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  // Closes the connection of session `id`; false when there is no such session.
  bool Disconnect(std::string_view id);

 private:
  explicit Server(std::unique_ptr<Driver> d);

  // The driver comes first: the engine holds on to it until the engine is gone.
  std::unique_ptr<Driver> d_;
  std::unique_ptr<engine::Server> srv_;
};

}  // namespace tarnwick::ftpd
