// Helpers shared by the SFTP server tests: a scratch folder, a handler that keeps the records
// logged, an SFTP packet builder and a reply parser for driving the engine from memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sftpd/wire.h"

namespace tarnwick::sftpd::testing {

struct Captured {
  Level level;
  std::string message;
  std::vector<Attr> attrs;

  // The text of attribute `key`, or "<absent>".
  std::string Get(std::string_view key) const {
    for (const Attr& a : attrs) {
      if (a.key == key) return a.value.Text();
    }
    return "<absent>";
  }
};

// Keeps every record, with the attributes bound through WithAttrs in front of its own.
class CaptureHandler final : public Handler {
 public:
  struct Sink {
    mutable std::mutex mu;
    std::vector<Captured> records;

    std::vector<Captured> Snapshot() const {
      std::lock_guard lock(mu);
      return records;
    }
    std::vector<Captured> Named(std::string_view message) const {
      std::vector<Captured> out;
      for (const Captured& c : Snapshot()) {
        if (c.message == message) out.push_back(c);
      }
      return out;
    }
    // The event names in order.
    std::vector<std::string> Messages() const {
      std::vector<std::string> out;
      for (const Captured& c : Snapshot()) out.push_back(c.message);
      return out;
    }
  };

  explicit CaptureHandler(std::shared_ptr<Sink> sink, std::vector<Attr> bound = {})
      : sink_(std::move(sink)), bound_(std::move(bound)) {}

  bool Enabled(Level) const override { return true; }
  Error Handle(const Record& r) const override {
    Captured c{r.level, std::string(r.message), bound_};
    c.attrs.insert(c.attrs.end(), r.attrs.begin(), r.attrs.end());
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(c));
    return Error();
  }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::vector<Attr> b = bound_;
    b.insert(b.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(sink_, std::move(b));
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return std::make_shared<CaptureHandler>(sink_, bound_);
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<Attr> bound_;
};

// A fresh folder below the system's temporary folder, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-sftpd-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteHostFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline bool HostExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (bounded) until `done` holds; false when it never did.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  Packet& Raw(std::string_view s) {
    body_.append(s);
    return *this;
  }
  // Attributes with no fields.
  Packet& NoAttrs() { return U32(0); }

  const std::string& body() const { return body_; }
  std::string Bytes() const {
    std::string out;
    const auto n = static_cast<uint32_t>(body_.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    return out + body_;
  }

 private:
  std::string body_;
};

inline Packet Init() { return Packet(wire::kInit).U32(3); }

// One parsed reply.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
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
    if (len > bytes.size() - pos - 4) {
      ADD_FAILURE() << "truncated reply";
      break;
    }
    const std::string_view body = bytes.substr(pos + 4, len);
    pos += 4 + len;
    wire::Reader br(std::as_bytes(std::span<const char>(body.data(), body.size())));
    Reply rep;
    EXPECT_TRUE(br.U8(rep.type));
    if (rep.type == wire::kVersion) {
      EXPECT_TRUE(br.U32(rep.status));  // the version
    } else {
      EXPECT_TRUE(br.U32(rep.id));
    }
    std::string_view s;
    switch (rep.type) {
      case wire::kStatus:
        EXPECT_TRUE(br.U32(rep.status));
        EXPECT_TRUE(br.String(s));
        rep.message = std::string(s);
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
          EXPECT_TRUE(wire::ReadAttrs(br, a));
        }
        break;
      }
      case wire::kAttrs: {
        EXPECT_TRUE(br.U32(rep.attr_flags));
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
    rep.rest = std::string(body.substr(body.size() - br.remaining()));
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace tarnwick::sftpd::testing
