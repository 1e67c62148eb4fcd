#include "keys/encoding.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"

namespace tarnwick::keys {
namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};
// OpenSSH wraps the armoured body at 70 characters.
constexpr size_t kOpenSSHLineWidth = 70;
// The cipher "none" pads the private section to its block size of 8.
constexpr size_t kOpenSSHBlockSize = 8;

constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::string_view kRSAType = "ssh-rsa";
constexpr std::string_view kECDSAPrefix = "ecdsa-sha2-";
constexpr size_t kEd25519KeySize = 32;

// The curves SSH names, with OpenSSL's names for them.
struct Curve {
  std::string_view ssh;
  std::string_view openssl;
};
constexpr std::array<Curve, 3> kCurves = {{
    {"nistp256", "prime256v1"},
    {"nistp384", "secp384r1"},
    {"nistp521", "secp521r1"},
}};

Error Bad(std::string message) { return Error(ErrorKind::kInvalidArgument, std::move(message)); }

Error Truncated() { return Bad("truncated key data"); }

// ---- SSH wire encoding (RFC 4251 section 5) ----

// A non-negative number as an SSH mpint: big-endian, no needless leading zero bytes, one zero
// byte in front when the top bit would otherwise read as a sign.
Error PutMpint(std::string& out, const BIGNUM* bn) {
  if (BN_is_negative(bn)) return Bad("negative number in key");
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0)
    bytes.insert(0, 1, '\0');
  PutString(out, bytes);
  Cleanse(bytes);
  return Error();
}

// A non-negative mpint as a BIGNUM (null on failure; `error` says why).
BnPtr ReadMpint(WireReader& r, Error& error) {
  std::string_view s;
  if (!r.String(s)) {
    error = Truncated();
    return nullptr;
  }
  if (!s.empty() && (static_cast<unsigned char>(s[0]) & 0x80) != 0) {
    error = Bad("negative number in key");
    return nullptr;
  }
  BnPtr bn(BN_secure_new());
  if (bn == nullptr || BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()),
                                 static_cast<int>(s.size()), bn.get()) == nullptr) {
    error = OpenSSLError("reading a number", ErrorKind::kIO);
    return nullptr;
  }
  return bn;
}

const Curve* CurveBySSHName(std::string_view name) {
  for (const Curve& c : kCurves) {
    if (c.ssh == name) return &c;
  }
  return nullptr;
}

const Curve* CurveByOpenSSLName(std::string_view name) {
  for (const Curve& c : kCurves) {
    if (c.openssl == name) return &c;
  }
  return nullptr;
}

// ---- Building OpenSSL keys from the OpenSSH private fields ----

Result<EvpPkeyPtr> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(OpenSSLError(fmt::format("invalid {} key", type)));
  }
  EvpPkeyPtr key(raw);
  // SECURITY: the public half is taken from the file as it stands; make sure the private half
  // really belongs to it, or clients would pin a key the server cannot sign with.
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return Fail(OpenSSLError(fmt::format("invalid {} key", type)));
  }
  return key;
}

Result<EvpPkeyPtr> ReadEd25519(WireReader& r) {
  std::string_view pub, priv;
  if (!r.String(pub) || !r.String(priv)) return Fail(Truncated());
  // The private field is the 32-byte seed followed by the public key again.
  if (pub.size() != kEd25519KeySize || priv.size() != 2 * kEd25519KeySize ||
      priv.substr(kEd25519KeySize) != pub) {
    return Fail(Bad("invalid Ed25519 key"));
  }
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(priv.data()),
                                              kEd25519KeySize));
  if (key == nullptr) return Fail(OpenSSLError("invalid Ed25519 key"));
  return key;
}

Result<EvpPkeyPtr> ReadECDSA(WireReader& r, std::string_view type) {
  std::string_view curve_name, point;
  if (!r.String(curve_name) || !r.String(point)) return Fail(Truncated());
  const Curve* curve = CurveBySSHName(curve_name);
  if (curve == nullptr || type.substr(kECDSAPrefix.size()) != curve_name) {
    return Fail(
        Bad(fmt::format("curve {} does not match key type {}", Quote(curve_name), Quote(type))));
  }
  Error error;
  BnPtr d = ReadMpint(r, error);
  if (d == nullptr) return Fail(error);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->openssl.data(),
                                      curve->openssl.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return Fail(OpenSSLError("building an ECDSA key", ErrorKind::kIO));
  }
  return FromParams("EC", bld.get());
}

