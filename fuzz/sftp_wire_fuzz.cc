// The SFTP packet framing and the reader the request handlers decode with.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sftpd/internal/wire.h"

using namespace tarnwick::sftpd::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  while (!in.empty()) {
    uint32_t len = 0;
    if (NextFrame(in, len) != Frame::kComplete) break;
    if (len > in.size() - 4) __builtin_trap();  // a complete frame lies inside the input
    Reader r(in.subspan(4, len));
    in = in.subspan(4 + len);
    uint8_t type = 0;
    uint32_t id = 0;
    if (!r.U8(type) || !r.U32(id)) continue;
    // The field sequence is chosen by the type byte so that every reader call is reached.
    for (bool ok = true; ok;) {
      std::string_view s;
      std::span<const std::byte> b;
      uint64_t u64 = 0;
      Attrs attrs;
      switch (type++ % 5) {
        case 0: ok = r.String(s); break;
        case 1: ok = r.Name(s); break;
        case 2: ok = ReadAttrs(r, attrs); break;
        case 3: ok = r.U64(u64); break;
        default: ok = r.Bytes(b); break;
      }
    }
  }
  return 0;
}
