// Owners for libssh handles, and the shared server configuration every connection is accepted
// with. Private to the sftpd module.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>
#include <mutex>
#include <string>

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

// The libssh server configuration: version text, host key, no system configuration file. Built
// once per server and shared by its connections.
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

}  // namespace tarnwick::sftpd
