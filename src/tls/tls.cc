/*
 * Builds OpenSSL server contexts from PEM text, files or objects, and runs server-side TLS over an
 * inner connection. OpenSSL sees the network only through a custom BIO: outgoing records pile up
 * in out_ until FlushLocked writes them, and incoming bytes come from in_buf_, which Fill loads.
 * When OpenSSL finds in_buf_ used up it reports "want read"; Read or HandshakeLocked then drops
 * ssl_mu_, calls Fill and tries again. Locks are taken in the order write_mu_, read_mu_, ssl_mu_,
 * and a new path must keep that order or risk a deadlock.
 */
#include "tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/fs.h"
#include "base/ossl.h"

namespace tarnwick::tls {

namespace {

// Plaintext handed to OpenSSL per call; ssl_mu_ is let go between chunks.
constexpr size_t kWriteChunk = 256 * 1024;
// Bytes taken from the network per read: several full TLS records.
constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kSessionContext = "tarnwick";

// Appends OpenSSL's reason to the text when there is one. The reason comes from OpenSSL's error
// queue, which is why callers clear that queue before the work they report on.
Error TLSError(std::string_view what) {
  std::string msg(what);
  const std::string reason = OpenSSLReason();
  if (!reason.empty()) {
    msg += ": ";
    msg += reason;
  }
  return Error(ErrorKind::kInvalidArgument, std::move(msg));
}

// Never prompt on a terminal for the passphrase of an encrypted key: refuse it instead.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the caller's bytes in place, without a copy, so the text must outlive it.
// BIO_new_mem_buf takes an int length, hence null for text longer than INT_MAX.
BioPtr MemBio(std::string_view text) {
  if (text.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// ---- TLSConfig ----

TLSConfig::~TLSConfig() { SSL_CTX_free(ctx_); }

// The certificates and the key stay the caller's: each OpenSSL setter used here takes a reference
// of its own. The shared_ptr owns the context from the moment it is made, so each later error
// return frees it.
Result<std::shared_ptr<const TLSConfig>> TLSConfig::Build(X509* leaf, EVP_PKEY* key,
                                                          std::span<X509* const> intermediates) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(TLSError("tls config"));
  std::shared_ptr<const TLSConfig> config(new TLSConfig(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(TLSError("tls config: minimum version"));
  }
  // SECURITY: client-started renegotiation costs the server a handshake per request and has no
  // use on our connections.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Data connections resume the control connection's session from this cache (or its ticket).
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // OpenSSL stores this context in each session and resumes a session only where the context
  // matches. It may be at most 32 bytes long; this one has 8.
  SSL_CTX_set_session_id_context(ctx,
                                 reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned>(kSessionContext.size()));
  // Checked before anything is loaded, so that a mismatched pair gets a plain message of its own.
  // The queue is cleared because that message does not use OpenSSL's reason.
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return Fail(Error(ErrorKind::kInvalidArgument,
                      "tls config: private key does not match the certificate"));
  }
  if (SSL_CTX_use_certificate(ctx, leaf) != 1) return Fail(TLSError("tls config: certificate"));
  // Must follow SSL_CTX_use_certificate: OpenSSL attaches chain certificates to the context's
  // current certificate.
  for (X509* x : intermediates) {
    if (SSL_CTX_add1_chain_cert(ctx, x) != 1) return Fail(TLSError("tls config: chain"));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) return Fail(TLSError("tls config: private key"));
  return config;
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::FromKeyPair(
    X509* leaf, EVP_PKEY* key, std::span<X509* const> intermediates) {
  // Build passes both pointers to OpenSSL unchecked, so null has to stop here. FromPEM makes its
  // own checks and calls Build directly.
  if (leaf == nullptr || key == nullptr) {
    return Fail(Error(ErrorKind::kInvalidArgument, "tls config: missing certificate or key"));
  }
  return Build(leaf, key, intermediates);
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::FromPEM(std::string_view cert_chain_pem,
                                                            std::string_view key_pem) {
  ERR_clear_error();
  BioPtr cb = MemBio(cert_chain_pem);
  if (!cb) return Fail(TLSError("tls config: certificate"));
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf) return Fail(TLSError("tls config: no certificate in PEM"));
  std::vector<X509Ptr> chain;
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr)) {
    chain.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text ends the loop with an error
  BioPtr kb = MemBio(key_pem);
  if (!kb) return Fail(TLSError("tls config: private key"));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Fail(TLSError("tls config: no usable private key in PEM"));
  // Borrowed pointers in the order of the PEM text. chain remains the owner and must live until
  // Build has taken its references.
  std::vector<X509*> raw;
  raw.reserve(chain.size());
  for (auto& x : chain) raw.push_back(x.get());
  return Build(leaf.get(), key.get(), raw);
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::FromFiles(const std::string& cert_file,
                                                              const std::string& key_file) {
  auto cert = ReadFile(cert_file, 1 << 20);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_file, 1 << 20);
  if (!key) return Fail(key.error());
  auto config = FromPEM(*cert, *key);
  std::fill(key->begin(), key->end(), '\0');
  if (!config) return Fail(Wrap(cert_file, config.error()));
  return config;
}

// ---- TLSConn ----

// The BIO between OpenSSL and the inner connection.
struct ConnBio {
  static int Write(BIO* b, const char* data, int len) {
    return static_cast<TLSConn*>(BIO_get_data(b))->BioWrite(data, len);
  }
  static int Read(BIO* b, char* out, int len) {
    return static_cast<TLSConn*>(BIO_get_data(b))->BioRead(out, len);
  }
  // The result follows OpenSSL's convention, 1 for success and 0 for failure, while an Error is
  // true when it holds a failure. OpenSSL sends the flush from inside its own calls, so ssl_mu_ is
  // already held and must not be locked here.
  static long Ctrl(BIO* b, int cmd, long, void*) {
    if (cmd != BIO_CTRL_FLUSH) return 0;  // nothing else is offered
    return static_cast<TLSConn*>(BIO_get_data(b))->FlushLocked() ? 0 : 1;
  }
  static int Create(BIO* b) {
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  static const BIO_METHOD* Method() {
    // Built once, on first use, and shared by all connections. BIO_get_new_index hands out numbers
    // from a small process-wide range, so a method table per connection would use them up.
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick conn");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return kMethod;
  }
};

// Does no network I/O, so it returns without waiting for the client. The inner connection is owned
// from the first step: on failure the TLSConn is destroyed, which closes it.
Result<std::unique_ptr<TLSConn>> TLSConn::Server(std::unique_ptr<Conn> inner,
                                                 std::shared_ptr<const TLSConfig> config,
                                                 bool session_tickets) {
  ERR_clear_error();
  std::unique_ptr<TLSConn> conn(new TLSConn(std::move(inner), std::move(config)));
  conn->ssl_ = SSL_new(conn->config_->ctx());
  BIO* bio = conn->ssl_ != nullptr ? BIO_new(ConnBio::Method()) : nullptr;
  if (bio == nullptr) return Fail(TLSError("tls"));
  // The BIO keeps a bare pointer to the TLSConn. Moving the unique_ptr is fine, as the object
  // itself stays at its address.
  BIO_set_data(bio, conn.get());
  SSL_set_bio(conn->ssl_, bio, bio);  // one reference, owned by the SSL
  if (!session_tickets) SSL_set_num_tickets(conn->ssl_, 0);
  SSL_set_accept_state(conn->ssl_);
  return conn;
}

TLSConn::TLSConn(std::unique_ptr<Conn> inner, std::shared_ptr<const TLSConfig> config)
    : inner_(std::move(inner)), config_(std::move(config)), in_buf_(kReadChunk) {}

// SSL_free also frees the BIO. It runs in the destructor's body, while the members that the BIO's
// callbacks use still exist.
TLSConn::~TLSConn() {
  inner_->Close();
  SSL_free(ssl_);
}

// Takes all bytes at once and reports no network failure; that comes out of FlushLocked
// afterwards.
int TLSConn::BioWrite(const char* data, int len) {
  if (len <= 0) return 0;
  out_.append(data, static_cast<size_t>(len));
  return len;
}

Error TLSConn::FlushLocked() {
  if (out_.empty()) return Error();
  auto r = inner_->Write(out_);
  // Cleared after a failed write too: part of the bytes may have left already, and sending them
  // again would corrupt the record stream.
  out_.clear();
  // A record cut short leaves the stream unusable.
  if (!r && !broken_) broken_ = r.error();
  return r ? Error() : broken_;
}

int TLSConn::BioRead(char* out, int len) {
  BIO* b = SSL_get_rbio(ssl_);
  // A retry flag left from an earlier call would make a real failure look like "want read".
  BIO_clear_retry_flags(b);
  if (in_pos_ == in_end_) {
    BIO_set_retry_read(b);  // "want read": Read or Handshake fills the buffer and tries again
    return -1;
  }
  // May give less than asked for. With 100 bytes buffered and 5 wanted, in_pos_ moves to 5 and the
  // other 95 wait for the next call.
  const size_t n = std::min(static_cast<size_t>(len), in_end_ - in_pos_);
  std::memcpy(out, in_buf_.data() + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

Error TLSConn::Broken(std::string_view op) {
  // The first failure wins. With op "read" and no reason from OpenSSL the message is "tls read:
  // protocol error". As broken_ is set before the flush below, a failing flush cannot replace it.
  if (!broken_) {
    std::string reason = OpenSSLReason();
    if (reason.empty()) reason = "protocol error";
    std::string msg = "tls ";
    msg += op;
    msg += ": ";
    msg += reason;
    broken_ = Error(ErrorKind::kProtocol, std::move(msg));
  }
  // Whatever OpenSSL had to say (an alert) still goes out, so the peer learns why.
  FlushLocked();
  return broken_;
}

// Called without ssl_mu_, so a writer can go on while this waits for the peer. The positions are
// reset first, so an error or an end leaves the buffer empty. One read may bring part of a record
// or several.
Error TLSConn::Fill(bool& eof) {
  in_pos_ = 0;
  in_end_ = 0;
  auto n = inner_->Read(in_buf_);
  if (!n) return n.error();
  if (*n == 0) {
    eof = true;
    return Error();
  }
  in_end_ = *n;
  return Error();
}

// Each round lets OpenSSL go as far as it can, sends what it made, then waits for input. The flush
// must come before Fill, or both sides would wait for each other. In a plain TLS 1.3 handshake the
// first round finds no input, the second answers the client's hello, and the third takes its final
// message and gets r == 1.
Error TLSConn::HandshakeLocked() {
  while (!handshake_done_.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(ssl_mu_);
      if (broken_) return broken_;
      // SSL_get_error also looks at the thread's error queue, so an old entry there would turn
      // "want read" into a failure.
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return Broken("handshake");
      if (Error e = FlushLocked()) return e;
      if (r == 1) {
        // Set only after the last flush succeeded. The release store pairs with the acquire loads
        // in Write and CloseWrite, which then go on without read_mu_.
        handshake_done_.store(true, std::memory_order_release);
        break;
      }
    }
    bool eof = false;
    if (Error e = Fill(eof)) return e;
    if (eof) {
      std::lock_guard lock(ssl_mu_);
      if (!broken_)
        broken_ = Error(ErrorKind::kProtocol, "tls handshake: connection closed by peer");
      return broken_;
    }
  }
  return Error();
}

Error TLSConn::Handshake() {
  // Tested before locking, as a reader may hold read_mu_ for as long as the peer stays silent.
  if (handshake_done_.load(std::memory_order_acquire)) return Error();
  std::lock_guard lock(read_mu_);
  return HandshakeLocked();
}

Result<size_t> TLSConn::Read(std::span<char> buf) {
  std::lock_guard read_lock(read_mu_);
  if (Error e = HandshakeLocked()) return Fail(e);
  // Zero here does not mean the end of the stream; the handshake has still been run.
  if (buf.empty()) return size_t{0};
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (broken_) return Fail(broken_);
      size_t total = 0;
      int err = SSL_ERROR_NONE;
      // Take every record already buffered, not just one, so large reads stay large.
      while (total < buf.size()) {
        ERR_clear_error();
        size_t n = 0;
        // With three full records of 16,384 bytes buffered and room for 40,000, the rounds give
        // 16,384, 16,384 and 7,232 bytes. OpenSSL keeps the remaining 9,152 for the next call.
        if (SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n) != 1) {
          err = SSL_get_error(ssl_, 0);
          break;
        }
        total += n;
      }
      // Reading may have made records of our own (the answer to a key update).
      if (Error e = FlushLocked(); e && total == 0) return Fail(e);
      if (total > 0) return total;  // an end or a failure shows on the next call
      if (err == SSL_ERROR_ZERO_RETURN) {
        clean_eof_.store(true);
        return size_t{0};
      }
      // "Want read" is the one result that goes on to Fill, after the scope has released ssl_mu_.
      if (err != SSL_ERROR_WANT_READ) return Fail(Broken("read"));
    }
    bool eof = false;
    // Not recorded in broken_: the TLS state is untouched, so a later Read can carry on if the
    // inner connection still can.
    if (Error e = Fill(eof)) return Fail(e);
    if (eof) return size_t{0};
  }
}

// write_mu_ is held throughout, so the data of two writers cannot mix, while ssl_mu_ is taken per
// chunk to let a reader in between. 600,000 bytes go as 262,144, 262,144 and 75,712. On failure
// only the error is returned, not the count of bytes already sent.
Result<size_t> TLSConn::Write(std::string_view data) {
  std::lock_guard write_lock(write_mu_);
  if (!handshake_done_.load(std::memory_order_acquire)) {
    if (Error e = Handshake()) return Fail(e);
  }
  size_t done = 0;
  while (done < data.size()) {
    const size_t chunk = std::min(data.size() - done, kWriteChunk);
    std::lock_guard lock(ssl_mu_);
    if (broken_) return Fail(broken_);
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data() + done, chunk, &n) != 1) return Fail(Broken("write"));
    // The records of one chunk leave in one write instead of one each.
    if (Error e = FlushLocked()) return Fail(e);
    done += n;
  }
  return done;
}

