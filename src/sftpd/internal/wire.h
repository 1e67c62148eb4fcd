// SFTP version 3 wire format: constants, a bounds-checked reader and an appending writer.
//
// A packet on the stream is a uint32 length (big-endian, not counting itself), a one-byte type and
// the type's fields. Integers are big-endian; a string is a uint32 length and that many bytes.
// See README.md beside this file for the requests we answer and the limits we apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::sftpd::wire {

// ---- Packet types ----
inline constexpr uint8_t kInit = 1;
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kOpen = 3;
inline constexpr uint8_t kClose = 4;
inline constexpr uint8_t kRead = 5;
inline constexpr uint8_t kWrite = 6;
inline constexpr uint8_t kLstat = 7;
inline constexpr uint8_t kFstat = 8;
inline constexpr uint8_t kSetstat = 9;
inline constexpr uint8_t kFsetstat = 10;
inline constexpr uint8_t kOpendir = 11;
inline constexpr uint8_t kReaddir = 12;
inline constexpr uint8_t kRemove = 13;
inline constexpr uint8_t kMkdir = 14;
inline constexpr uint8_t kRmdir = 15;
inline constexpr uint8_t kRealpath = 16;
inline constexpr uint8_t kStat = 17;
inline constexpr uint8_t kRename = 18;
inline constexpr uint8_t kReadlink = 19;
inline constexpr uint8_t kSymlink = 20;
inline constexpr uint8_t kStatus = 101;
inline constexpr uint8_t kHandle = 102;
inline constexpr uint8_t kData = 103;
inline constexpr uint8_t kName = 104;
inline constexpr uint8_t kAttrs = 105;
inline constexpr uint8_t kExtended = 200;
inline constexpr uint8_t kExtendedReply = 201;

// ---- Status codes ----
inline constexpr uint32_t kOK = 0;
inline constexpr uint32_t kEOF = 1;
inline constexpr uint32_t kNoSuchFile = 2;
inline constexpr uint32_t kPermissionDenied = 3;
inline constexpr uint32_t kFailure = 4;
inline constexpr uint32_t kBadMessage = 5;
inline constexpr uint32_t kOpUnsupported = 8;

// ---- Open flags (pflags) ----
inline constexpr uint32_t kFlagRead = 0x01;
inline constexpr uint32_t kFlagWrite = 0x02;
inline constexpr uint32_t kFlagAppend = 0x04;
inline constexpr uint32_t kFlagCreate = 0x08;
inline constexpr uint32_t kFlagTruncate = 0x10;
inline constexpr uint32_t kFlagExclusive = 0x20;

// ---- Attribute flags ----
inline constexpr uint32_t kAttrSize = 0x01;
inline constexpr uint32_t kAttrUidGid = 0x02;
inline constexpr uint32_t kAttrPermissions = 0x04;
inline constexpr uint32_t kAttrTimes = 0x08;
inline constexpr uint32_t kAttrExtended = 0x80000000u;

inline constexpr uint32_t kVersion3 = 3;

// ---- Limits ----
// The largest packet body (the length field's value) we buffer. OpenSSH clients never send more
// than 256 KiB; anything larger is refused before a byte of its body is stored.
inline constexpr uint32_t kMaxPacket = 256 * 1024;
// Reads are clamped to this, so a DATA reply (13 bytes of header) always fits in kMaxPacket. The
// same value is offered as the write length, leaving room for the WRITE request's header.
inline constexpr uint32_t kMaxData = kMaxPacket - 1024;
// Extended attribute pairs in one attribute block: nothing we serve uses them, so a handful is
// plenty and a huge count is a sign of garbage.
inline constexpr uint32_t kMaxExtendedAttrs = 64;

