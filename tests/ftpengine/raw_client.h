// A raw FTP control-connection client for the engine tests: exact bytes out, replies parsed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.h"
#include "support/read_to_end.h"

namespace tarnwick::ftpd::engine::testing {

// The account the test driver lets in, and RawClient::Login uses.
inline constexpr std::string_view kUser = "test";
inline constexpr std::string_view kPassword = "secret pass";

struct FtpReply {
  int code = -1;     // -1: connection ended or failed
  std::string text;  // all lines, each ending in "\r\n"
};

class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = DialTCP(addr, std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn_ = std::move(*c);
  }

  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  bool ok() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }

  // The client side of a TLS handshake on the control connection (after "234"), with OpenSSL on
  // a duplicate of the socket. Certificates are not checked.
  bool StartTLS() {
    auto fd = conn_->DupFd();
    if (!fd) return false;
    tls_fd_ = std::move(*fd);
    const timeval tv{10, 0};
    ::setsockopt(tls_fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(tls_fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tls_fd_.get());
    return SSL_connect(ssl_) == 1;
  }

  void SendRaw(std::string_view bytes) {
    if (ssl_ != nullptr) {
      size_t n = 0;
      (void)SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
      return;
    }
    if (conn_) (void)conn_->Write(bytes);
  }
  void Send(std::string_view line) { SendRaw(std::string(line) + "\r\n"); }

  // One reply, waiting at most `wait`.
  FtpReply Read(std::chrono::seconds wait = std::chrono::seconds(10)) {
    FtpReply r;
    if (!conn_) return r;
    conn_->SetReadDeadline(DeadlineAfter(wait));
    std::string first;
    if (!Line(first) || first.size() < 4) return r;
    r.text = first + "\r\n";
    const std::string code = first.substr(0, 3);
    if (first[3] == '-') {
      for (;;) {
        std::string l;
        if (!Line(l)) return r;
        r.text += l + "\r\n";
        if (l.size() >= 4 && l.compare(0, 3, code) == 0 && l[3] == ' ') break;
      }
    }
    r.code = std::atoi(code.c_str());
    return r;
  }
  FtpReply Cmd(std::string_view line) {
    Send(line);
    return Read();
  }
  // True when the server closed the connection (EOF) within `wait`.
  bool Closed(std::chrono::seconds wait = std::chrono::seconds(10)) {
    if (ssl_ != nullptr) {
      std::string l;
      while (Line(l)) {
      }
      return true;
    }
    conn_->SetReadDeadline(DeadlineAfter(wait));
    char c;
    for (;;) {
      auto n = conn_->Read(std::span<char>(&c, 1));
      if (!n) return !n.error().Is(ErrorKind::kTimeout);
      if (*n == 0) return true;
    }
  }
  // Sends NOOP every 100 ms until a reply other than 200 comes (the server gave up on us),
  // at most `tries` times; that reply, or the last 200.
  FtpReply NoopUntilRefused(int tries = 100) {
    FtpReply r;
    for (int i = 0; i < tries; ++i) {
      r = Cmd("NOOP");
      if (r.code != 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  }
  bool Login() {
    return Cmd("USER " + std::string(kUser)).code == 331 &&
           Cmd("PASS " + std::string(kPassword)).code == 230;
  }
  // PASV, then connects to the announced port.
  std::unique_ptr<Conn> Passive() {
    FtpReply r = Cmd("PASV");
    const size_t open = r.text.find('(');
    if (r.code != 227 || open == std::string::npos) return nullptr;
    int h[6] = {};
    if (std::sscanf(r.text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4],
                    &h[5]) != 6) {
      return nullptr;
    }
    const std::string host = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." +
                             std::to_string(h[2]) + "." + std::to_string(h[3]);
    auto c = DialTCP(JoinHostPort(host, static_cast<uint16_t>(h[4] * 256 + h[5])),
                     std::chrono::seconds(5));
    return c ? std::move(*c) : nullptr;
  }

 private:
  bool Line(std::string& out) {
    for (;;) {
      const size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      if (ssl_ != nullptr) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) return false;
        buf_.append(tmp, n);
        continue;
      }
      auto n = conn_->Read(tmp);
      if (!n || *n == 0) return false;
      buf_.append(tmp, *n);
    }
  }

  std::unique_ptr<Conn> conn_;
  std::string buf_;
  UniqueFd tls_fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

using testutil::ReadToEnd;

}  // namespace tarnwick::ftpd::engine::testing