Error TLSConn::CloseWrite() {
  std::lock_guard write_lock(write_mu_);
  // Before the handshake there is no session to end, so this succeeds without sending anything.
  if (!handshake_done_.load(std::memory_order_acquire)) return Error();
  std::lock_guard lock(ssl_mu_);
  if (broken_) return broken_;
  ERR_clear_error();
  // Zero is no failure: it means that our close_notify was made and the peer's has not been seen.
  // It is not waited for.
  if (SSL_shutdown(ssl_) < 0) {
    // The peer's close_notify may already have ended the session; nothing left to say then.
    if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) return Broken("shutdown");
    OpenSSLReason();
  }
  return FlushLocked();
}

// Takes no lock: a stuck writer holds ssl_mu_, and waiting for it would block the very call that
// is to be woken.
Error TLSConn::Close() { return inner_->Close(); }

void TLSConn::QueueTicket() {
  std::lock_guard lock(ssl_mu_);
  // OpenSSL can issue an extra ticket only in TLS 1.3 and after the handshake; otherwise this does
  // nothing.
  if (broken_ || !handshake_done_.load(std::memory_order_acquire) ||
      SSL_version(ssl_) != TLS1_3_VERSION) {
    return;
  }
  ERR_clear_error();
  // Only fails when out of memory: the client then does a full handshake next time.
  if (SSL_new_session_ticket(ssl_) != 1) ERR_clear_error();
}

// Locked because an SSL object must not be used by two threads at once; the call may therefore
// wait for a write in progress.
bool TLSConn::SessionReused() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_session_reused(ssl_) == 1;
}

std::string TLSConn::Version() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_get_version(ssl_);
}

// ---- TLS listener ----

namespace {

class TLSListener final : public Listener {
 public:
  TLSListener(std::unique_ptr<Listener> inner, std::shared_ptr<const TLSConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  // Only a failure of the inner listener ends the loop.
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      auto c = inner_->Accept();
      if (!c) return Fail(c.error());
      auto t = TLSConn::Server(std::move(*c), config_);
      // Out of memory for this one connection (it is closed): keep serving the others.
      if (!t) continue;
      return std::unique_ptr<Conn>(std::move(*t));
    }
  }
  Error Close() override { return inner_->Close(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  const std::unique_ptr<Listener> inner_;
  const std::shared_ptr<const TLSConfig> config_;
};

}  // namespace

std::unique_ptr<Listener> NewTLSListener(std::unique_ptr<Listener> inner,
                                         std::shared_ptr<const TLSConfig> config) {
  return std::make_unique<TLSListener>(std::move(inner), std::move(config));
}

}  // namespace tarnwick::tls