// Reads fields from a byte range. Every getter checks the remaining length first; on failure it
// returns false and leaves the position unchanged, so a caller may chain getters and test once.
// Strings are views into the underlying bytes: they live as long as those bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : p_(data.data()), end_(p_ + data.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool U8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = static_cast<uint8_t>(*p_++);
    return true;
  }
  bool U32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = Load32(p_);
    p_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = (static_cast<uint64_t>(Load32(p_)) << 32) | Load32(p_ + 4);
    p_ += 8;
    return true;
  }
  // A string of any bytes.
  bool Bytes(std::span<const std::byte>& v) {
    if (remaining() < 4) return false;
    const uint32_t n = Load32(p_);
    // Compared against what is left, so a huge length cannot overflow a pointer.
    if (n > remaining() - 4) return false;
    v = std::span<const std::byte>(p_ + 4, n);
    p_ += 4 + static_cast<size_t>(n);
    return true;
  }
  bool String(std::string_view& v) {
    std::span<const std::byte> b;
    if (!Bytes(b)) return false;
    v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  // A string that names something (a path, a user, an extension): an embedded NUL is refused,
  // because every layer below us would cut the name there and act on a different one. Such a
  // refusal is remembered (nul_name), so that the request can be answered rather than the
  // stream ended: the packet's length still frames it.
  bool Name(std::string_view& v) {
    const std::byte* const start = p_;
    std::string_view s;
    if (!String(s)) return false;
    if (s.find('\0') != std::string_view::npos) {
      p_ = start;
      nul_name_ = true;
      return false;
    }
    v = s;
    return true;
  }
  // A name was refused for an embedded NUL.
  bool nul_name() const { return nul_name_; }

  static uint32_t Load32(const std::byte* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  }

 private:
  const std::byte* p_;
  const std::byte* end_;
  bool nul_name_ = false;
};

// A growable byte buffer with a consumed prefix, so that a stream can be appended at the back and
// taken from the front without moving bytes on every step. Unlike std::string or std::vector, it
// does not zero what it grows into: a 255 KiB read reply is filled by the read itself.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const std::byte* data() const { return buf_.get() + begin_; }
  std::byte* data() { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::span<const std::byte> view() const { return {data(), size()}; }

  // Makes room for `n` more bytes at the back and returns where they go; Commit(k) then adds the
  // first k of them. Moves the content to the front or grows as needed.
  std::byte* Reserve(size_t n);
  void Commit(size_t n) { end_ += n; }
  // Drops `n` bytes from the front.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Drops bytes from the back, down to `n` in all.
  void Truncate(size_t n) { end_ = begin_ + n; }
  void Clear() { begin_ = end_ = 0; }
  // Frees the storage when it has grown beyond `keep` bytes and holds nothing.
  void ShrinkIfEmpty(size_t keep);

  void Append(const void* p, size_t n) {
    std::memcpy(Reserve(n), p, n);
    Commit(n);
  }

 private:
  std::unique_ptr<std::byte[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Appends packets to a Buffer. Begin starts a packet (its length is filled in by End).
class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out) {}

  void Begin(uint8_t type) {
    start_ = out_.size();
    U32(0);
    U8(type);
  }
  // Fills in the length of the packet started by Begin.
  void End() {
    const size_t len = out_.size() - start_ - 4;
    Store32(out_.data() + start_, static_cast<uint32_t>(len));
  }

  void U8(uint8_t v) { out_.Append(&v, 1); }
  void U32(uint32_t v) {
    std::byte b[4];
    Store32(b, v);
    out_.Append(b, 4);
  }
  void U64(uint64_t v) {
    std::byte b[8];
    Store32(b, static_cast<uint32_t>(v >> 32));
    Store32(b + 4, static_cast<uint32_t>(v));
    out_.Append(b, 8);
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.Append(s.data(), s.size());
  }

  Buffer& buffer() { return out_; }

  static void Store32(std::byte* p, uint32_t v) {
    p[0] = static_cast<std::byte>(v >> 24);
    p[1] = static_cast<std::byte>(v >> 16);
    p[2] = static_cast<std::byte>(v >> 8);
    p[3] = static_cast<std::byte>(v);
  }

 private:
  Buffer& out_;
  size_t start_ = 0;
};

// The attributes of a SETSTAT, OPEN or MKDIR request; a field is set when its flag was.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;
};

// Reads an attribute block. Owner and group are read and dropped; extended pairs are read (at most
// kMaxExtendedAttrs) and dropped. False on truncation or too many pairs.
bool ReadAttrs(Reader& r, Attrs& out);

// How the framing of the stream's next packet stands.
enum class Frame { kNeedMore, kComplete, kInvalid };
// Looks at the start of `in`: kComplete with the body's length in `len` (the packet spans 4 + len
// bytes), kNeedMore when it is cut short, kInvalid for a length of 0 or above kMaxPacket.
Frame NextFrame(std::span<const std::byte> in, uint32_t& len);

}  // namespace tarnwick::sftpd::wire
