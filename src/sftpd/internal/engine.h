// The SFTP version 3 request server of one channel, free of any transport: bytes from the client
// go in, reply bytes come out. The connection code feeds it what the SSH channel delivers and
// sends what it produces; tests feed it packets from memory.
//
// Every request is mapped onto the account's vfs::FS (which checks permissions, confines paths,
// counts traffic and logs file events). Paths from the client are made absolute against "/" and
// cleaned before the FS sees them.
//
// Thread safety: none; an Engine is used by one thread (its connection's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "sftpd/internal/wire.h"
#include "vfs/vfs.h"

namespace tarnwick::sftpd {

// The status code and message a handler error is answered with: permission refusals 3
// "permission denied", missing names 2 "no such file", anything else 4 with the error's text;
// success 0.
struct StatusReply {
  uint32_t code = wire::kOK;
  std::string message;
};
StatusReply StatusOf(const Error& err);

// The "ls -l" line of a directory entry in a NAME reply: type and permission letters, links,
// numeric owner and group, size, modification date ("Jan  2 15:04" within six months of `now`,
// else "Jan  2  2006", local time) and name.
std::string LongName(const vfs::FileInfo& info, Time now);

// What the engines of one connection (one per channel) share, so that opening more channels
// gains a client nothing. Not thread-safe: a connection's engines all run in its thread.
struct SessionShare {
  // Open handles of all channels together.
  static constexpr size_t kMaxHandles = 256;
  // Bytes of folder listings held by open folder handles of all channels together (a listing is
  // taken whole at OPENDIR so that it is handed out sorted). About 250,000 entries; one listing
  // alone is always admitted, so a larger folder can still be listed, one handle at a time.
  static constexpr size_t kMaxListingBytes = 32u << 20;

  size_t handles = 0;
  size_t listing_bytes = 0;
  // The listings of every connection of the process together (Options::ListingBudget), or null
  // for no bound beyond this connection's.
  MemoryBudget* process_listings = nullptr;
  // A folder whose listing is known to cost more than `large_above` bytes, so that a request
  // for it is refused without reading it while the room is no larger. Forgotten when a listing
  // is let go.
  std::string large_path;
  size_t large_above = 0;
};

// The open handles of every engine in this process, and the most it admits: half the soft limit
// on open descriptors, so that a full table still leaves descriptors for accepting and serving
// other clients.
size_t ProcessHandles();
size_t MaxProcessHandles();

class Engine {
 public:
  // Open handles at once; more are refused with a failure status. Each may hold a descriptor.
  static constexpr size_t kMaxHandles = 256;
  // Process stops taking requests once this much reply data waits, so a client that pipelines
  // many reads but does not take the data cannot make us buffer without bound.
  static constexpr size_t kOutputHighWater = 1 << 20;
  // Entries in one READDIR reply, and the reply size after which no further entry is added.
  static constexpr size_t kNamesPerReply = 128;
  static constexpr size_t kNameReplyBytes = 64 * 1024;

