// SSH public keys as people handle them: the wire form (RFC 4251 section 5) and the base64 that
// carries it in text, the "SHA256:" fingerprint OpenSSH shows, and one line of OpenSSH's
// authorized_keys form ("ssh-ed25519 AAAA... comment"), which is how an account lists the keys
// that may sign in to it.
//
// Thread safety: plain functions and values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// ---- Encodings -------------------------------------------------------------------------------

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Standard base64; white space between characters is skipped, anything else malformed fails
// ("invalid base64 data").
Result<std::string> Base64Decode(std::string_view text);

// SSH wire form: a big-endian uint32, and a string (its length as uint32, then its bytes).
void PutU32(std::string& out, uint32_t v);
void PutString(std::string& out, std::string_view s);

// A bounds-checked reader over SSH wire data; a getter that fails returns false and leaves the
// position unchanged.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  bool U32(uint32_t& v);
  bool String(std::string_view& s);

  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// "SHA256:" and the unpadded base64 of SHA-256(blob), as `ssh-keygen -l` prints it.
std::string FingerprintSHA256(std::string_view blob);

// ---- Public keys of accounts -----------------------------------------------------------------

// The most bits an RSA key may have; OpenSSH's own limit.
inline constexpr int kMaxRSABits = 16384;
// The fewest: shorter RSA keys are within reach of a well-funded attacker.
inline constexpr int kMinRSABits = 2048;

// One accepted public key.
struct AuthorizedKey {
  // "ssh-ed25519", "ecdsa-sha2-nistp256" (384, 521) or "ssh-rsa".
  std::string Type;
  // The key in SSH wire form, as a client presents it.
  std::string Blob;
  // What follows the key on its line, white space trimmed; may be empty.
  std::string Comment;
  // 256 for Ed25519, the curve's size for ECDSA, the modulus's for RSA.
  int Bits = 0;

  std::string Fingerprint() const { return FingerprintSHA256(Blob); }
};

// Reads one line "type base64 [comment]" (surrounding white space is ignored). Accepted types:
// Ed25519, ECDSA on P-256, P-384 and P-521, RSA of kMinRSABits to kMaxRSABits. The failures, each
// a short reason for the administrator (ErrorKind::kInvalidArgument):
//   "must not be empty"
//   "must be a single line without control characters"
//   "options in front of the key (such as from= or command=) are not supported; give the key alone"
//   `key type %q is not accepted; use Ed25519, ECDSA or RSA`
//   `not a public key line like "ssh-ed25519 AAAA... comment"`
//   "the key data is not valid" (bad base64, a blob that does not parse or is not of the type
//                                named, a point that is not on the curve)
//   "an RSA key of %d bits is too short; at least 2048 are needed"
//   "an RSA key of %d bits is too long; at most 16384 are allowed"
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

}  // namespace tarnwick
