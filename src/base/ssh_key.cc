/*
 * Parses one public key line into an AuthorizedKey and supplies the base64, wire form and
 * fingerprint code that this needs. ParseAuthorizedKey splits the line into words, decodes the
 * second from base64 and hands the bytes to CheckBlob, which walks them with WireReader and
 * returns the key's size. The type is thus checked twice, once as text and once inside the blob.
 * No state is shared; WireReader and NextWord return views into the caller's buffer, so that
 * buffer must outlive them, while the finished AuthorizedKey owns copies.
 */
#include "base/ssh_key.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <array>

#include "base/ossl.h"
#include "base/text.h"

namespace tarnwick {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRSA = "ssh-rsa";
constexpr size_t kEd25519KeySize = 32;
// No accepted key comes near this; an RSA key of kMaxRSABits takes about 2.8 KB of text.
constexpr size_t kMaxLineBytes = 16 * 1024;

// One ECDSA curve under its three names. A blob holds both type and name, and CheckBlob compares
// each of them; the openssl name is used only to build the key in ValidPoint.
struct Curve {
  std::string_view type;  // the SSH key type
  std::string_view name;  // the curve's SSH name
  std::string_view openssl;
  int bits;
};
constexpr std::array<Curve, 3> kCurves = {{
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 521},
}};

Error Bad(std::string message) { return Error(ErrorKind::kInvalidArgument, std::move(message)); }
Error BadData() { return Bad("the key data is not valid"); }

// The result points into the constant table, so it stays valid for the whole run; null means the
// type is not an ECDSA type we take.
const Curve* CurveOf(std::string_view type) {
  for (const Curve& c : kCurves) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

bool Accepted(std::string_view type) { return type == kEd25519 || type == kRSA || CurveOf(type); }

// A word that names an SSH key type we do not take (DSA, certificates, security keys, ...).
bool LooksLikeKeyType(std::string_view word) {
  // Accepted types match here too. ParseAuthorizedKey asks Accepted first, so this test only picks
  // the wording of a refusal.
  return word.starts_with("ssh-") || word.starts_with("ecdsa-") || word.starts_with("sk-") ||
         word.ends_with("@openssh.com");
}

bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

// The next word of `s` (separated by spaces or tabs), taken off its front.
std::string_view NextWord(std::string_view& s) {
  // Skips leading blanks, then takes bytes up to the next blank. From " a b" it returns "a" and
  // leaves " b". With only blanks left it returns an empty word and empties `s`, so callers can
  // ask again without a check.
  size_t i = 0;
  while (i < s.size() && IsBlankByte(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !IsBlankByte(s[j])) ++j;
  const std::string_view word = s.substr(i, j - i);
  s.remove_prefix(j);
  return word;
}

// The significant bits of an unsigned big-endian number.
int BitLength(std::string_view n) {
  // Leading zero bytes carry no bits. For 00 80 00 the count starts at index 1: one byte follows
  // it, giving 8, and 0x80 adds 8 more, so the result is 16.
  size_t i = 0;
  while (i < n.size() && n[i] == '\0') ++i;
  if (i == n.size()) return 0;
  int top = 0;
  for (unsigned v = static_cast<unsigned char>(n[i]); v != 0; v >>= 1) ++top;
  return static_cast<int>((n.size() - i - 1) * 8) + top;
}

// An mpint is in two's complement, so the top bit of its first byte is the sign. A positive number
// with that bit set is sent with a zero byte in front, which is why a 2048-bit modulus takes 257
// bytes.
bool Negative(std::string_view mpint) {
  return !mpint.empty() && (static_cast<unsigned char>(mpint[0]) & 0x80) != 0;
}

// Whether OpenSSL takes `point` as a public key on `curve` (it must lie on the curve).
bool ValidPoint(const Curve& curve, std::string_view point) {
  // The builder only refers to the name and the point until OSSL_PARAM_BLD_to_param copies them,
  // so both must stay alive up to that call.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.openssl.data(),
                                      curve.openssl.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    ClearOpenSSLErrors();
    return false;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The order matters: the null checks come first, so a failed allocation never reaches the calls
  // that use it. On failure `raw` stays null and the owner below has nothing to free.
  const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  EvpPkeyPtr key(raw);
  // A refused point is an expected outcome, reported by the caller in its own words, so its
  // entries must not stay in the thread's queue.
  ClearOpenSSLErrors();
  return ok && key != nullptr;
}

// Checks the blob of a key of the accepted `type` and returns its size in bits.
Result<int> CheckBlob(std::string_view type, std::string_view blob) {
  WireReader r(blob);
  std::string_view inner;
  // The blob repeats its type. Without this comparison a line could name one type and carry a key
  // of another.
  if (!r.String(inner) || inner != type) return Fail(BadData());
  if (type == kEd25519) {
    std::string_view pub;
    // The reader must be empty after the last field in each branch; otherwise extra bytes would
    // pass the check and end up in the stored Blob and its fingerprint.
    if (!r.String(pub) || pub.size() != kEd25519KeySize || !r.empty()) return Fail(BadData());
    return 256;
  }
  if (type == kRSA) {
    std::string_view e, n;
    // The wire order is exponent first, then modulus. An exponent below two bits is 0 or 1, and
    // raising to the power 1 leaves a number unchanged.
    if (!r.String(e) || !r.String(n) || !r.empty() || Negative(e) || Negative(n) ||
        BitLength(e) < 2 || BitLength(n) == 0) {
      return Fail(BadData());
    }
    const int bits = BitLength(n);
    if (bits < kMinRSABits) {
      return Fail(Bad(fmt::format("an RSA key of {} bits is too short; at least {} are needed",
                                  bits, kMinRSABits)));
    }
    if (bits > kMaxRSABits) {
      return Fail(Bad(fmt::format("an RSA key of {} bits is too long; at most {} are allowed", bits,
                                  kMaxRSABits)));
    }
    return bits;
  }
  const Curve* curve = CurveOf(type);
  std::string_view name, point;
  if (curve == nullptr || !r.String(name) || name != curve->name || !r.String(point) ||
      !r.empty() || !ValidPoint(*curve, point)) {
    return Fail(BadData());
  }
  return curve->bits;
}

}  // namespace

// ---- Encodings -------------------------------------------------------------------------------

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(data[i + 2])};
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t left = data.size() - i;
  if (left > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group so that the missing bits are
    // zero. "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (left == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  size_t symbols = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const size_t v = kBase64Alphabet.find(c);
    if (v == std::string_view::npos || padding > 0) return Fail(Bad("invalid base64 data"));
    // Old bits fall off the top of `acc`, which is harmless because only the lowest `bits` are
    // still pending. For "TQ==" the value after Q is 0x4D0; its upper eight bits give 0x4D and
    // four zero bits stay behind.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Whole groups of four, at most two of them padding, and no stray bits set.
  if (symbols % 4 != 0 || padding > 2 || (acc & ((1u << bits) - 1)) != 0) {
    Cleanse(out);
    return Fail(Bad("invalid base64 data"));
  }
  return out;
}

