/*
 * Turns OpenSSL's per-thread error queue into one line of text or an Error, and reads and wipes
 * buffers. The queue is shared by all OpenSSL calls on a thread, so draining it also drops entries
 * that earlier calls left there.
 */
#include "base/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tarnwick {

std::string OpenSSLReason() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    // Later entries are popped but ignored: the loop must run until the queue is empty, not stop
    // at the first reason.
    if (!out.empty()) continue;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      out = buf;
    }
  }
  return out;
}

Error OpenSSLError(std::string_view what, ErrorKind kind) {
  const std::string reason = OpenSSLReason();
  std::string msg(what);
  msg += ": ";
  msg += reason.empty() ? "unknown error" : reason;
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

}  // namespace tarnwick
