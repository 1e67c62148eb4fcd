// The FTP/FTPS protocol engine: control connections, commands and replies, data connections and
// TLS (RFC 959, 2228, 2389, 2428, 3659, 4217, MFMT, UTF8).
//
// The engine knows nothing of accounts, bans or folders. A Driver supplies its settings and TLS
// configuration, is told about every client, checks logins and hands each logged-in client the
// ClientFS it works on. The engine calls the ClientFS with absolute, cleaned client paths
// ("/docs/a.txt"); the ClientFS decides what they mean and what is allowed.
//
// Threads: Serve runs the accept loop in the caller's thread. Each control connection is served
// by a thread of its own, and each transfer runs in a further thread of that client, so that ABOR
// and STAT are answered while data flows. The server owns all these threads; Stop joins them.
//
// Log records (through the Logger given to the Server; attributes in this order):
//   DEBUG "Client connected"           clientId, remoteAddr
//   DEBUG "Client disconnected"        clientId
//   DEBUG "TLS handshake failed"       clientId, err
//   DEBUG "Transfer failed"            clientId, command, err  (the ClientFS hears of it through
//                                                              File::TransferError as well)
//   INFO  "Client IDLE timeout"        clientId, err
//   INFO  "Client login timeout"       clientId
//   WARN  "Unknown command"            clientId, command      (the verb only, see LoggedVerb)
//   WARN  "Command line too long"      clientId
//   WARN  "Too many bad commands"      clientId               (before login; then closed)
//   WARN  "Refused data connection"    clientId, remoteAddr   (PORT/EPRT target or passive peer
//                                                              other than the client's address)
//   WARN  "Transfer not started"       clientId, command, err (no thread for it: replied 451,
//                                                              the session goes on)
//   WARN  "refused"                    remote, reason         (events::kRefused: no thread for a
//                                                              new connection, which got a 421)
// The warnings a peer can repeat at will are logged at most once a minute per message and
// address (the client's, or the refused data peer's).
//   ERROR "Accept failed"              err                    (Serve retries after a pause)
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/time.h"
#include "tls/tls.h"

namespace tarnwick::ftpd::engine {

// ---- Settings ----------------------------------------------------------------------------------

// Where TLS is required.
enum class TLSRequirement {
  kClearOrEncrypted,     // AUTH TLS is offered when the driver has a TLS configuration
  kMandatoryEncryption,  // explicit FTPS: AUTH TLS before USER/PASS, PROT P before transfers
  kImplicitEncryption,   // implicit FTPS: TLS from the first byte, PROT P before transfers
};

// Passive data ports, both ends included.
struct PortRange {
  int Start = 0;
  int End = 0;
};

// The engine's settings record, asked for once by Listen. Fields left at their defaults give
// the defaults named beside them.
//
// Fixed behaviour that other engines make configurable: active data connections leave from any
// local port (never port 20, so no privilege is needed); SITE commands are disabled; TYPE A
// moves bytes unchanged (no line-end conversion).
struct Settings {
  // The control listener, already wrapped as the driver wishes (connection guard, implicit TLS).
  // When null, Listen listens on ListenAddr itself (and adds TLS for implicit FTPS).
  std::unique_ptr<tarnwick::Listener> Listener;
  // "host:port" for Listen when Listener is null.
  std::string ListenAddr;
  // The IPv4 address that PASV replies announce. Empty: the control connection's local address.
  std::string PublicHost;
  // Passive data ports. Unset: any free port.
  std::optional<PortRange> PassiveTransferPortRange;
  // A line of the STAT reply naming the server.
  std::string Banner;
  // Seconds a control connection may stay silent; 0 means 900. A running transfer counts as
  // activity.
  int IdleTimeout = 0;
  // Seconds from the connection's start (or a logout) to a successful PASS; 0 means 30. Unlike
  // the idle time, commands do not extend it.
  int LoginTimeout = 0;
  // Seconds to wait for a data connection to open, and that an open one may move no byte (a
  // peer on a slow line that keeps taking or sending bytes is never timed out); 0 means 30.
  int ConnectionTimeout = 0;
  TLSRequirement TLSRequired = TLSRequirement::kClearOrEncrypted;
};

inline constexpr int kDefaultIdleTimeout = 900;
// As long as an SSH handshake with its login may take.
inline constexpr int kDefaultLoginTimeout = 30;
inline constexpr int kDefaultConnectionTimeout = 30;

// ---- File system -------------------------------------------------------------------------------

// The status of a file or folder.
struct FileInfo {
  std::string Name;  // the last element of the path
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  Time ModTime;

  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
};

// An open file. The engine uses it from one thread at a time and always closes it.
class File {
 public:
  virtual ~File() = default;
  // One read at the current offset; 0 at the end.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
  // Writes all of `data` at the current offset (at the end in append mode).
  virtual Result<size_t> Write(std::span<const std::byte> data) = 0;
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Called before Close when the transfer on this file broke (network, client abort, a failed
  // write), with the reason.
  virtual void TransferError(const Error& err) = 0;
  // True for a regular file. A read-only open may give a folder (or whatever else the file
  // system lets through), which RETR refuses before its transfer starts.
  virtual bool IsRegular() = 0;
  virtual Error Close() = 0;

  // Ways to move bytes between the file and a descriptor without copying them through the
  // server, used for plain (not TLS) data connections. A file system that cannot keep the
  // defaults: they copy.
  //
  // Writes the `n` bytes waiting in a pipe (read end `pipe_fd`) like Write.
  virtual Result<size_t> WriteFromPipe(int pipe_fd, size_t n);
  // Sends up to `max` bytes from the current offset to `out_fd` like Read; 0 at the end. On a
  // full non-blocking `out_fd`: fails with the OS error EAGAIN, nothing sent. kUnsupported
  // (nothing sent): use Read.
  virtual Result<size_t> SendTo(int out_fd, size_t max) {
    (void)out_fd;
    (void)max;
    return Fail(Error(ErrorKind::kUnsupported, "sending directly is not supported"));
  }
};

// The file system of one logged-in client. Paths are absolute and cleaned. Error texts are
// shown to the client after the engine's own lead-in ("550 Could not access file: <text>"), so
// they must not reveal anything the client may not know.
//
// Thread safety: the engine may call it from the client's control thread and its transfer
// thread at the same time.
class ClientFS {
 public:
  virtual ~ClientFS() = default;
  // `flags`: O_RDONLY, O_WRONLY, O_RDWR, O_APPEND, O_CREAT, O_TRUNC, O_EXCL.
  virtual Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                                 uint32_t mode) = 0;
  virtual Result<FileInfo> Stat(std::string_view name) = 0;
  // The entries of a folder without "." and "..", in the order to list them.
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view name) = 0;
  virtual Error Mkdir(std::string_view name, uint32_t mode) = 0;
  // A file or an empty folder.
  virtual Error Remove(std::string_view name) = 0;
  // May replace an existing target.
  virtual Error Rename(std::string_view from, std::string_view to) = 0;
  virtual Error Chtimes(std::string_view name, Time atime, Time mtime) = 0;
};

