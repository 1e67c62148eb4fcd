// The TLS configuration and the server-side TLS connection, against an OpenSSL client on
// loopback.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ftpengine/test_util.h"

namespace tarnwick::ftpd::engine::testing {
namespace {

using namespace std::chrono_literals;

// Goes through PEM text and files as sources, with one good case for each. The ASSERT_FALSE before
// each error() call matters, as there is an error to look at only when loading failed.
TEST(TLSConfig, Sources) {
  const TestCert cert = MakeSelfSigned();
  const TestCert other = MakeSelfSigned();
  EXPECT_TRUE(TLSConfig::FromPEM(cert.cert_pem, cert.key_pem).has_value());
  auto garbage = TLSConfig::FromPEM("not a certificate", cert.key_pem);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().message().find("no certificate"), std::string::npos);
  // Both halves are valid on their own, but the key belongs to the other certificate, so this
  // reaches the pair check rather than a parse error.
  auto mismatch = TLSConfig::FromPEM(cert.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("does not match"), std::string::npos);
  // The key text never shows up in an error.
  auto no_key = TLSConfig::FromPEM(cert.cert_pem, "SECRET-KEY-TEXT");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message().find("SECRET"), std::string::npos);

  TempDir dir;
  WriteFile(dir.path() + "/cert.pem", cert.cert_pem);
  WriteFile(dir.path() + "/key.pem", cert.key_pem);
  EXPECT_TRUE(TLSConfig::FromFiles(dir.path() + "/cert.pem", dir.path() + "/key.pem"));
  auto missing = TLSConfig::FromFiles(dir.path() + "/none.pem", dir.path() + "/key.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// An OpenSSL client on a socket of its own.
class TLSClient {
 public:
  // The context is borrowed: the caller frees it, after the client is gone.
  explicit TLSClient(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TLSClient() {
    // SSL_set_fd leaves the descriptor's ownership with fd_, so SSL_free doesn't close it; the
    // members do that afterwards.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool Connect(const std::string& addr, SSL_SESSION* resume = nullptr) {
    auto c = DialTCP(addr, 5s);
    if (!c) return false;
    conn_ = std::move(*c);
    // OpenSSL works on a duplicate descriptor of the same socket, while conn_ keeps its own and
    // can still be closed through conn().
    auto fd = conn_->DupFd();
    if (!fd) return false;
    fd_ = std::move(*fd);
    // A receive timeout of 10 seconds turns a silent server into a failed call instead of a
    // hanging test.
    const timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    // The session must be set before SSL_connect, because the client offers it in its first
    // handshake message.
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(std::string_view s) {
    size_t n = 0;
    return SSL_write_ex(ssl_, s.data(), s.size(), &n) == 1;
  }
  // Returns fewer bytes than wanted if the peer closes, an error occurs or the timeout passes, so
  // callers compare the result. It never takes more than wanted from the connection.
  std::string Recv(size_t want) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, want - out.size()), &n) != 1) break;
      out.append(buf, n);
    }
    return out;
  }
  SSL* ssl() { return ssl_; }
  Conn& conn() { return *conn_; }

 private:
  SSL_CTX* ctx_;
  std::unique_ptr<Conn> conn_;
  UniqueFd fd_;
  SSL* ssl_ = nullptr;
};

// Gives each test a TLS listener on a free loopback port and a client context. Clients run on a
// second thread, because both ends of a handshake must make progress at the same time.
class TLSConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener_ = NewTLSListener(std::move(*l), TestTLSConfig());
    client_ctx_ = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override { SSL_CTX_free(client_ctx_); }

  std::unique_ptr<TLSConn> Accept() {
    auto c = listener_->Accept();
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    auto* t = dynamic_cast<TLSConn*>(c->get());
    EXPECT_NE(t, nullptr);
    // Gives up the base-class pointer, so that the TLSConn pointer returned below is the sole
    // owner of the connection.
    c->release();
    return std::unique_ptr<TLSConn>(t);
  }

  std::unique_ptr<Listener> listener_;
  SSL_CTX* client_ctx_ = nullptr;
};

