// Private to the keys module and its tests: the self-signed pair, the private-file writer and
// the constructors of the public value types.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "keys/keys.h"

namespace tarnwick::keys {

// Mode of the certificate file: the certificate is public.
inline constexpr mode_t kCertMode = 0644;
// Mode of private key files and of the folders WritePrivate creates.
inline constexpr mode_t kPrivateMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

struct PemPair {
  std::string cert_pem;  // "-----BEGIN CERTIFICATE-----"
  std::string key_pem;   // "-----BEGIN PRIVATE KEY-----" (unencrypted PKCS #8); secret
  PemPair() = default;
  PemPair(const PemPair&) = default;
  PemPair(PemPair&&) = default;
  PemPair& operator=(const PemPair&) = default;
  PemPair& operator=(PemPair&&) = default;
  ~PemPair();  // overwrites key_pem
};

// A new ECDSA P-256 key and a self-signed certificate for it: random serial below 2^127,
// DNS names "localhost" and the host name (when there is one usable as a DNS name), common
// name the last DNS name, IP addresses 127.0.0.1 and ::1, valid from an hour ago for five
// calendar years, digital signature only, server authentication only, not a CA, ECDSA with
// SHA-256.
Result<PemPair> SelfSigned();

// Creates the parent folders that are missing (0700; existing ones are left alone) and
// replaces `path` with `bytes` in mode 0600. The replacement is atomic, so a failure or a
// crash leaves either the old content or the new one, never a torn key.
Error WritePrivate(const std::string& path, std::string_view bytes);

// The Signer of a private key; fails for key types SSH does not know.
Result<Signer> MakeSigner(EVP_PKEY* key);

// Parses a certificate chain and its private key and checks that they match. `cert_name` and
// `key_name` (file paths) put the parse failures in context.
Result<TLSCertificate> MakeTLSCertificate(std::string_view cert_pem, std::string_view key_pem,
                                          std::string_view cert_name, std::string_view key_name);

}  // namespace tarnwick::keys
