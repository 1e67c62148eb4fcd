#include <fmt/format.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/ossl.h"
#include "keys/encoding.h"
#include "keys/internal.h"
#include "keys/keys.h"

namespace tarnwick::keys {

struct TLSCertificate::State {
  std::vector<X509Ptr> chain;  // leaf first; never empty
  EvpPkeyPtr key;
};

X509* TLSCertificate::Leaf() const { return state_->chain.front().get(); }

EVP_PKEY* TLSCertificate::PrivateKey() const { return state_->key.get(); }

std::vector<X509*> TLSCertificate::Intermediates() const {
  std::vector<X509*> out;
  for (size_t i = 1; i < state_->chain.size(); ++i) out.push_back(state_->chain[i].get());
  return out;
}

std::string TLSCertificate::ChainPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return {};
  for (const X509Ptr& cert : state_->chain) {
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      ClearOpenSSLErrors();
      return {};
    }
  }
  return BioText(bio.get());
}

std::string TLSCertificate::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(Leaf(), EVP_sha256(), digest, &len) != 1) {
    ClearOpenSSLErrors();
    return {};
  }
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Error TLSCertificate::Use(SSL_CTX* ctx) const {
  const ErrorQueueMark mark;
  if (SSL_CTX_use_certificate(ctx, Leaf()) != 1) return OpenSSLError("using the certificate");
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return OpenSSLError("using the certificate chain");
  for (X509* cert : Intermediates()) {
    if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) return OpenSSLError("using the certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx, PrivateKey()) != 1) return OpenSSLError("using the private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return OpenSSLError("using the private key");
  return Error();
}

namespace {

// Every "CERTIFICATE" block of `pem`, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> ReadCertificates(std::string_view pem, std::string_view name) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return Fail(OpenSSLError("reading certificates", ErrorKind::kIO));
  std::vector<X509Ptr> chain;
  for (;;) {
    char* type_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &type_raw, &header_raw, &data_raw, &len) != 1) break;
    const OsslPtr<char, FreeOpenSSLMemory> type(type_raw);
    const OsslPtr<char, FreeOpenSSLMemory> header(header_raw);
    const OsslPtr<unsigned char, FreeOpenSSLMemory> data(data_raw);
    if (std::strcmp(type.get(), PEM_STRING_X509) != 0) continue;
    const unsigned char* p = data.get();
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (cert == nullptr || p != data.get() + len) {
      return Fail(OpenSSLError(std::string(name) + ": invalid certificate"));
    }
    chain.push_back(std::move(cert));
  }
  // The loop ends on "no start line" at the end of the text; that is not a failure.
  ClearOpenSSLErrors();
  if (chain.empty()) {
    return Fail(Error(ErrorKind::kInvalidArgument, std::string(name) + ": no certificate found"));
  }
  return chain;
}

Result<TLSCertificate> LoadPair(const std::string& cert_path, const std::string& key_path) {
  Result<std::string> cert_pem = ReadFile(cert_path, kMaxKeyFileSize);
  if (!cert_pem) return Fail(cert_pem.error());
  Result<std::string> key_pem = ReadFile(key_path, kMaxKeyFileSize);
  if (!key_pem) return Fail(key_pem.error());
  Result<TLSCertificate> pair = MakeTLSCertificate(*cert_pem, *key_pem, cert_path, key_path);
  Cleanse(*key_pem);
  return pair;
}

}  // namespace

Result<TLSCertificate> MakeTLSCertificate(std::string_view cert_pem, std::string_view key_pem,
                                          std::string_view cert_name, std::string_view key_name) {
  Result<std::vector<X509Ptr>> chain = ReadCertificates(cert_pem, cert_name);
  if (!chain) return Fail(chain.error());
  Result<EvpPkeyPtr> key = ParsePemPrivateKey(key_pem);
  if (!key) return Fail(Wrap(key_name, key.error()));
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ClearOpenSSLErrors();
    return Fail(
        Error(ErrorKind::kInvalidArgument,
              fmt::format("private key {} does not match certificate {}", key_name, cert_name)));
  }
  auto state = std::make_shared<TLSCertificate::State>();
  state->chain = std::move(*chain);
  state->key = std::move(*key);
  return TLSCertificate(std::move(state));
}

Result<TLSCertificate> Certificate(const std::string& data_dir, const std::string& cert_file,
                                   const std::string& key_file) {
  const ErrorQueueMark mark;
  if (!cert_file.empty()) return LoadPair(cert_file, key_file);

  const std::string cert_path = JoinPath(data_dir, std::string(kCertFileName));
  const std::string key_path = JoinPath(data_dir, std::string(kKeyFileName));
  Result<TLSCertificate> loaded = LoadPair(cert_path, key_path);
  // Only a missing file starts a new pair: anything else may be a pair clients have pinned.
  if (loaded || loaded.error().sys_errno() != ENOENT) return loaded;

  Result<PemPair> pair = SelfSigned();
  if (!pair) return Fail(Wrap("creating self-signed certificate", pair.error()));
  // Key first: a certificate on disk without its key would be useless.
  if (Error e = WritePrivate(key_path, pair->key_pem)) return Fail(e);
  if (Error e = WriteFileAtomic(cert_path, pair->cert_pem, kCertMode)) return Fail(e);
  return MakeTLSCertificate(pair->cert_pem, pair->key_pem, cert_path, key_path);
}

}  // namespace tarnwick::keys