TEST_F(TLSConnTest, EchoAndCleanClose) {
  TLSClient client(client_ctx_);
  // Declared after the client, so on an early return the thread is joined before the client it
  // uses is destroyed.
  std::jthread t([&] {
    ASSERT_TRUE(client.Connect(listener_->Addr()));
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(client.Recv(5), "HELLO");
    SSL_shutdown(client.ssl());
  });
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  server->SetDeadline(DeadlineAfter(10s));
  char buf[16];
  // No Handshake call comes first: the first Read has to carry it out before it can return
  // "hello".
  auto n = server->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_TRUE(server->Write("HELLO").has_value());
  auto end = server->Read(buf);
  ASSERT_TRUE(end.has_value());
  // The client's SSL_shutdown sends a close notice, so the end shows as zero bytes without an
  // error, and CleanEOF is true.
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(server->CleanEOF());
  EXPECT_EQ(server->Version().rfind("TLSv1.", 0), 0u);
}

// The control connection case: one thread waits in Read for the next command while another
// writes a reply. The write must not wait for the read.
TEST_F(TLSConnTest, WriteWhileAnotherThreadReads) {
  TLSClient client(client_ctx_);
  std::jthread t([&] {
    ASSERT_TRUE(client.Connect(listener_->Addr()));
    // The client sends QUIT only after the reply has arrived. If Write waited for the pending
    // Read, neither side could go on until the deadline.
    EXPECT_EQ(client.Recv(6), "226 ok");
    ASSERT_TRUE(client.Send("QUIT"));
  });
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  server->SetDeadline(DeadlineAfter(10s));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success. Finishing the
  // handshake here leaves just application data to the two threads.
  ASSERT_FALSE(server->Handshake());
  std::string got;
  std::jthread reader([&] {
    char buf[16];
    auto n = server->Read(buf);
    if (n) got.assign(buf, *n);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block (the test holds either way)
  EXPECT_TRUE(server->Write("226 ok").has_value());
  // The join must come before got is read, since the reader fills it without a lock.
  reader.join();
  EXPECT_EQ(got, "QUIT");
}

TEST_F(TLSConnTest, ReadDeadlineLeavesTheConnectionUsable) {
  TLSClient client(client_ctx_);
  std::atomic<bool> go{false};
  std::jthread t([&] {
    ASSERT_TRUE(client.Connect(listener_->Addr()));
    while (!go.load()) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(client.Send("late"));
    // Waits for the server's final "x", so the client doesn't close before that write is checked.
    client.Recv(1);
  });
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  server->SetDeadline(DeadlineAfter(10s));
  ASSERT_FALSE(server->Handshake());
  server->SetReadDeadline(DeadlineAfter(100ms));
  char buf[16];
  auto n = server->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout)) << n.error().message();
  // The client is released only after the timeout was seen, so "late" can't arrive during the
  // first Read. The read deadline is then moved ahead for the second try.
  go = true;
  server->SetReadDeadline(DeadlineAfter(10s));
  n = server->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "late");
  EXPECT_TRUE(server->Write("x").has_value());
}

TEST_F(TLSConnTest, SessionIsResumedOnASecondConnection) {
  SSL_SESSION* session = nullptr;
  bool reused = false;
  std::jthread t([&] {
    TLSClient first(client_ctx_);
    ASSERT_TRUE(first.Connect(listener_->Addr()));
    EXPECT_EQ(first.Recv(2), "hi");  // also takes in the TLS 1.3 session tickets
    // SSL_get1_session takes a reference of its own, so the session outlives the first client and
    // is freed at the end of the test.
    session = SSL_get1_session(first.ssl());
    TLSClient second(client_ctx_);
    ASSERT_TRUE(second.Connect(listener_->Addr(), session));
    reused = SSL_session_reused(second.ssl()) == 1;
    EXPECT_EQ(second.Recv(2), "hi");
  });
  std::vector<std::unique_ptr<TLSConn>> servers;
  for (int i = 0; i < 2; ++i) {
    auto server = Accept();
    ASSERT_NE(server, nullptr);
    server->SetDeadline(DeadlineAfter(10s));
    EXPECT_TRUE(server->Write("hi").has_value());
    // The Write above has completed the handshake, so this is known by now: false for the first
    // connection (i = 0), true for the second (i = 1).
    EXPECT_EQ(server->SessionReused(), i == 1);
    // Keeps both server ends open until the client thread is done with them.
    servers.push_back(std::move(server));
  }
  t.join();
  EXPECT_TRUE(reused);
  SSL_SESSION_free(session);
}

