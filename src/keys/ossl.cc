#include "keys/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tarnwick::keys {

Error OpenSSLError(std::string_view what, ErrorKind kind) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string msg(what);
  msg += ": ";
  if (reason != nullptr) {
    msg += reason;
  } else if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += buf;
  } else {
    msg += "unknown error";
  }
  ERR_clear_error();
  return Error(kind, std::move(msg));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

ErrorQueueMark::ErrorQueueMark() { ERR_set_mark(); }

ErrorQueueMark::~ErrorQueueMark() { ERR_pop_to_mark(); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace tarnwick::keys
