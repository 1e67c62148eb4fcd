#include <limits.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/ossl.h"
#include "keys/internal.h"

namespace tarnwick::keys {
namespace {

// Serial numbers are drawn below 2^127: 16 random bytes with the top bit cleared.
constexpr size_t kSerialBytes = 16;
constexpr time_t kBackdateSeconds = time_t{60} * 60;
constexpr int kValidYears = 5;

constexpr std::array<unsigned char, 4> kLoopbackV4 = {127, 0, 0, 1};
constexpr std::array<unsigned char, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};

using ExtendedKeyUsagePtr = OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;

Error Failed(std::string_view what) { return OpenSSLError(what, ErrorKind::kIO); }

// The host name, when the machine has one that can stand in a certificate as a DNS name
// (an IA5String: ASCII only). Empty otherwise.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  for (const char c : name) {
    if (c <= ' ' || c > '~') return {};
  }
  return name;
}

// `t` plus whole calendar years, in UTC (29 February rolls over to 1 March).
time_t AddYears(time_t t, int years) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  tm.tm_year += years;
  return ::timegm(&tm);
}

Error PushName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GeneralNamePtr name(GENERAL_NAME_new());
  if (name == nullptr) {
    ASN1_STRING_free(value);
    return Failed("building the certificate's names");
  }
  GENERAL_NAME_set0_value(name.get(), type, value);
  GENERAL_NAME* raw = name.release();
  if (sk_GENERAL_NAME_push(names, raw) == 0) {  // on success `names` owns it
    GENERAL_NAME_free(raw);
    return Failed("building the certificate's names");
  }
  return Error();
}

Error AddDNSName(GENERAL_NAMES* names, const std::string& dns) {
  Asn1Ia5StringPtr value(ASN1_IA5STRING_new());
  if (value == nullptr ||
      ASN1_STRING_set(value.get(), dns.data(), static_cast<int>(dns.size())) != 1) {
    return Failed("building the certificate's names");
  }
  return PushName(names, GEN_DNS, value.release());
}

template <size_t N>
Error AddIPAddress(GENERAL_NAMES* names, const std::array<unsigned char, N>& ip) {
  Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (value == nullptr || ASN1_OCTET_STRING_set(value.get(), ip.data(), static_cast<int>(N)) != 1) {
    return Failed("building the certificate's names");
  }
  return PushName(names, GEN_IPADD, value.release());
}

Error SetSerial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (Error e = RandomBytes(bytes, sizeof bytes)) return e;
  bytes[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  Asn1IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (serial == nullptr || X509_set_serialNumber(cert, serial.get()) != 1) {
    return Failed("setting the serial number");
  }
  return Error();
}

Error AddExtensions(X509* cert, const std::vector<std::string>& dns_names) {
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (constraints == nullptr) return Failed("building basic constraints");
  constraints->ca = 0;
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) !=
      1) {
    return Failed("adding basic constraints");
  }

  Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (usage == nullptr || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return Failed("adding key usage");
  }

  ExtendedKeyUsagePtr extended(sk_ASN1_OBJECT_new_null());
  if (extended == nullptr ||
      sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
      X509_add1_ext_i2d(cert, NID_ext_key_usage, extended.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Failed("adding extended key usage");
  }

  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (names == nullptr) return Failed("building the certificate's names");
  for (const std::string& dns : dns_names) {
    if (Error e = AddDNSName(names.get(), dns)) return e;
  }
  if (Error e = AddIPAddress(names.get(), kLoopbackV4)) return e;
  if (Error e = AddIPAddress(names.get(), kLoopbackV6)) return e;
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Failed("adding subject alternative names");
  }
  return Error();
}

}  // namespace

PemPair::~PemPair() { Cleanse(key_pem); }

Result<PemPair> SelfSigned() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key == nullptr) return Fail(Failed("generating an ECDSA P-256 key"));

  std::vector<std::string> dns_names = {"localhost"};
  if (std::string host = HostName(); !host.empty()) dns_names.push_back(std::move(host));
  const std::string& common_name = dns_names.back();

  X509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(Failed("building the certificate"));
  }
  if (Error e = SetSerial(cert.get())) return Fail(e);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return Fail(Failed("setting the subject"));
  }

  const time_t now = ::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, kValidYears)) == nullptr) {
    return Fail(Failed("setting the validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail(Failed("setting the public key"));
  if (Error e = AddExtensions(cert.get(), dns_names)) return Fail(e);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(Failed("signing the certificate"));
  }

  PemPair pair;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (cert_bio == nullptr || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Fail(Failed("encoding the certificate"));
  }
  pair.cert_pem = BioText(cert_bio.get());
  // PEM_write_bio_PrivateKey writes unencrypted PKCS #8 ("PRIVATE KEY"); the secure-memory BIO
  // clears its buffer when freed.
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (key_bio == nullptr || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) != 1) {
    return Fail(Failed("encoding the private key"));
  }
  pair.key_pem = BioText(key_bio.get());
  return pair;
}

}  // namespace tarnwick::keys
