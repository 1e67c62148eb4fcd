// The SSH host key of the SFTP servers and the TLS certificate of the FTPS servers.
//
// Each comes from the files named in a server's configuration or, when none are named, from
// files in the data folder that are created on the first start and reused afterwards, so that
// clients keep recognising the server across restarts:
//
//   "sftp-host-key"  Ed25519 key, OpenSSH private-key format, unencrypted, empty comment  0600
//   "ftps-cert.pem"  self-signed X.509 certificate (PEM)                                  0644
//   "ftps-key.pem"   its ECDSA P-256 key, unencrypted PKCS #8 (PEM)                       0600
//
// A file that exists but cannot be read or parsed is reported and never replaced; only missing
// default files are created. Nothing is cached between calls.
//
// Thread-safety: the functions may be called from any thread; two calls racing to create the
// same default files are not coordinated (the server set builds its servers one at a time).
// Signer and TLSCertificate are immutable values, safe to share between threads.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::keys {

inline constexpr std::string_view kHostKeyFileName = "sftp-host-key";
inline constexpr std::string_view kCertFileName = "ftps-cert.pem";
inline constexpr std::string_view kKeyFileName = "ftps-key.pem";

// An SSH host key, ready for the SSH transport.
class Signer {
 public:
  Signer(const Signer&) = default;
  Signer(Signer&&) = default;
  Signer& operator=(const Signer&) = default;
  Signer& operator=(Signer&&) = default;
  ~Signer();

  // The SSH key type: "ssh-ed25519", "ecdsa-sha2-nistp256" (384, 521) or "ssh-rsa".
  const std::string& Type() const { return type_; }
  // The public key in SSH wire form (RFC 4253 section 6.6).
  const std::string& PublicBlob() const { return blob_; }
  // "<type> <base64 of the blob>", the line `ssh-keygen -y` prints for the key.
  std::string AuthorizedKey() const;
  // "SHA256:" and the unpadded base64 of the blob's SHA-256, as `ssh-keygen -l` and
  // `ssh-keyscan | ssh-keygen -lf -` show it.
  std::string Fingerprint() const;
  // The key's size and kind as `ssh-keygen -l` prints them around the fingerprint
  // ("256 SHA256:... (ED25519)"): 256 for Ed25519, the curve or modulus size otherwise; "ED25519",
  // "ECDSA" or "RSA". The OpenSSH client names the key the same way when it asks to trust it.
  int Bits() const { return bits_; }
  std::string KindName() const;
  // The private key as text for libssh's ssh_pki_import_privkey_base64 (no passphrase): the
  // OpenSSH format for Ed25519, traditional PEM (PKCS #1 or SEC 1) for RSA and ECDSA, whatever
  // the format of the file it came from.
  // SECURITY: secret material; never log or show it. It is overwritten when destroyed.
  const std::string& PrivateKeyText() const { return private_text_; }

 private:
  friend Result<Signer> MakeSigner(EVP_PKEY* key);
  Signer(std::string type, std::string blob, std::string private_text, int bits)
      : type_(std::move(type)),
        blob_(std::move(blob)),
        private_text_(std::move(private_text)),
        bits_(bits) {}

  std::string type_;
  std::string blob_;
  std::string private_text_;
  int bits_ = 0;
};

// A certificate chain (leaf first) and the leaf's private key, ready for an OpenSSL server
// context. Copies share the same immutable OpenSSL objects.
// REQUIRES for every method: the object was not moved from.
class TLSCertificate {
 public:
  // The leaf certificate and its key; borrowed, valid as long as any copy of this object lives.
  X509* Leaf() const;
  EVP_PKEY* PrivateKey() const;
  // The certificates after the leaf (intermediates), possibly none; borrowed like Leaf().
  std::vector<X509*> Intermediates() const;
  // The whole chain as PEM, leaf first (public data, e.g. a client's trust anchor in tests).
  std::string ChainPEM() const;
  // The SHA-256 digest of the leaf's DER form as upper-case hexadecimal pairs joined by ":",
  // the way `openssl x509 -fingerprint -sha256` and browsers print it.
  std::string Fingerprint() const;

  // Installs the leaf, the intermediates and the key into `ctx` (replacing what it had) and
  // checks that they match. The context takes its own references.
  Error Use(SSL_CTX* ctx) const;

 private:
  struct State;
  friend Result<TLSCertificate> MakeTLSCertificate(std::string_view cert_pem,
                                                   std::string_view key_pem,
                                                   std::string_view cert_name,
                                                   std::string_view key_name);
  explicit TLSCertificate(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The SSH host key. The path is `host_key_file` when it is not empty, else "sftp-host-key" in
// `data_dir`. An existing file is parsed (OpenSSH format, or PEM of PKCS #8, PKCS #1 or SEC 1;
// Ed25519, ECDSA P-256/P-384/P-521 or RSA; unencrypted); a parse failure is "<path>: <reason>".
// Only when the default path does not exist is a new Ed25519 key created there (data folder
// made 0700 if missing). Any other read failure, including a configured file that does not
// exist, is returned unchanged (from ReadFile: "open <path>: <errno text>").
Result<Signer> HostKey(const std::string& data_dir, const std::string& host_key_file);

// The FTPS certificate. With `cert_file` set, the pair is loaded from `cert_file` (PEM, one or
// more certificates, leaf first) and `key_file` (a PEM private key) and must match; any error
// is returned unchanged. Without it, "ftps-cert.pem" and "ftps-key.pem" in `data_dir` are
// loaded; when either does not exist a new self-signed pair replaces both (key first, and the
// certificate is not written when the key could not be). Other failures are returned
// unchanged and leave the files alone.
Result<TLSCertificate> Certificate(const std::string& data_dir, const std::string& cert_file,
                                   const std::string& key_file);

}  // namespace tarnwick::keys