// Regression: curl uploading over a protected data connection ended with "426" now and then.
// It never reads the data connection, so the TLS 1.3 session tickets we sent lay unread when it
// closed the socket; its kernel then reset the connection and the end of the upload was lost.
// Data connections now send no tickets.
TEST(TLSData, UploaderThatNeverReadsLosesNothing) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The payload is 1 << 20 = 1048576 bytes. The server reads none of it until the client has
  // finished, so the kernel's socket buffers have to hold it all.
  const std::string payload = Pattern(1 << 20, 3);
  std::atomic<bool> handshaken{false};
  std::jthread client([&] {
    TLSClient c(ctx);
    ASSERT_TRUE(c.Connect((*l)->Addr()));
    ASSERT_TRUE(c.Send(payload));
    while (!handshaken.load()) std::this_thread::sleep_for(1ms);
    // Closes the plain connection beneath TLS without SSL_shutdown, so the server gets no close
    // notice after the payload.
    c.conn().Close();  // closes without reading anything
  });
  auto raw = (*l)->Accept();
  ASSERT_TRUE(raw.has_value());
  auto server = TLSConn::Server(std::move(*raw), TestTLSConfig(), /*session_tickets=*/false);
  ASSERT_TRUE(server.has_value());
  (*server)->SetDeadline(DeadlineAfter(10s));
  ASSERT_FALSE((*server)->Handshake());
  handshaken = true;
  client.join();  // the client has closed before we read a byte
  EXPECT_TRUE(SameBytes(ReadToEnd(**server), payload));
  SSL_CTX_free(ctx);
}

TEST_F(TLSConnTest, GarbageFailsTheHandshake) {
  std::jthread t([&] {
    auto c = DialTCP(listener_->Addr(), 5s);
    ASSERT_TRUE(c.has_value());
    (void)(*c)->Write("USER anonymous\r\n");
    char buf[64];
    (*c)->SetReadDeadline(DeadlineAfter(10s));
    // Keeps the client's end open until the server closes or the deadline passes, so the handshake
    // fails because of the bytes sent and not a lost connection.
    while (true) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
    }
  });
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  server->SetDeadline(DeadlineAfter(10s));
  Error e = server->Handshake();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrorKind::kProtocol)) << e.message();
  EXPECT_EQ(e.message().rfind("tls handshake: ", 0), 0u) << e.message();
  // After a failed handshake, Write must fail too rather than send anything in the clear.
  EXPECT_FALSE(server->Write("x").has_value());
  server->Close();
}

TEST_F(TLSConnTest, TLS11IsRefused) {
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  // Recent OpenSSL refuses TLS 1.1 at its default security level. Level 0 lets the client really
  // offer it, so that the refusal comes from the server.
  SSL_CTX_set_security_level(old, 0);
  // Starts as true, so the final check passes only if Connect ran and returned false.
  bool connected = true;
  std::jthread t([&] {
    TLSClient client(old);
    connected = client.Connect(listener_->Addr());
  });
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  server->SetDeadline(DeadlineAfter(10s));
  EXPECT_TRUE(server->Handshake());
  server->Close();
  // connected is a plain bool written by the thread, and the thread's client uses old, so the join
  // precedes both the check and SSL_CTX_free.
  t.join();
  EXPECT_FALSE(connected);
  SSL_CTX_free(old);
}

}  // namespace
}  // namespace tarnwick::ftpd::engine::testing
