// The server set: every enabled listener of the configuration, started as one unit (all of them
// listen or none does), served in threads of the set's own, watched for failure, listed and
// stopped together.
//
// Events (through the logger given to Start):
//   "listening"          INFO  proto, address (the actual bound address)
//   "disconnect_forced"  INFO  proto, remote, user, id
// The servers log their own events; each binds its attributes ("proto", ...) to the logger it is
// given.
//
// Slots: the set keeps one slot per configured server, in configuration order; a disabled
// server's slot is empty. The slot index is the "server" of a session's Info and the argument of
// Addr and Sessions.
//
// Thread safety: Start and Stop are meant for one owner (the manager serialises them). Addr,
// Sessions, SessionList, Disconnect and Errs may be called from any thread at any time while the
// set exists, also after Stop: the slots never change after Start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "session/session.h"
#include "sftpd/sftpd.h"

namespace tarnwick::server {

// What every file server (SFTP, FTP/FTPS) offers the set.
//
// REQUIRES of implementations: Stop makes a running Serve return, even when Stop itself reports
// an error (the set joins the thread running Serve after calling Stop). Addr, Sessions,
// SessionList and Disconnect are safe to call from any thread at any time, also while Serve runs
// and after Stop.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  // The actual listening address as text (host:port), or empty when not listening.
  virtual std::string Addr() const = 0;
  // True when session `id` was found and its connection is being closed.
  virtual bool Disconnect(std::string_view id) = 0;
  // Binds the listening socket.
  virtual Error Listen() = 0;
  // Runs the accept loop until the listener is closed (success) or fails (the error).
  virtual Error Serve() = 0;
  // The live sessions; "server" of each is left at 0.
  virtual std::vector<session::Info> SessionList() const = 0;
  virtual size_t Sessions() const = 0;
  // Closes the listener and every connection.
  virtual Error Stop() = 0;
};

// Everything a protocol server is built from, besides its key material.
struct Params {
  config::ServerConfig Config;
  // The shared root folder, as configured.
  std::string RootDir;
  std::shared_ptr<const auth::Store> Users;
  // The connection guard, or null.
  std::shared_ptr<guard::Guard> Guard;
  // The set's logger, without attributes of the server.
  Logger Log;
};

// How the set makes its servers. Start fetches the key material first, so these only build.
// Their errors are returned by Start inside "%s server on %s: %w".
struct Builders {
  // "sftp", with the SSH host key.
  std::function<Result<std::unique_ptr<Listener>>(Params, keys::Signer)> Sftp;
  // "ftp" (no certificate) and "ftps" (with the certificate, for a TLS configuration of
  // TLS 1.2 at least).
  std::function<Result<std::unique_ptr<Listener>>(Params, std::optional<keys::TLSCertificate>)> Ftp;
};

// Time limits the protocol servers take instead of their own; the defaults keep theirs. Tests
// shorten them.
struct Limits {
  // SFTP: the handshake, keep-alive and idle watchers.
  sftpd::Timing Sftp;
  // FTP and FTPS: how long a data connection may take to open, and may move no byte (0: 30 s).
  Duration FtpData{0};
};

// What a client is asked to trust on its first connection, so that the person can compare it
// with what the server shows: the SSH host key of an SFTP server, the certificate of an FTPS one.
struct Identity {
  std::string KeyKind;      // SFTP: "ED25519", "ECDSA" or "RSA"; else empty
  int KeyBits = 0;          // SFTP: as `ssh-keygen -l` counts them; else 0
  std::string Fingerprint;  // SFTP: "SHA256:<base64>"; FTPS: "AB:CD:..." (SHA-256); FTP: empty

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The protocol servers of this build: sftpd for "sftp", ftpd for "ftp" and "ftps".
Builders DefaultBuilders(const Limits& limits = {});

// The failure queue: a server whose accept loop fails while running puts "%s server: %w" here.
// It holds one failure per configured server, and each server reports at most once, so putting
// never blocks.
//
// Thread safety: all operations may be called from any thread.
class Failures {
 public:
  explicit Failures(size_t capacity) : capacity_(capacity) {}
  Failures(const Failures&) = delete;
  Failures& operator=(const Failures&) = delete;

  // Adds a failure without waiting; false (and the failure dropped) when the queue is full.
  bool Put(Error e);
  // Takes the oldest failure, waiting until there is one or `stop` is requested (then nothing).
  std::optional<Error> Wait(std::stop_token stop);
  // Takes the oldest failure when there is one, without waiting.
  std::optional<Error> TryTake();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Error> queue_;  // guarded by mu_
};

class Server {
 public:
  // Starts the enabled servers of `cfg` (the effective configuration, already validated):
  //  - checks the root folder: "root: %w" when it cannot be queried, "root: %s is not a folder";
  //  - builds the account store (its error unchanged) and finds the data folder
  //    ("data_dir: %w");
  //  - for each enabled server in order: fetches its key material ("host key: %w",
  //    "certificate: %w"), builds it through `builders` and calls Listen. Any failure there, or
  //    an unknown protocol ("unknown protocol %q"), stops the servers already listening and is
  //    returned as "%s server on %s: %w" (protocol, configured address, error);
  //  - logs "listening" for each server as it binds, and only when all listen starts their
  //    accept loops.
  // `guard` may be null.
  static Result<std::unique_ptr<Server>> Start(const config::Config& cfg,
                                               std::shared_ptr<guard::Guard> guard, Logger log,
                                               const Builders& builders);
  // Start with the protocol servers of this build (DefaultBuilders).
  static Result<std::unique_ptr<Server>> Start(const config::Config& cfg,
                                               std::shared_ptr<guard::Guard> guard, Logger log);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the set when Stop was not called.
  ~Server();

  // Stops every server in slot order, even after a failure, and waits for their accept loops.
  // Returns all failures joined, one per line (a single failure unchanged), or success. Only
  // the first call stops anything; later calls return success.
  Error Stop();

  // Every session of every server, by slot, each with "server" set to its slot index; within
  // one server in the server's order.
  std::vector<session::Info> SessionList() const;
  // Closes session `id`: logs "disconnect_forced" and returns the server's Disconnect. False,
  // without logging, for an empty or unknown id.
  bool Disconnect(std::string_view id);
  // The slot's actual listening address; empty for a disabled server or an index outside the
  // configuration's list.
  std::string Addr(size_t index) const;
  // The slot's key material as fetched at Start; empty for FTP, a disabled server or an index
  // outside the list.
  Identity IdentityOf(size_t index) const;
  // The slot's session count; 0 for a disabled server or an index outside the list.
  size_t Sessions(size_t index) const;
  // The number of slots (configured servers).
  size_t size() const { return slots_.size(); }

  // The failure queue. Shared, so that a watcher may outlive the set.
  const std::shared_ptr<Failures>& Errs() const { return errs_; }

 private:
  struct Slot {
    std::string protocol;                // as configured
    std::unique_ptr<Listener> listener;  // null for a disabled server
    Identity id;
  };

  Server(Logger log, size_t servers);
  // Starts one thread per filled slot running its Serve.
  void ServeAll();

  const Logger log_;
  const std::shared_ptr<Failures> errs_;
  // Filled by Start, unchanged afterwards.
  std::vector<Slot> slots_;

  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  // Declared last so that they are joined before the listeners they serve are destroyed;
  // guarded by stop_mu_ once Start has returned.
  std::vector<std::jthread> threads_;
};

}  // namespace tarnwick::server
