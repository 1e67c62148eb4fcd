// Helpers shared by the SFTP server tests: a scratch folder, an SFTP packet builder and a reply
// parser for driving the engine from memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sftpd/internal/wire.h"
#include "support/host_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::sftpd::testing {

using testutil::LogCapture;

using testutil::HostExists;
using testutil::ReadHostFile;
using testutil::TempDir;
using testutil::WriteHostFile;

// Lowers the soft limit on open descriptors for the scope, to provoke running out of them.
class ScopedFileLimit {
 public:
  // The hard limit is copied over unchanged from saved_, so the destructor may raise the soft
  // limit again without extra privilege. A `soft` above the hard limit makes setrlimit fail, and
  // ok() then returns false with the old limit still in force.
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lim = saved_;
    lim.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  // Filled before anything is changed, as the destructor writes it back even when lowering the
  // limit failed.
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Waits (bounded) until `done` holds; false when it never did.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, for a condition that came true during the final sleep. With
  // a zero limit this is the only call of `done`.
  return done();
}

// ---- SFTP packets ----

// Builds one packet: type, then fields; Bytes() gives the framed packet.
class Packet {
 public:
  explicit Packet(uint8_t type) { body_.push_back(static_cast<char>(type)); }
  Packet& U8(uint8_t v) {
    body_.push_back(static_cast<char>(v));
    return *this;
  }
  Packet& U32(uint32_t v) {
    // Most significant byte first, as SFTP wants: 3 becomes 00 00 00 03.
    for (int s = 24; s >= 0; s -= 8) body_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Packet& U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    return U32(static_cast<uint32_t>(v));
  }
  Packet& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    body_.append(s);
    return *this;
  }
  // Adds the bytes with no length in front, unlike Str(), so a test can append fields it encoded
  // itself or a deliberately broken tail.
  Packet& Raw(std::string_view s) {
    body_.append(s);
    return *this;
  }
  // Attributes with no fields.
  Packet& NoAttrs() { return U32(0); }

  const std::string& body() const { return body_; }
  // The length in front counts the type byte and the fields but not its own four bytes. Init() has
  // a body of 1 + 4 = 5 bytes, so its frame starts with 00 00 00 05 and is 9 bytes long. The body
  // is left as it was, so this can be called again.
  std::string Bytes() const {
    std::string out;
    const auto n = static_cast<uint32_t>(body_.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    return out + body_;
  }

 private:
  std::string body_;
};

// The version number stands where other requests carry their id, so this packet has none.
inline Packet Init() { return Packet(wire::kInit).U32(3); }

// One parsed reply.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  // For kVersion this holds the protocol version instead.
  uint32_t status = 0;                 // kStatus
  std::string message;                 // kStatus
  std::string handle;                  // kHandle
  std::string data;                    // kData
  std::vector<std::string> names;      // kName: file names
  std::vector<std::string> longnames;  // kName
  uint32_t attr_flags = 0;             // kAttrs: flags
  uint64_t size = 0;                   // kAttrs
  uint32_t permissions = 0;            // kAttrs
  uint32_t mtime = 0;                  // kAttrs
  std::string rest;  // kVersion, kExtendedReply: the bytes after the id (or version)
};

inline std::string ToString(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Parses the framed replies in `bytes`; fails the test on garbage.
inline std::vector<Reply> ParseReplies(std::string_view bytes) {
  std::vector<Reply> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) {
      ADD_FAILURE() << "truncated reply length";
      break;
    }
    const uint32_t len =
        wire::Reader::Load32(reinterpret_cast<const std::byte*>(bytes.data() + pos));
    // Compares with the bytes left after the length field, so a huge length cannot push `pos` past
    // the end. The replies parsed before a bad frame are still returned.
    if (len > bytes.size() - pos - 4) {
      ADD_FAILURE() << "truncated reply";
      break;
    }
    const std::string_view body = bytes.substr(pos + 4, len);
    // Moves on by the frame's length, not by what the fields below use up, so one malformed body
    // does not shift the replies after it.
    pos += 4 + len;
    wire::Reader br(std::as_bytes(std::span<const char>(body.data(), body.size())));
    Reply rep;
    // EXPECT rather than ASSERT throughout, since gtest's fatal checks need a function returning
    // void.
    EXPECT_TRUE(br.U8(rep.type));
    if (rep.type == wire::kVersion) {
      EXPECT_TRUE(br.U32(rep.status));  // the version
    } else {
      EXPECT_TRUE(br.U32(rep.id));
    }
    // Each string is copied out of `s` into the reply, so replies stay usable when `bytes` was a
    // temporary.
    std::string_view s;
    switch (rep.type) {
      case wire::kStatus:
        EXPECT_TRUE(br.U32(rep.status));
        EXPECT_TRUE(br.String(s));
        rep.message = std::string(s);
        // The language tag, read only to get past it.
        EXPECT_TRUE(br.String(s));
        break;
      case wire::kHandle:
        EXPECT_TRUE(br.String(s));
        rep.handle = std::string(s);
        break;
      case wire::kData:
        EXPECT_TRUE(br.String(s));
        rep.data = std::string(s);
        break;
      case wire::kName: {
        uint32_t count = 0;
        EXPECT_TRUE(br.U32(count));
        for (uint32_t i = 0; i < count; ++i) {
          EXPECT_TRUE(br.String(s));
          rep.names.emplace_back(s);
          EXPECT_TRUE(br.String(s));
          rep.longnames.emplace_back(s);
          wire::Attrs a;
          // Attributes have a variable length, so they must be read for the next name to start at
          // the right byte.
          EXPECT_TRUE(wire::ReadAttrs(br, a));
        }
        break;
      }
      case wire::kAttrs: {
        EXPECT_TRUE(br.U32(rep.attr_flags));
        // A field is present only when its flag is set, and the order is fixed, so unwanted ones
        // (owner, access time) are still read into `ignore`.
        if (rep.attr_flags & wire::kAttrSize) {
          EXPECT_TRUE(br.U64(rep.size));
        }
        uint32_t ignore = 0;
        if (rep.attr_flags & wire::kAttrUidGid) {
          EXPECT_TRUE(br.U32(ignore) && br.U32(ignore));
        }
        if (rep.attr_flags & wire::kAttrPermissions) {
          EXPECT_TRUE(br.U32(rep.permissions));
        }
        if (rep.attr_flags & wire::kAttrTimes) {
          EXPECT_TRUE(br.U32(ignore) && br.U32(rep.mtime));
        }
        break;
      }
      default:
        break;
    }
    // What the switch left unread. For a type handled above, a non-empty `rest` means extra bytes
    // after the expected fields.
    rep.rest = std::string(body.substr(body.size() - br.remaining()));
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace tarnwick::sftpd::testing