Result<EvpPkeyPtr> ReadRSA(WireReader& r) {
  Error error;
  BnPtr n = ReadMpint(r, error);
  BnPtr e = n ? ReadMpint(r, error) : nullptr;
  BnPtr d = e ? ReadMpint(r, error) : nullptr;
  BnPtr iqmp = d ? ReadMpint(r, error) : nullptr;
  BnPtr p = iqmp ? ReadMpint(r, error) : nullptr;
  BnPtr q = p ? ReadMpint(r, error) : nullptr;
  if (q == nullptr) return Fail(error);
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) return Fail(Bad("invalid RSA key"));
  // OpenSSH leaves out the CRT exponents; OpenSSL wants them.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr p1(BN_secure_new()), q1(BN_secure_new()), dmp1(BN_secure_new()), dmq1(BN_secure_new());
  if (ctx == nullptr || p1 == nullptr || q1 == nullptr || dmp1 == nullptr || dmq1 == nullptr ||
      BN_sub(p1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
      BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) != 1) {
    return Fail(OpenSSLError("invalid RSA key"));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1) {
    return Fail(OpenSSLError("building an RSA key", ErrorKind::kIO));
  }
  return FromParams("RSA", bld.get());
}

// The decoded "openssh-key-v1" structure (see encoding.h).
Result<EvpPkeyPtr> ParseOpenSSHBlob(std::string_view blob) {
  if (!blob.starts_with(kOpenSSHMagic)) return Fail(Bad("not an OpenSSH private key"));
  WireReader r(blob.substr(kOpenSSHMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_blob, private_section;
  uint32_t count = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdf_options) || !r.U32(count)) {
    return Fail(Truncated());
  }
  if (cipher != "none" || kdf != "none" || !kdf_options.empty()) {
    return Fail(Bad("the key is encrypted; only unencrypted keys are supported"));
  }
  if (count != 1) {
    return Fail(Bad(fmt::format("the file holds {} keys; exactly one is supported", count)));
  }
  if (!r.String(public_blob) || !r.String(private_section)) return Fail(Truncated());
  if (!r.empty()) return Fail(Bad("data after the private key section"));
  if (private_section.size() % kOpenSSHBlockSize != 0) {
    return Fail(Bad("private key section is not a multiple of 8 bytes"));
  }

  WireReader p(private_section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!p.U32(check1) || !p.U32(check2) || !p.String(type)) return Fail(Truncated());
  // Unequal checks are what a wrong passphrase produces, or damage.
  if (check1 != check2) return Fail(Bad("check numbers differ"));

  Result<EvpPkeyPtr> key;
  if (type == kEd25519Type) {
    key = ReadEd25519(p);
  } else if (type == kRSAType) {
    key = ReadRSA(p);
  } else if (type.starts_with(kECDSAPrefix)) {
    key = ReadECDSA(p, type);
  } else {
    return Fail(Bad(fmt::format("unsupported key type {}", Quote(type))));
  }
  if (!key) return Fail(key.error());

  std::string_view comment;
  if (!p.String(comment)) return Fail(Truncated());
  const std::string_view padding = p.rest();
  for (size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != static_cast<unsigned char>(i + 1)) {
      return Fail(Bad("invalid padding"));
    }
  }

  Result<SSHPublicKey> derived = PublicKeyOf(key->get());
  if (!derived) return Fail(derived.error());
  if (derived->type != type || derived->blob != public_blob) {
    return Fail(Bad("the public key does not match the private key"));
  }
  return key;
}

Result<EvpPkeyPtr> ParseOpenSSH(std::string_view text) {
  const size_t begin = text.find(kOpenSSHBegin);
  const size_t body = begin + kOpenSSHBegin.size();
  const size_t end = text.find(kOpenSSHEnd, body);
  if (end == std::string_view::npos) {
    return Fail(Bad(fmt::format("missing {}", Quote(kOpenSSHEnd))));
  }
  Result<std::string> blob = Base64Decode(text.substr(body, end - body));
  if (!blob) return Fail(blob.error());
  Result<EvpPkeyPtr> key = ParseOpenSSHBlob(*blob);
  Cleanse(*blob);
  return key;
}

