// The server side of TLS (OpenSSL), for FTPS and the administration host alike: a server
// configuration, a server-side TLS connection over any tarnwick::Conn, and a listener wrapper
// for implicit FTPS.
//
// The TLS connection keeps OpenSSL away from the socket: a BIO of our own moves every byte through
// the inner Conn. So the inner connection's deadlines, its Close from another thread, and any
// wrapper (the connection guard) keep working unchanged. One thread may read while another
// writes, as the Conn contract promises: OpenSSL is entered under one lock, and that lock is
// never held while waiting for the peer to send (records are read into a buffer first). It is
// held while records are written (all records of one call in one write), so a writer stuck on
// a peer that does not read holds up the reader only until the write deadline.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace tarnwick::tls {

// A server's TLS configuration: certificate chain and key, TLS 1.2 at least, and one session
// cache shared by every connection made with it, so that a data connection may resume the
// control connection's session (clients such as curl and lftp do that).
//
// Immutable once built; safe to share between threads.
class TLSConfig {
 public:
  // From PEM texts: the certificate chain (leaf first) and the leaf's private key. The key
  // text is secret: it is not kept and never appears in an error.
  static Result<std::shared_ptr<const TLSConfig>> FromPEM(std::string_view cert_chain_pem,
                                                          std::string_view key_pem);
  // From PEM files holding the same.
  static Result<std::shared_ptr<const TLSConfig>> FromFiles(const std::string& cert_file,
                                                            const std::string& key_file);
  // From OpenSSL objects (borrowed; the configuration takes its own references).
  static Result<std::shared_ptr<const TLSConfig>> FromKeyPair(
      X509* leaf, EVP_PKEY* key, std::span<X509* const> intermediates = {});

  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;
  ~TLSConfig();

  // Borrowed; valid while this object lives.
  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TLSConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  static Result<std::shared_ptr<const TLSConfig>> Build(X509* leaf, EVP_PKEY* key,
                                                        std::span<X509* const> intermediates);
  SSL_CTX* ctx_;
};

// The server end of a TLS connection over `inner`.
//
// The handshake runs on the first Read or Write, or when Handshake is called; it is bounded by
// the inner connection's deadlines. Read returns 0 at the peer's close_notify and also when the
// peer just closes the socket, as most FTP servers accept (see CleanEOF).
//
// Close closes the inner connection without a close_notify, so it can wake blocked calls from
// any thread; CloseWrite sends the close_notify (for the end of a download). DupFd is not
// offered: the socket carries TLS records.
//
// Thread safety: as for Conn (one reader and one writer at a time, Close and the deadline
// setters from anywhere).
class TLSConn final : public Conn {
 public:
  // `session_tickets` false: no TLS 1.3 session tickets after the handshake. Data connections
  // need none (clients resume the control connection's session), and a client that only
  // uploads never reads them: closing its socket with them unread makes its kernel reset the
  // connection, which can cut off the end of the upload before we have read it.
  static Result<std::unique_ptr<TLSConn>> Server(std::unique_ptr<Conn> inner,
                                                 std::shared_ptr<const TLSConfig> config,
                                                 bool session_tickets = true);
  ~TLSConn() override;

  // Runs the handshake if it has not run yet. Fails with kProtocol naming OpenSSL's reason, or
  // with the inner connection's error; the connection is useless afterwards.
  Error Handshake();

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::string_view data) override;
  Error Close() override;
  Error CloseWrite() override;
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  void SetIdleTimeout(Duration idle) override { inner_->SetIdleTimeout(idle); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // After the handshake: whether the client resumed an earlier session, and the protocol
  // version ("TLSv1.3").
  bool SessionReused() const;
  std::string Version() const;
  // Queues one more TLS 1.3 session ticket, sent ahead of the next record written. For the
  // control connection: clients take each ticket for one resumption only, so one that resumed
  // for a data connection has none left for the next unless it gets another.
  void QueueTicket();
  // After Read returned 0: true when the peer sent close_notify, false when it only closed.
  bool CleanEOF() const { return clean_eof_.load(); }

 private:
  TLSConn(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSConfig> config);

  // The BIO's callbacks (tls.cc).
  friend struct ConnBio;
  // Records to the peer, collected in out_ until FlushLocked. Runs inside OpenSSL calls, with
  // ssl_mu_ held.
  int BioWrite(const char* data, int len);
  // Writes out_ to the peer. Every OpenSSL call is followed by one (and OpenSSL asks for one
  // before it waits for the peer), so nothing stays behind. A failure breaks the connection.
  // REQUIRES: ssl_mu_ held.
  Error FlushLocked();
  // Records from the peer, out of in_buf_. Runs inside OpenSSL calls, with read_mu_ and ssl_mu_
  // held (only the reading side of OpenSSL asks for input).
  int BioRead(char* out, int len);

  // Reads once from the inner connection into in_buf_. REQUIRES: read_mu_ held, in_buf_ used
  // up. Sets eof when the peer closed.
  Error Fill(bool& eof);
  Error HandshakeLocked();  // REQUIRES: read_mu_ held
  // The error of a failed OpenSSL call, with OpenSSL's reason, recorded as broken_ (unless an
  // earlier failure is there). REQUIRES: ssl_mu_ held.
  Error Broken(std::string_view op);

  const std::unique_ptr<Conn> inner_;
  const std::shared_ptr<const TLSConfig> config_;

  std::mutex read_mu_;         // one reader (or handshake) at a time
  std::vector<char> in_buf_;   // guarded by read_mu_: bytes read, not yet taken by OpenSSL
  size_t in_pos_ = 0;          // guarded by read_mu_
  size_t in_end_ = 0;          // guarded by read_mu_
  std::mutex write_mu_;        // one writer at a time
  mutable std::mutex ssl_mu_;  // guards ssl_, out_ and broken_
  SSL* ssl_ = nullptr;
  std::string out_;  // records made, not yet written
  Error broken_;     // the first fatal failure; every later call returns it
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> clean_eof_{false};
};

// Wraps a listener for implicit FTPS: every accepted connection is a TLSConn whose handshake
// runs later in the thread that serves it, so a slow or silent client cannot hold up Accept.
// Addr and Close are the inner listener's.
std::unique_ptr<Listener> NewTLSListener(std::unique_ptr<Listener> inner,
                                         std::shared_ptr<const TLSConfig> config);

}  // namespace tarnwick::tls