// Most significant byte first: 258 is written as 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length field has 32 bits, so the caller must keep `s` below 4 GiB.
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

bool WireReader::U32(uint32_t& v) {
  if (rest_.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
  v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  rest_.remove_prefix(4);
  return true;
}

bool WireReader::String(std::string_view& s) {
  const std::string_view saved = rest_;
  uint32_t n = 0;
  // U32 has already moved past the length, so `n` is compared with what follows it, and `saved` is
  // needed to undo that step when the string is cut short.
  if (!U32(n) || n > rest_.size()) {
    rest_ = saved;
    return false;
  }
  s = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

std::string FingerprintSHA256(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  // 32 digest bytes encode to 44 characters, the last one padding, so 43 remain after the loop.
  std::string text =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// ---- Public keys of accounts -----------------------------------------------------------------

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  if (rest.empty()) return Fail(Bad("must not be empty"));
  if (rest.size() > kMaxLineBytes) return Fail(BadData());
  // Tab is let through because NextWord splits on it. Bytes from 0x80 up pass too, so a comment
  // may hold UTF-8.
  for (const char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return Fail(Bad("must be a single line without control characters"));
    }
  }
  const std::string_view type = NextWord(rest);
  if (!Accepted(type)) {
    if (LooksLikeKeyType(type)) {
      return Fail(
          Bad(fmt::format("key type {} is not accepted; use Ed25519, ECDSA or RSA", Quote(type))));
    }
    // OpenSSH reads a first word that is no key type as options (from="...",command="...").
    std::string_view after = rest;
    const std::string_view next = NextWord(after);
    // Options need not contain '=': in "no-pty ssh-rsa AAAA" only the second word shows that the
    // first is an option.
    if (type.find('=') != std::string_view::npos || Accepted(next) || LooksLikeKeyType(next)) {
      return Fail(
          Bad("options in front of the key (such as from= or command=) are not supported; give the "
              "key alone"));
    }
    return Fail(Bad("not a public key line like \"ssh-ed25519 AAAA... comment\""));
  }
  const std::string_view data = NextWord(rest);
  auto blob = Base64Decode(data);
  if (!blob || data.empty()) return Fail(BadData());
  auto bits = CheckBlob(type, *blob);
  if (!bits) return Fail(bits.error());
  AuthorizedKey key;
  // `type` and the comment are views into `line`; copying them lets the key outlive it.
  key.Type = std::string(type);
  key.Blob = std::move(*blob);
  key.Comment = std::string(TrimSpace(rest));
  key.Bits = *bits;
  return key;
}

}  // namespace tarnwick
