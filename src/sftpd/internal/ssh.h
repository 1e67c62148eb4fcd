// Owners for libssh handles, and the shared server configuration every connection is accepted
// with. Private to the sftpd module.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "keys/keys.h"

namespace tarnwick::sftpd {

struct SshSessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SshSession = std::unique_ptr<ssh_session_struct, SshSessionFree>;

struct SshEventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using SshEvent = std::unique_ptr<ssh_event_struct, SshEventFree>;

struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// The signature algorithms a client may sign in with (and the "server-sig-algs" we announce):
// never "ssh-rsa", which is RSA with SHA-1.
inline constexpr const char* kKeySignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

// The libssh server configuration: version text, host key, accepted key signatures
// (kKeySignatures), no system configuration file. Built once per server and shared by its
// connections.
//
// Thread safety: Accept may be called from any thread; calls are serialised, because libssh
// copies the configuration out of the shared ssh_bind without a lock of its own.
class SshBind {
 public:
  // Fails when libssh cannot use the key.
  static Result<std::unique_ptr<SshBind>> New(const keys::Signer& host_key);
  ~SshBind();
  SshBind(const SshBind&) = delete;
  SshBind& operator=(const SshBind&) = delete;

  // Hands the socket `fd` to `session` as an accepted server connection. The session owns the
  // descriptor afterwards whenever libssh took it, even on failure (ssh_free closes it);
  // otherwise `fd` keeps it.
  Error Accept(ssh_session session, UniqueFd& fd);

 private:
  explicit SshBind(ssh_bind b) : b_(b) {}
  std::mutex mu_;
  ssh_bind b_;  // guarded by mu_
};

// The public key of a client's "publickey" request in SSH wire form; empty when libssh cannot
// export it.
std::string KeyBlob(ssh_key key);

// libssh 0.10 drops a "publickey" request whose signature does not verify (or whose key or
// signature it cannot read, or whose signature algorithm is not accepted) without a word: no
// message reaches the callback and no reply goes out, so the client would wait for the handshake
// deadline. The only trace is what libssh logs while it parses the request; libssh keeps its log
// callback, level and user data per thread. While a watch lives, it reads libssh's log of the
// thread that made it and counts the publickey requests libssh parsed and the signatures it
// refused; comparing the first with the requests that reached the callback shows the dropped ones.
//
// A client chooses the texts logged with a request (user and service names); all it can make the
// watch see is a dropped request of its own, which costs its own connection.
//
// Thread safety: use it only in the thread that made it, which must not make another meanwhile.
class KeyRequestWatch {
 public:
  KeyRequestWatch();
  ~KeyRequestWatch();
  KeyRequestWatch(const KeyRequestWatch&) = delete;
  KeyRequestWatch& operator=(const KeyRequestWatch&) = delete;

  // Publickey requests libssh has parsed so far.
  uint64_t Requests() const { return requests_; }
  // Signatures libssh refused so far (bad, unreadable or of an algorithm not accepted).
  uint64_t BadSignatures() const { return bad_signatures_; }
  // The user name of the last publickey request.
  const std::string& User() const { return user_; }

 private:
  static void OnLog(int priority, const char* function, const char* text, void* self);
  void Note(std::string_view text);

  uint64_t requests_ = 0;
  uint64_t bad_signatures_ = 0;
  std::string user_;
};

}  // namespace tarnwick::sftpd
