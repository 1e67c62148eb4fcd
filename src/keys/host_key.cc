#include <openssl/pem.h>

#include <cerrno>

#include "base/fs.h"
#include "base/ossl.h"
#include "keys/encoding.h"
#include "keys/internal.h"
#include "keys/keys.h"

namespace tarnwick::keys {

Signer::~Signer() { Cleanse(private_text_); }

std::string Signer::AuthorizedKey() const { return type_ + " " + Base64Encode(blob_); }

std::string Signer::Fingerprint() const { return FingerprintSHA256(blob_); }

std::string Signer::KindName() const {
  if (type_ == "ssh-ed25519") return "ED25519";
  if (type_.starts_with("ecdsa-")) return "ECDSA";
  if (type_ == "ssh-rsa") return "RSA";
  return type_;
}

Result<Signer> MakeSigner(EVP_PKEY* key) {
  Result<SSHPublicKey> pub = PublicKeyOf(key);
  if (!pub) return Fail(pub.error());
  std::string text;
  if (EVP_PKEY_is_a(key, "ED25519")) {
    // libssh misreads Ed25519 keys in PKCS #8 (the import succeeds, the key is unusable), so
    // Ed25519 always goes to it in the OpenSSH format, whatever the file held.
    Result<std::string> encoded = EncodeOpenSSHPrivateKey(key);
    if (!encoded) return Fail(encoded.error());
    text = std::move(*encoded);
  } else {
    // A secure-memory BIO clears its buffer when freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (bio == nullptr || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                               nullptr, nullptr) != 1) {
      return Fail(OpenSSLError("encoding the host key", ErrorKind::kIO));
    }
    text = BioText(bio.get());
  }
  // OpenSSL counts 253 bits for an Ed25519 key; OpenSSH says 256, and clients show OpenSSH's.
  const int bits = EVP_PKEY_is_a(key, "ED25519") ? 256 : EVP_PKEY_get_bits(key);
  return Signer(std::move(pub->type), std::move(pub->blob), std::move(text), bits);
}

namespace {

Result<Signer> CreateHostKey(const std::string& path) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key == nullptr) return Fail(OpenSSLError("generating an Ed25519 key", ErrorKind::kIO));
  Result<std::string> text = EncodeOpenSSHPrivateKey(key.get());
  if (!text) return Fail(text.error());
  Error written = WritePrivate(path, *text);
  Cleanse(*text);
  if (written) return Fail(written);
  return MakeSigner(key.get());
}

}  // namespace

Result<Signer> HostKey(const std::string& data_dir, const std::string& host_key_file) {
  const ErrorQueueMark mark;
  const bool configured = !host_key_file.empty();
  const std::string path =
      configured ? host_key_file : JoinPath(data_dir, std::string(kHostKeyFileName));
  Result<std::string> bytes = ReadFile(path, kMaxKeyFileSize);
  if (!bytes) {
    // Only the default file is ever made: a configured path that is missing is a mistake
    // to report, and a file that is there but unreadable may be the key clients trust.
    if (configured || bytes.error().sys_errno() != ENOENT) return Fail(bytes.error());
    return CreateHostKey(path);
  }
  Result<EvpPkeyPtr> key = ParsePrivateKey(*bytes);
  Cleanse(*bytes);
  if (!key) return Fail(Wrap(path, key.error()));
  Result<Signer> signer = MakeSigner(key->get());
  if (!signer) return Fail(Wrap(path, signer.error()));
  return signer;
}

}  // namespace tarnwick::keys
