#include "sftpd/internal/wire.h"

#include <algorithm>

namespace tarnwick::sftpd::wire {

std::byte* Buffer::Reserve(size_t n) {
  if (cap_ - end_ >= n) return buf_.get() + end_;
  const size_t used = end_ - begin_;
  if (cap_ - used >= n && begin_ >= used) {
    // Enough room once the consumed prefix is reclaimed, and the move is cheap compared with what
    // has been consumed since the last one.
    std::memmove(buf_.get(), buf_.get() + begin_, used);
  } else {
    const size_t cap = std::max({cap_ * 2, used + n, size_t{4096}});
    auto grown = std::make_unique_for_overwrite<std::byte[]>(cap);
    if (used > 0) std::memcpy(grown.get(), buf_.get() + begin_, used);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = used;
  return buf_.get() + end_;
}

void Buffer::ShrinkIfEmpty(size_t keep) {
  if (empty() && cap_ > keep) {
    buf_.reset();
    cap_ = 0;
    begin_ = end_ = 0;
  }
}

bool ReadAttrs(Reader& r, Attrs& out) {
  uint32_t flags = 0;
  if (!r.U32(flags)) return false;
  Attrs a;
  if (flags & kAttrSize) {
    uint64_t v = 0;
    if (!r.U64(v)) return false;
    a.size = v;
  }
  if (flags & kAttrUidGid) {
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (!r.U32(uid) || !r.U32(gid)) return false;
  }
  if (flags & kAttrPermissions) {
    uint32_t v = 0;
    if (!r.U32(v)) return false;
    a.permissions = v;
  }
  if (flags & kAttrTimes) {
    uint32_t at = 0;
    uint32_t mt = 0;
    if (!r.U32(at) || !r.U32(mt)) return false;
    a.atime = at;
    a.mtime = mt;
  }
  if (flags & kAttrExtended) {
    uint32_t count = 0;
    if (!r.U32(count) || count > kMaxExtendedAttrs) return false;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view type;
      std::string_view data;
      if (!r.String(type) || !r.String(data)) return false;
    }
  }
  out = a;
  return true;
}

Frame NextFrame(std::span<const std::byte> in, uint32_t& len) {
  if (in.size() < 4) return Frame::kNeedMore;
  const uint32_t n = Reader::Load32(in.data());
  // SECURITY: the length is checked before anything of the body is buffered, so a client cannot
  // make us hold more than one maximum-size packet per channel.
  if (n == 0 || n > kMaxPacket) return Frame::kInvalid;
  if (in.size() - 4 < n) return Frame::kNeedMore;
  len = n;
  return Frame::kComplete;
}

}  // namespace tarnwick::sftpd::wire
