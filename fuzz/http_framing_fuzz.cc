// The network host's request framing: bytes as a connection delivers them, split into pieces of
// a size the input chooses, request after request as long as each ends well. Whatever arrives,
// the framer keeps a bounded amount, never takes more than it was given, and never hands on a
// body larger than its cap or shorter than the length it declared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/framing.h"

using tarnwick::admin::RequestFramer;
using State = RequestFramer::State;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const size_t cap = 1 + static_cast<size_t>(data[1]) * 16;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string pending;
  size_t at = 0;
  while (true) {
    RequestFramer framer(cap);
    while (true) {
      const size_t used = framer.Feed(pending);
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      if (framer.state() != State::kHead && framer.state() != State::kBody) break;
      if (pending.size() > RequestFramer::kHeadLimit + 64 + 1) __builtin_trap();
      if (at == wire.size()) {
        framer.End();
        break;
      }
      const size_t n = std::min(piece, wire.size() - at);
      pending.append(wire.substr(at, n));
      at += n;
    }
    if (framer.state() == State::kRefused) {
      const int s = framer.RefusalStatus();
      if ((s != 400 && s != 431 && s != 501) || framer.RefusalReason().empty()) __builtin_trap();
      return 0;
    }
    const std::string body = framer.TakeBody();
    if (body.size() > cap) __builtin_trap();
    if (framer.BodyTooLarge()) {
      if (framer.KeepAlive()) __builtin_trap();  // the rest of that body is never framed
      return 0;
    }
    if (auto len = framer.ContentLength(); len && *len != body.size()) __builtin_trap();
    if (framer.Method().empty()) __builtin_trap();
    if (pending.empty() && at == wire.size()) return 0;
  }
}