  // `fs` must outlive the Engine, and so must `share` (the connection's) when given; without it
  // the engine counts against a share of its own.
  explicit Engine(const vfs::FS& fs, SessionShare* share = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Finishes with "unexpected EOF" if Finish was not called.
  ~Engine();

  // Handles the complete packets at the front of `in`, appending the replies to `out`, until no
  // complete packet is left or `out` holds kOutputHighWater bytes or more. Returns the number of
  // bytes consumed; the rest (a partial packet, or packets held back) must be offered again.
  // Fails when the stream cannot go on: a length of 0 or above wire::kMaxPacket, a packet whose
  // fields are cut short or malformed (a NUL inside a name), anything before INIT, a second
  // INIT. Replies to the packets handled before the bad one are in `out`. After a failure the
  // caller ends the channel and calls Finish.
  Result<size_t> Process(std::span<const std::byte> in, wire::Buffer& out);

  // Ends serving: every file handle still open is told `why` (File::TransferError) and closed,
  // so an interrupted transfer is logged as failed. Later calls do nothing.
  void Finish(const Error& why);

  size_t open_handles() const { return open_; }
  // Bytes of folder listings this engine's handles hold.
  size_t listing_bytes() const { return listing_bytes_; }

 private:
  struct Handle;
  using HandlerFn = bool (Engine::*)(uint32_t id, wire::Reader& r);
  struct Request {
    uint8_t type;
    std::string_view name;
    HandlerFn handler;
  };
  struct Extension {
    std::string_view name;
    bool advertise;  // listed in VERSION
    HandlerFn handler;
  };
  static const Request kRequests[];
  static const Extension kExtensions[];

  Error HandlePacket(std::span<const std::byte> packet);

  // Request handlers: each reads every field first, returns false (touching nothing) when the
  // packet is malformed, else acts and writes exactly one reply.
  bool Open(uint32_t id, wire::Reader& r);
  bool Close(uint32_t id, wire::Reader& r);
  bool Read(uint32_t id, wire::Reader& r);
  bool Write(uint32_t id, wire::Reader& r);
  bool Lstat(uint32_t id, wire::Reader& r);
  bool Fstat(uint32_t id, wire::Reader& r);
  bool Setstat(uint32_t id, wire::Reader& r);
  bool Fsetstat(uint32_t id, wire::Reader& r);
  bool Opendir(uint32_t id, wire::Reader& r);
  bool Readdir(uint32_t id, wire::Reader& r);
  bool Remove(uint32_t id, wire::Reader& r);
  bool Mkdir(uint32_t id, wire::Reader& r);
  bool Realpath(uint32_t id, wire::Reader& r);
  bool Stat(uint32_t id, wire::Reader& r);
  bool Rename(uint32_t id, wire::Reader& r);
  bool Unsupported(uint32_t id, wire::Reader& r);
  bool Extended(uint32_t id, wire::Reader& r);
  bool PosixRename(uint32_t id, wire::Reader& r);
  bool Limits(uint32_t id, wire::Reader& r);

  Error ApplyAttrs(const std::string& path, const wire::Attrs& a);

  // Handles. A handle string is the slot index and the slot's generation, so a stale handle of a
  // reused slot is refused like an unknown one.
  enum class Kind : uint8_t { kFile, kDir };
  // Counts one more handle against the bounds of the channel, the connection and the process;
  // when one is reached, answers the request with a failure naming it and returns false.
  bool ReserveHandle(uint32_t id);
  // Gives back a reservation that did not become a handle.
  void UnreserveHandle();
  // Keeps `h` in a free slot and replies HANDLE naming it. REQUIRES: a reservation.
  void SendNewHandle(uint32_t id, Handle h);
  // The most a new listing may cost under the bounds of the connection and the process, and the
  // refusal that names the tighter one.
  struct ListingRoom {
    size_t bytes;
    std::string_view refusal;
  };
  ListingRoom RoomForListing() const;
  // Frees a folder handle's listing and gives its bytes back to the share.
  void DropListing(Handle& h);
  // The handle named by `h` when it is open and (unless any_kind) of `kind`; else null.
  Handle* Lookup(std::span<const std::byte> h, Kind kind, bool any_kind = false);
  void Release(Handle* h);

  // Replies.
  void SendStatus(uint32_t id, uint32_t code, std::string_view message = {});
  void SendError(uint32_t id, const Error& err);
  // ATTRS with the information, or the status of the error.
  void SendAttrs(uint32_t id, const Result<vfs::FileInfo>& info);
  void SendBadHandle(uint32_t id);

  const vfs::FS& fs_;
  SessionShare own_share_;
  SessionShare& share_;
  wire::Buffer* out_ = nullptr;  // the reply buffer during Process
  bool initialized_ = false;
  bool finished_ = false;
  std::vector<Handle> slots_;
  std::vector<uint32_t> free_slots_;
  size_t open_ = 0;
  size_t listing_bytes_ = 0;
};

}  // namespace tarnwick::sftpd