// ---- Driver ------------------------------------------------------------------------------------

// One control connection as the driver sees it. Valid from ClientConnected until
// ClientDisconnected returns; the driver must not keep it longer (keep the ID and use
// Server::CloseClient instead).
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // Unique within the server, counting from 1.
  virtual uint32_t ID() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual bool HasTLSForControl() const = 0;
  virtual bool HasTLSForTransfers() const = 0;
  // A slot for the driver's own per-client state (for instance the file system to close when
  // the client leaves). The engine never looks inside. Only from the driver callbacks.
  virtual void SetExtra(std::shared_ptr<void> extra) = 0;
  virtual std::shared_ptr<void> Extra() const = 0;
  // Closes the control connection (and a running transfer) from any thread; the client's
  // thread then ends and ClientDisconnected follows.
  virtual void Close() = 0;
};

// The engine's view of its driver. Every call comes from a thread of the client concerned (its
// control thread, or its transfer thread for the TLS configuration of a data connection;
// GetSettings from Listen's caller), so callbacks of different clients run concurrently.
class Driver {
 public:
  virtual ~Driver() = default;
  // Once, at Listen.
  virtual Result<Settings> GetSettings() = 0;
  // On AUTH TLS, on FEAT (to offer AUTH TLS), for an implicit-TLS client whose connection is
  // not TLS yet, and for every protected data connection.
  virtual Result<std::shared_ptr<const tls::TLSConfig>> GetTLSConfig() = 0;
  // A new control connection. Returns the greeting sent as reply 220; an error is sent as reply
  // 421 and the connection closed.
  virtual Result<std::string> ClientConnected(ClientContext& cc) = 0;
  // The control connection ended (whatever the reason); called once per ClientConnected.
  virtual void ClientDisconnected(ClientContext& cc) = 0;
  // PASS after USER. The file system for the client, or an error, which the engine sends as
  // "530 Authentication error: <text>" before closing the connection.
  virtual Result<std::shared_ptr<ClientFS>> AuthUser(ClientContext& cc, std::string_view user,
                                                     std::string_view pass) = 0;
};

// ---- Server ------------------------------------------------------------------------------------

// Thread safety: Stop, Addr, CloseClient and ClientCount may be called from any thread; Listen
// and Serve from one thread.
class Server {
 public:
  // `driver` must outlive the server.
  Server(Driver& driver, Logger log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server (see Stop).
  ~Server();

  // Asks the driver for the settings and opens the control listener. On failure nothing is
  // left open.
  Error Listen();
  // Accepts control connections until Stop, then returns success. Any other accept failure
  // that ends it is returned; failures from lack of descriptors or memory are retried after a
  // pause instead. REQUIRES: Listen succeeded.
  Error Serve();
  // Closes the listener (Serve returns), closes every client connection still open and joins
  // every thread of the server; each client's ClientDisconnected has run when Stop returns.
  // Returns the listener's close error. Safe to call more than once. REQUIRES: not called from
  // a driver callback.
  Error Stop();

  // The listener's address ("127.0.0.1:40123"), empty before Listen.
  std::string Addr() const;
  // Closes the control connection of client `id`. Fails with kNotFound for an unknown (or
  // already ended) client.
  Error CloseClient(uint32_t id);
  // Control connections currently served.
  size_t ClientCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::ftpd::engine