// OpenSSL asks for a passphrase when a key is encrypted; refusing keeps it from prompting on
// the terminal and makes the read fail.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<SSHPublicKey> PublicKeyOf(EVP_PKEY* key) {
  SSHPublicKey pub;
  if (EVP_PKEY_is_a(key, "ED25519")) {
    unsigned char raw[kEd25519KeySize];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
      return Fail(OpenSSLError("reading the Ed25519 public key"));
    }
    pub.type = kEd25519Type;
    PutString(pub.blob, pub.type);
    PutString(pub.blob, std::string_view(reinterpret_cast<const char*>(raw), len));
    return pub;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1) {
      return Fail(OpenSSLError("reading the ECDSA curve"));
    }
    const Curve* curve = CurveByOpenSSLName(group);
    if (curve == nullptr) return Fail(Bad(fmt::format("unsupported ECDSA curve {}", Quote(group))));
    // SSH carries the point uncompressed.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
      return Fail(OpenSSLError("reading the ECDSA public key"));
    }
    unsigned char point[1 + 2 * 66];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) !=
            1 ||
        len == 0 || point[0] != 0x04) {
      return Fail(OpenSSLError("reading the ECDSA public key"));
    }
    pub.type = std::string(kECDSAPrefix) + std::string(curve->ssh);
    PutString(pub.blob, pub.type);
    PutString(pub.blob, curve->ssh);
    PutString(pub.blob, std::string_view(reinterpret_cast<const char*>(point), len));
    return pub;
  }
  if (EVP_PKEY_is_a(key, "RSA")) {
    BIGNUM* n_raw = nullptr;
    BIGNUM* e_raw = nullptr;
    const int got_n = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
    const int got_e = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
    BnPtr n(n_raw), e(e_raw);
    if (got_n != 1 || got_e != 1) return Fail(OpenSSLError("reading the RSA public key"));
    pub.type = kRSAType;
    PutString(pub.blob, pub.type);
    if (Error err = PutMpint(pub.blob, e.get())) return Fail(err);
    if (Error err = PutMpint(pub.blob, n.get())) return Fail(err);
    return pub;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return Fail(Bad(fmt::format("unsupported key type {}", Quote(name != nullptr ? name : "?"))));
}

Result<std::string> EncodeOpenSSHPrivateKey(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "ED25519")) {
    return Fail(Bad("only Ed25519 keys are written in the OpenSSH format"));
  }
  unsigned char seed[kEd25519KeySize];
  unsigned char pub[kEd25519KeySize];
  size_t seed_len = sizeof seed;
  size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(key, seed, &seed_len) != 1 || seed_len != sizeof seed ||
      EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 || pub_len != sizeof pub) {
    OPENSSL_cleanse(seed, sizeof seed);
    return Fail(OpenSSLError("reading the Ed25519 key"));
  }
  const std::string_view pub_view(reinterpret_cast<const char*>(pub), sizeof pub);

  std::string public_blob;
  PutString(public_blob, kEd25519Type);
  PutString(public_blob, pub_view);

  uint32_t check = 0;
  if (Error e = RandomBytes(&check, sizeof check)) {
    OPENSSL_cleanse(seed, sizeof seed);
    return Fail(e);
  }
  std::string secret(reinterpret_cast<const char*>(seed), sizeof seed);
  OPENSSL_cleanse(seed, sizeof seed);
  secret.append(pub_view);

  std::string private_section;
  PutU32(private_section, check);
  PutU32(private_section, check);
  PutString(private_section, kEd25519Type);
  PutString(private_section, pub_view);
  PutString(private_section, secret);
  PutString(private_section, "");  // comment
  for (unsigned char pad = 1; private_section.size() % kOpenSSHBlockSize != 0; ++pad) {
    private_section.push_back(static_cast<char>(pad));
  }
  Cleanse(secret);

  std::string blob(kOpenSSHMagic);
  PutString(blob, "none");  // cipher
  PutString(blob, "none");  // key derivation
  PutString(blob, "");      // its options
  PutU32(blob, 1);          // number of keys
  PutString(blob, public_blob);
  PutString(blob, private_section);
  Cleanse(private_section);

  std::string body = Base64Encode(blob);
  Cleanse(blob);
  std::string text(kOpenSSHBegin);
  text += '\n';
  for (size_t i = 0; i < body.size(); i += kOpenSSHLineWidth) {
    text.append(body, i, kOpenSSHLineWidth);
    text += '\n';
  }
  Cleanse(body);
  text += kOpenSSHEnd;
  text += '\n';
  return text;
}

Result<EvpPkeyPtr> ParsePemPrivateKey(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) {
    return Fail(Bad("the key is encrypted; only unencrypted keys are supported"));
  }
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) {
    return Fail(Bad("no private key found"));
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return Fail(OpenSSLError("reading the key", ErrorKind::kIO));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (key == nullptr) return Fail(OpenSSLError("invalid private key"));
  return key;
}

Result<EvpPkeyPtr> ParsePrivateKey(std::string_view text) {
  if (text.size() > kMaxKeyFileSize) return Fail(Bad("key data is too large"));
  if (text.find(kOpenSSHBegin) != std::string_view::npos) return ParseOpenSSH(text);
  return ParsePemPrivateKey(text);
}

}  // namespace tarnwick::keys
