// Private to the keys module and its tests: key encodings, SSH's and PEM's.
//
// The OpenSSH private-key format ("openssh-key-v1", PROTOCOL.key of OpenSSH), unencrypted:
//
//   "-----BEGIN OPENSSH PRIVATE KEY-----", base64 lines of 70 characters, "-----END …-----"
//   byte[15] "openssh-key-v1\0"
//   string   cipher name "none"
//   string   KDF name "none"
//   string   KDF options ""
//   uint32   number of keys: 1
//   string   public key blob
//   string   private section, a multiple of 8 bytes long:
//              uint32 check, uint32 the same check (random)
//              string key type, then the type's private fields
//              string comment
//              bytes  1, 2, 3, … up to the multiple of 8
//
// Private fields: "ssh-ed25519" string public (32), string seed || public (64);
// "ecdsa-sha2-nistpN" string curve "nistpN", string point Q, mpint d;
// "ssh-rsa" mpint n, e, d, iqmp, p, q.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ossl.h"
#include "base/ssh_key.h"

namespace tarnwick::keys {

// Upper bound of a private key file we read: real ones are a few kilobytes.
inline constexpr size_t kMaxKeyFileSize = 1u << 20;

// The SSH public key of a private key: its type name and wire-form blob.
struct SSHPublicKey {
  std::string type;
  std::string blob;
};
Result<SSHPublicKey> PublicKeyOf(EVP_PKEY* key);

// `key` (Ed25519 only) in the OpenSSH private-key format with an empty comment.
Result<std::string> EncodeOpenSSHPrivateKey(EVP_PKEY* key);

// Reads one unencrypted private key: the OpenSSH format (Ed25519, ECDSA, RSA) or PEM that
// OpenSSL reads (PKCS #8, PKCS #1, SEC 1). The messages are short reasons without the path.
Result<EvpPkeyPtr> ParsePrivateKey(std::string_view text);

// Reads the first unencrypted PEM private key (PKCS #8, PKCS #1, SEC 1) of `text`, skipping
// other PEM blocks.
Result<EvpPkeyPtr> ParsePemPrivateKey(std::string_view text);

}  // namespace tarnwick::keys
