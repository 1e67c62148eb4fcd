#include "sftpd/internal/ssh.h"

#include <libssh/callbacks.h>

#include <string_view>

#include "base/ssh_key.h"

namespace tarnwick::sftpd {

namespace {

// libssh adds "SSH-2.0-" itself.
constexpr const char* kBanner = "tarnwick";

Error BindError(ssh_bind b, std::string_view what) {
  std::string msg(what);
  const char* detail = ssh_get_error(b);
  if (detail != nullptr && *detail != '\0') {
    msg += ": ";
    msg += detail;
  }
  return Error(msg);
}

}  // namespace

Result<std::unique_ptr<SshBind>> SshBind::New(const keys::Signer& host_key) {
  ssh_key raw = nullptr;
  // SECURITY: the private key text goes straight into libssh and is never copied or logged here.
  if (ssh_pki_import_privkey_base64(host_key.PrivateKeyText().c_str(), nullptr, nullptr, nullptr,
                                    &raw) != SSH_OK ||
      raw == nullptr) {
    return Fail(Error("libssh cannot read the host key"));
  }
  SshKey key(raw);
  // Some keys import "successfully" and are broken (libssh 0.10 and PKCS #8 Ed25519): exporting
  // the public half shows it before a client's key exchange does.
  char* pub = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &pub) != SSH_OK || pub == nullptr) {
    return Fail(Error("libssh cannot use the host key"));
  }
  ssh_string_free_char(pub);

  ssh_bind b = ssh_bind_new();
  if (b == nullptr) return Fail(Error("libssh: out of memory"));
  std::unique_ptr<SshBind> out(new SshBind(b));
  // Without this, the first accept quietly reads /etc/ssh/libssh_server_config.
  bool process_config = false;
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK) {
    return Fail(BindError(b, "libssh: process config option"));
  }
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, kBanner) != SSH_OK) {
    return Fail(BindError(b, "libssh: banner option"));
  }
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kKeySignatures) !=
      SSH_OK) {
    return Fail(BindError(b, "libssh: accepted key signatures"));
  }
  // The bind takes ownership of the key.
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
    return Fail(BindError(b, "libssh: host key"));
  }
  (void)key.release();
  return out;
}

SshBind::~SshBind() { ssh_bind_free(b_); }

Error SshBind::Accept(ssh_session session, UniqueFd& fd) {
  int rc;
  {
    std::lock_guard lock(mu_);
    rc = ssh_bind_accept_fd(b_, session, fd.get());
  }
  // libssh takes the descriptor part-way through; whether it did shows in the session.
  if (ssh_get_fd(session) == fd.get()) (void)fd.release();
  if (rc != SSH_OK) return Error(std::string("ssh accept: ") + ssh_get_error(session));
  return Error();
}

std::string KeyBlob(ssh_key key) {
  char* text = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) {
    return "";
  }
  auto blob = Base64Decode(text);
  ssh_string_free_char(text);
  return blob ? std::move(*blob) : std::string();
}

namespace {

// What libssh 0.10's parser of a user authentication request logs (at SSH_LOG_PACKET), after
// the name of the function and ": ".
constexpr std::string_view kParser = "ssh_packet_userauth_request: ";
constexpr std::string_view kRequest = "Auth request for service ";
constexpr std::string_view kPublicKey = ", method publickey for user '";
// "Received an invalid signature from peer", "Invalid signature packet from peer".
constexpr std::string_view kInvalid = "nvalid signature";

}  // namespace

KeyRequestWatch::KeyRequestWatch() {
  ssh_set_log_userdata(this);
  ssh_set_log_callback(&KeyRequestWatch::OnLog);
  ssh_set_log_level(SSH_LOG_PACKET);
}

KeyRequestWatch::~KeyRequestWatch() {
  // libssh cannot take its callback back; without a level and user data it is never called.
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_userdata(nullptr);
}

void KeyRequestWatch::OnLog(int, const char*, const char* text, void* self) {
  if (self != nullptr && text != nullptr) static_cast<KeyRequestWatch*>(self)->Note(text);
}

void KeyRequestWatch::Note(std::string_view text) {
  if (!text.starts_with(kParser)) return;
  text.remove_prefix(kParser.size());
  if (text.starts_with(kRequest)) {
    const size_t at = text.find(kPublicKey);
    if (at == std::string_view::npos) return;
    ++requests_;
    std::string_view user = text.substr(at + kPublicKey.size());
    if (user.ends_with('\'')) user.remove_suffix(1);
    user_ = std::string(user);
  } else if (text.find(kInvalid) != std::string_view::npos) {
    ++bad_signatures_;
  }
}

}  // namespace tarnwick::sftpd
