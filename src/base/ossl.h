// Owners for OpenSSL objects and the translation of OpenSSL's error queue into our Error, for
// every module that calls OpenSSL (keys, the FTP engine's TLS).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// Frees an OpenSSL object with its own free function.
template <auto FreeFn>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

template <class T, auto FreeFn>
using OsslPtr = std::unique_ptr<T, OsslFree<FreeFn>>;

// Memory OpenSSL hands out for the caller to free (PEM block names, headers, data).
inline void FreeOpenSSLMemory(void* p) { OPENSSL_free(p); }

using BioPtr = OsslPtr<BIO, BIO_free_all>;
using BnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using Asn1IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1BitStringPtr = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1OctetStringPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1Ia5StringPtr = OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using BasicConstraintsPtr = OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using GeneralNamePtr = OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

// The reason of the oldest queued OpenSSL error ("wrong version number"), empty when none is
// queued. Empties the thread's error queue.
std::string OpenSSLReason();

// "<what>: <reason of the oldest queued OpenSSL error>" (or "unknown error"), of `kind` (the
// default suits data that OpenSSL refused to parse). Empties the
// thread's error queue either way: a leftover entry would be misread by the next SSL_get_error
// of a TLS connection served on this thread.
Error OpenSSLError(std::string_view what, ErrorKind kind = ErrorKind::kInvalidArgument);

// Discards the thread's queued OpenSSL errors after a failure that was expected and handled
// (the end of a PEM stream, a mismatch we report in our own words).
void ClearOpenSSLErrors();

// Removes, when it goes out of scope, every OpenSSL error queued since it was made: OpenSSL
// leaves entries behind even on some successful paths (decoders that tried other formats).
class ErrorQueueMark {
 public:
  ErrorQueueMark();
  ~ErrorQueueMark();
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// The bytes written to a memory BIO.
std::string BioText(BIO* bio);

// Overwrites a string holding secret material before it is released.
void Cleanse(std::string& s);

}  // namespace tarnwick
