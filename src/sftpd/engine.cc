#include "sftpd/internal/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <limits>
#include <utility>

#include "base/fs.h"

namespace tarnwick::sftpd {

using wire::Reader;

namespace {

constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Texts of the status codes we send without an error of our own.
constexpr std::array<std::string_view, 9> kStatusText = {
    "Success",                // 0
    "End of file",            // 1
    "no such file",           // 2
    "permission denied",      // 3
    "failure",                // 4
    "bad message",            // 5
    "no connection",          // 6
    "connection lost",        // 7
    "operation unsupported",  // 8
};

std::string_view StatusText(uint32_t code) {
  return kStatusText[std::min<size_t>(code, kStatusText.size() - 1)];
}

// Every path the FS sees is absolute against the start folder "/" and cleaned, so "", ".", "/" and
// "../.." all name the home.
std::string CleanRequestPath(std::string_view p) { return JoinPath("/", p); }

uint32_t ClampTime(int64_t unix_seconds) {
  if (unix_seconds < 0) return 0;
  if (unix_seconds > std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(unix_seconds);
}

void PutAttrs(wire::Writer& w, const vfs::FileInfo& info) {
  w.U32(wire::kAttrSize | wire::kAttrUidGid | wire::kAttrPermissions | wire::kAttrTimes);
  w.U64(static_cast<uint64_t>(std::max<int64_t>(info.Size, 0)));
  w.U32(info.Uid);
  w.U32(info.Gid);
  w.U32(info.Mode);
  w.U32(ClampTime(info.AccessTime.Unix()));
  w.U32(ClampTime(info.ModTime.Unix()));
}

// Open handles of every engine in the process.
std::atomic<size_t> g_process_handles{0};

bool TakeProcessHandle() {
  const size_t max = MaxProcessHandles();
  size_t n = g_process_handles.load(std::memory_order_relaxed);
  do {
    if (n >= max) return false;
  } while (!g_process_handles.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

constexpr std::string_view kTooManyListings = "too many folder listings open on this connection";
constexpr std::string_view kTooManyListingsOnServer =
    "too many folder listings open on this server";

std::string ModeString(uint32_t mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR:
      s[0] = 'd';
      break;
    case S_IFLNK:
      s[0] = 'l';
      break;
    case S_IFCHR:
      s[0] = 'c';
      break;
    case S_IFBLK:
      s[0] = 'b';
      break;
    case S_IFIFO:
      s[0] = 'p';
      break;
    case S_IFSOCK:
      s[0] = 's';
      break;
    default:
      break;
  }
  constexpr std::string_view kLetters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = kLetters[i];
  }
  if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
  return s;
}

}  // namespace

size_t ProcessHandles() { return g_process_handles.load(std::memory_order_relaxed); }

size_t MaxProcessHandles() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Engine::kMaxHandles;
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(lim.rlim_cur / 2);
}

StatusReply StatusOf(const Error& err) {
  if (!err) return {wire::kOK, std::string(StatusText(wire::kOK))};
  if (err.Is(ErrorKind::kPermission)) {
    return {wire::kPermissionDenied, std::string(vfs::kPermissionDenied)};
  }
  if (err.Is(ErrorKind::kNotFound)) return {wire::kNoSuchFile, "no such file"};
  return {wire::kFailure, err.message()};
}

std::string LongName(const vfs::FileInfo& info, Time now) {
  const time_t mtime = static_cast<time_t>(info.ModTime.Unix());
  struct tm tm {};
  localtime_r(&mtime, &tm);
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string_view month = kMonths[static_cast<size_t>(std::clamp(tm.tm_mon, 0, 11))];
  // Like ls: the time of day for the last six months, the year for anything older or in the future.
  constexpr int64_t kHalfYear = 182 * 24 * 3600;
  const int64_t age = now.Unix() - info.ModTime.Unix();
  std::string when =
      (age >= 0 && age < kHalfYear)
          ? fmt::format("{} {:>2} {:02}:{:02}", month, tm.tm_mday, tm.tm_hour, tm.tm_min)
          : fmt::format("{} {:>2} {:>5}", month, tm.tm_mday, tm.tm_year + 1900);
  // SECURITY: clients show this line as it is; a name with a line break in it would print as
  // a forged entry of its own. Control characters are shown as "?", like ls does on a terminal.
  // The name field of the reply keeps the exact name.
  std::string name = info.Name;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
  return fmt::format("{} {:>4} {:<8} {:<8} {:>8} {} {}", ModeString(info.Mode), info.Nlink,
                     info.Uid, info.Gid, info.Size, when, name);
}

// ---- Handles ----

struct Engine::Handle {
  uint32_t generation = 0;
  bool in_use = false;
  Kind kind = Kind::kFile;
  bool append = false;
  std::string path;  // the cleaned client path it was opened with
  std::unique_ptr<vfs::File> file;
  std::vector<vfs::FileInfo> entries;  // a folder's listing, taken when it was opened
  size_t next = 0;                     // the next entry to hand out
  size_t listing_bytes = 0;            // what `entries` costs, counted in the session's share
};

Engine::Engine(const vfs::FS& fs, SessionShare* share)
    : fs_(fs), share_(share != nullptr ? *share : own_share_) {}

Engine::~Engine() { Finish(Error(std::string(kUnexpectedEOF))); }

bool Engine::ReserveHandle(uint32_t id) {
  // SECURITY: every handle may hold a descriptor of the shared process. Without bounds per
  // connection and per process one client could take them all, and the listener could no longer
  // accept anyone.
  std::string_view refusal;
  if (open_ >= kMaxHandles) {
    refusal = "too many open handles";
  } else if (share_.handles >= SessionShare::kMaxHandles) {
    refusal = "too many open handles on this connection";
  } else if (!TakeProcessHandle()) {
    refusal = "too many open handles on this server";
  }
  if (!refusal.empty()) {
    SendStatus(id, wire::kFailure, refusal);
    return false;
  }
  ++open_;
  ++share_.handles;
  return true;
}

void Engine::UnreserveHandle() {
  --open_;
  --share_.handles;
  g_process_handles.fetch_sub(1, std::memory_order_relaxed);
}

Engine::ListingRoom Engine::RoomForListing() const {
  // One listing alone is always admitted, whatever its size.
  ListingRoom room{std::numeric_limits<size_t>::max(), kTooManyListings};
  if (share_.listing_bytes > 0) {
    room.bytes = share_.listing_bytes < SessionShare::kMaxListingBytes
                     ? SessionShare::kMaxListingBytes - share_.listing_bytes
                     : 0;
  }
  if (share_.process_listings != nullptr && share_.process_listings->room() < room.bytes) {
    room = {share_.process_listings->room(), kTooManyListingsOnServer};
  }
  return room;
}

void Engine::DropListing(Handle& h) {
  if (h.listing_bytes == 0) return;
  if (share_.process_listings != nullptr) share_.process_listings->Give(h.listing_bytes);
  // With more room, and the folder perhaps changed, what was known of its size may mislead.
  share_.large_path.clear();
  share_.listing_bytes -= h.listing_bytes;
  listing_bytes_ -= h.listing_bytes;
  h.listing_bytes = 0;
  h.entries = {};
}

void Engine::SendNewHandle(uint32_t id, Handle h) {
  uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Handle& slot = slots_[index];
  const uint32_t generation = slot.generation + 1;
  slot = std::move(h);
  slot.generation = generation;
  slot.in_use = true;
  std::string handle(8, '\0');
  wire::Writer::Store32(reinterpret_cast<std::byte*>(handle.data()), index);
  wire::Writer::Store32(reinterpret_cast<std::byte*>(handle.data() + 4), generation);
  wire::Writer w(*out_);
  w.Begin(wire::kHandle);
  w.U32(id);
  w.String(handle);
  w.End();
}

Engine::Handle* Engine::Lookup(std::span<const std::byte> h, Kind kind, bool any_kind) {
  if (h.size() != 8) return nullptr;
  const uint32_t index = Reader::Load32(h.data());
  const uint32_t generation = Reader::Load32(h.data() + 4);
  if (index >= slots_.size()) return nullptr;
  Handle& slot = slots_[index];
  if (!slot.in_use || slot.generation != generation) return nullptr;
  if (!any_kind && slot.kind != kind) return nullptr;
  return &slot;
}

void Engine::Release(Handle* h) {
  DropListing(*h);
  const uint32_t generation = h->generation;
  *h = Handle();
  h->generation = generation;
  free_slots_.push_back(static_cast<uint32_t>(h - slots_.data()));
  UnreserveHandle();
}

void Engine::Finish(const Error& why) {
  if (finished_) return;
  finished_ = true;
  for (Handle& h : slots_) {
    if (!h.in_use) continue;
    if (h.file) {
      h.file->TransferError(why);
      (void)h.file->Close();
    }
    Release(&h);
  }
}

// ---- Replies ----

void Engine::SendStatus(uint32_t id, uint32_t code, std::string_view message) {
  wire::Writer w(*out_);
  w.Begin(wire::kStatus);
  w.U32(id);
  w.U32(code);
  w.String(message.empty() ? StatusText(code) : message);
  w.String("");  // language tag
  w.End();
}

void Engine::SendError(uint32_t id, const Error& err) {
  const StatusReply s = StatusOf(err);
  SendStatus(id, s.code, s.message);
}

void Engine::SendBadHandle(uint32_t id) { SendStatus(id, wire::kFailure, "invalid handle"); }

void Engine::SendAttrs(uint32_t id, const Result<vfs::FileInfo>& info) {
  if (!info) {
    SendError(id, info.error());
    return;
  }
  wire::Writer w(*out_);
  w.Begin(wire::kAttrs);
  w.U32(id);
  PutAttrs(w, *info);
  w.End();
}

// ---- Dispatch ----

// One row per request type. The same rows drive dispatch and name the operation; the extension
// rows also decide what VERSION advertises.
const Engine::Request Engine::kRequests[] = {
    {wire::kOpen, "open", &Engine::Open},
    {wire::kClose, "close", &Engine::Close},
    {wire::kRead, "read", &Engine::Read},
    {wire::kWrite, "write", &Engine::Write},
    {wire::kLstat, "lstat", &Engine::Lstat},
    {wire::kFstat, "fstat", &Engine::Fstat},
    {wire::kSetstat, "setstat", &Engine::Setstat},
    {wire::kFsetstat, "fsetstat", &Engine::Fsetstat},
    {wire::kOpendir, "opendir", &Engine::Opendir},
    {wire::kReaddir, "readdir", &Engine::Readdir},
    {wire::kRemove, "remove", &Engine::Remove},
    {wire::kMkdir, "mkdir", &Engine::Mkdir},
    {wire::kRmdir, "rmdir", &Engine::Remove},
    {wire::kRealpath, "realpath", &Engine::Realpath},
    {wire::kStat, "stat", &Engine::Stat},
    {wire::kRename, "rename", &Engine::Rename},
    {wire::kReadlink, "readlink", &Engine::Unsupported},
    {wire::kSymlink, "symlink", &Engine::Unsupported},
    {wire::kExtended, "extended", &Engine::Extended},
};

const Engine::Extension Engine::kExtensions[] = {
    {"posix-rename@openssh.com", true, &Engine::PosixRename},
    // Tells OpenSSH clients how large their reads and writes may be; without it they fall back to
    // 32 KiB requests, which costs a reply header and a round of dispatch every 32 KiB.
    {"limits@openssh.com", true, &Engine::Limits},
};

Result<size_t> Engine::Process(std::span<const std::byte> in, wire::Buffer& out) {
  out_ = &out;
  size_t done = 0;
  while (out.size() < kOutputHighWater) {
    uint32_t len = 0;
    const wire::Frame f = wire::NextFrame(in.subspan(done), len);
    if (f == wire::Frame::kNeedMore) break;
    if (f == wire::Frame::kInvalid) {
      return Fail(Error(ErrorKind::kProtocol, "sftp: bad packet length"));
    }
    if (Error err = HandlePacket(in.subspan(done + 4, len))) return Fail(err);
    done += 4 + static_cast<size_t>(len);
  }
  return done;
}

Error Engine::HandlePacket(std::span<const std::byte> packet) {
  Reader r(packet);
  uint8_t type = 0;
  if (!r.U8(type)) return Error(ErrorKind::kProtocol, "sftp: empty packet");
  if (!initialized_) {
    uint32_t version = 0;
    if (type != wire::kInit || !r.U32(version)) {
      return Error(ErrorKind::kProtocol, "sftp: expected INIT");
    }
    // The client's extension pairs are not needed; we always answer with version 3.
    initialized_ = true;
    wire::Writer w(*out_);
    w.Begin(wire::kVersion);
    w.U32(wire::kVersion3);
    for (const Extension& e : kExtensions) {
      if (!e.advertise) continue;
      w.String(e.name);
      w.String("1");
    }
    w.End();
    return Error();
  }
  if (type == wire::kInit) return Error(ErrorKind::kProtocol, "sftp: INIT received twice");

  uint32_t id = 0;
  if (!r.U32(id)) return Error(ErrorKind::kProtocol, "sftp: packet without request id");
  for (const Request& req : kRequests) {
    if (req.type != type) continue;
    if (!(this->*req.handler)(id, r)) {
      // A NUL inside a name is refused, but the packet's length frames the stream, so only this
      // request fails and the session goes on.
      if (r.nul_name()) {
        SendStatus(id, wire::kBadMessage, "name contains a NUL byte");
        return Error();
      }
      return Error(ErrorKind::kProtocol, fmt::format("sftp: malformed {} request", req.name));
    }
    return Error();
  }
  SendStatus(id, wire::kOpUnsupported);
  return Error();
}

// ---- Handlers ----

bool Engine::Open(uint32_t id, Reader& r) {
  std::string_view name;
  uint32_t pflags = 0;
  wire::Attrs attrs;
  if (!r.Name(name) || !r.U32(pflags) || !wire::ReadAttrs(r, attrs)) return false;
  const std::string path = CleanRequestPath(name);

  const bool read = pflags & wire::kFlagRead;
  const bool write_type =
      pflags & (wire::kFlagWrite | wire::kFlagAppend | wire::kFlagCreate | wire::kFlagTruncate);
  if (!read && !write_type) {
    SendStatus(id, wire::kFailure, "bad file flags");
    return true;
  }
  if (!ReserveHandle(id)) return true;
  int flags = O_RDONLY;
  uint32_t mode = 0;
  if (write_type) {
    flags = read ? O_RDWR : O_WRONLY;
    if (pflags & wire::kFlagCreate) flags |= O_CREAT;
    if (pflags & wire::kFlagTruncate) flags |= O_TRUNC;
    if (pflags & wire::kFlagExclusive) flags |= O_EXCL;
    if (pflags & wire::kFlagAppend) flags |= O_APPEND;
    // The client's creation mode is ignored: uploads are always created 0644.
    mode = 0644;
  }
  auto file = fs_.OpenFile(path, flags, mode);
  if (!file) {
    UnreserveHandle();
    SendError(id, file.error());
    return true;
  }
  Handle h;
  h.kind = Kind::kFile;
  h.append = (flags & O_APPEND) != 0;
  h.path = path;
  h.file = std::move(*file);
  SendNewHandle(id, std::move(h));
  return true;
}

bool Engine::Close(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  if (!r.Bytes(hs)) return false;
  Handle* h = Lookup(hs, Kind::kFile, /*any_kind=*/true);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  Error err;
  if (h->file) err = h->file->Close();
  Release(h);
  SendError(id, err);
  return true;
}

bool Engine::Read(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  uint64_t offset = 0;
  uint32_t len = 0;
  if (!r.Bytes(hs) || !r.U64(offset) || !r.U32(len)) return false;
  Handle* h = Lookup(hs, Kind::kFile);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  // Nothing lies beyond the largest offset a file can have.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    SendStatus(id, wire::kEOF);
    return true;
  }
  // SECURITY: the client chooses the length; we cut it down instead of allocating what it asks.
  len = std::min(len, wire::kMaxData);
  constexpr size_t kHeader = 4 + 1 + 4 + 4;  // length, type, id, data length
  std::byte* p = out_->Reserve(kHeader + len);
  auto n = h->file->ReadAt(std::span<std::byte>(p + kHeader, len), static_cast<int64_t>(offset));
  if (!n) {
    SendStatus(id, wire::kFailure, n.error().message());
    return true;
  }
  if (*n == 0) {
    SendStatus(id, wire::kEOF);
    return true;
  }
  wire::Writer::Store32(p, static_cast<uint32_t>(kHeader - 4 + *n));
  p[4] = static_cast<std::byte>(wire::kData);
  wire::Writer::Store32(p + 5, id);
  wire::Writer::Store32(p + 9, static_cast<uint32_t>(*n));
  out_->Commit(kHeader + *n);
  return true;
}

bool Engine::Write(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  uint64_t offset = 0;
  std::span<const std::byte> data;
  if (!r.Bytes(hs) || !r.U64(offset) || !r.Bytes(data)) return false;
  Handle* h = Lookup(hs, Kind::kFile);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  Result<size_t> n;
  if (h->append) {
    // An append handle writes at the end whatever offset the client names.
    n = h->file->Write(data);
  } else if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    SendStatus(id, wire::kFailure, "invalid offset");
    return true;
  } else {
    n = h->file->WriteAt(data, static_cast<int64_t>(offset));
  }
  // Write errors are passed on as they are (a failure with their text), not mapped by kind: the
  // upload limit reads "write <path>: file is larger than the upload limit".
  if (!n) {
    SendStatus(id, wire::kFailure, n.error().message());
  } else {
    SendStatus(id, wire::kOK);
  }
  return true;
}

bool Engine::Stat(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  SendAttrs(id, fs_.Stat(CleanRequestPath(name)));
  return true;
}

bool Engine::Lstat(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  SendAttrs(id, fs_.Lstat(CleanRequestPath(name)));
  return true;
}

bool Engine::Fstat(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  if (!r.Bytes(hs)) return false;
  Handle* h = Lookup(hs, Kind::kFile, /*any_kind=*/true);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  SendAttrs(id, fs_.Stat(h->path));
  return true;
}

Error Engine::ApplyAttrs(const std::string& path, const wire::Attrs& a) {
  if (a.size) {
    if (*a.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(ErrorKind::kInvalidArgument, "truncate " + path + ": invalid size");
    }
    if (Error err = fs_.Truncate(path, static_cast<int64_t>(*a.size))) return err;
  }
  if (a.permissions) {
    // Only the nine permission bits: set-user-ID, set-group-ID and sticky are dropped.
    if (Error err = fs_.Chmod(path, *a.permissions & 0777)) return err;
  }
  if (a.atime && a.mtime) {
    if (Error err = fs_.Chtimes(path, Time::FromUnix(*a.atime), Time::FromUnix(*a.mtime))) {
      return err;
    }
  }
  return Error();
}

bool Engine::Setstat(uint32_t id, Reader& r) {
  std::string_view name;
  wire::Attrs attrs;
  if (!r.Name(name) || !wire::ReadAttrs(r, attrs)) return false;
  SendError(id, ApplyAttrs(CleanRequestPath(name), attrs));
  return true;
}

bool Engine::Fsetstat(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  wire::Attrs attrs;
  if (!r.Bytes(hs) || !wire::ReadAttrs(r, attrs)) return false;
  Handle* h = Lookup(hs, Kind::kFile, /*any_kind=*/true);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  SendError(id, ApplyAttrs(h->path, attrs));
  return true;
}

bool Engine::Opendir(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  if (!ReserveHandle(id)) return true;
  const std::string path = CleanRequestPath(name);
  // SECURITY: the listing is held until the client reads it to the end or closes the handle.
  // Without bounds per connection and per process, many handles on a large folder hold
  // gigabytes. A request that cannot fit is refused before the folder is read (a full budget,
  // or a folder already known to need more than the room left), and reading stops once the
  // room is exceeded: pipelined requests beyond the bounds cost no work on the disk.
  const ListingRoom room = RoomForListing();
  std::string_view refusal;
  Result<std::vector<vfs::FileInfo>> entries;
  if (room.bytes == 0 || (path == share_.large_path && room.bytes <= share_.large_above)) {
    refusal = room.refusal;
  } else {
    entries = fs_.ReadDir(path, room.bytes);
    if (!entries && vfs::IsListingTooLarge(entries.error())) {
      share_.large_path = path;
      share_.large_above = room.bytes;
      refusal = room.refusal;
    } else if (!entries) {
      UnreserveHandle();
      SendError(id, entries.error());
      return true;
    }
  }
  size_t bytes = 0;
  if (refusal.empty()) {
    entries->shrink_to_fit();
    bytes = vfs::ListingBytes(*entries);
    // Another listing of it will cost about as much.
    share_.large_path = path;
    share_.large_above = bytes - std::min<size_t>(bytes, 1);
    // Other connections may have taken the process's room meanwhile.
    if (share_.process_listings != nullptr && !share_.process_listings->TryTake(bytes)) {
      refusal = kTooManyListingsOnServer;
    }
  }
  if (!refusal.empty()) {
    UnreserveHandle();
    SendStatus(id, wire::kFailure, refusal);
    return true;
  }
  share_.listing_bytes += bytes;
  listing_bytes_ += bytes;
  Handle h;
  h.kind = Kind::kDir;
  h.path = path;
  h.entries = std::move(*entries);
  h.listing_bytes = bytes;
  SendNewHandle(id, std::move(h));
  return true;
}

bool Engine::Readdir(uint32_t id, Reader& r) {
  std::span<const std::byte> hs;
  if (!r.Bytes(hs)) return false;
  Handle* h = Lookup(hs, Kind::kDir);
  if (h == nullptr) {
    SendBadHandle(id);
    return true;
  }
  if (h->next >= h->entries.size()) {
    // Read to the end: the listing is not needed any more, even if the handle stays open.
    DropListing(*h);
    SendStatus(id, wire::kEOF);
    return true;
  }
  const Time now = Now();
  wire::Writer w(*out_);
  const size_t start = out_->size();
  w.Begin(wire::kName);
  w.U32(id);
  const size_t count_at = out_->size();
  w.U32(0);
  uint32_t count = 0;
  while (h->next < h->entries.size() && count < kNamesPerReply &&
         out_->size() - start < kNameReplyBytes) {
    const vfs::FileInfo& e = h->entries[h->next++];
    w.String(e.Name);
    w.String(LongName(e, now));
    PutAttrs(w, e);
    ++count;
  }
  wire::Writer::Store32(out_->data() + count_at, count);
  w.End();
  return true;
}

bool Engine::Remove(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  // REMOVE and RMDIR alike: the FS removes a file or an empty folder.
  SendError(id, fs_.Remove(CleanRequestPath(name)));
  return true;
}

bool Engine::Mkdir(uint32_t id, Reader& r) {
  std::string_view name;
  wire::Attrs attrs;
  if (!r.Name(name) || !wire::ReadAttrs(r, attrs)) return false;
  // The requested mode is ignored; folders are made 0755.
  SendError(id, fs_.Mkdir(CleanRequestPath(name), 0755));
  return true;
}

bool Engine::Realpath(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  // Answered from the path alone: the FS is not asked, so nothing about the disk leaks.
  const std::string path = CleanRequestPath(name);
  wire::Writer w(*out_);
  w.Begin(wire::kName);
  w.U32(id);
  w.U32(1);
  w.String(path);
  w.String(path);
  w.U32(0);  // no attributes
  w.End();
  return true;
}

bool Engine::Rename(uint32_t id, Reader& r) {
  std::string_view from;
  std::string_view to;
  if (!r.Name(from) || !r.Name(to)) return false;
  const std::string src = CleanRequestPath(from);
  const std::string dst = CleanRequestPath(to);
  // A plain rename never replaces: if the target can be seen, the answer is a failure. The query
  // goes through the FS, so its permission rules (and "denied" events) apply to it.
  if (fs_.Lstat(dst)) {
    SendStatus(id, wire::kFailure, "rename " + dst + ": file already exists");
    return true;
  }
  SendError(id, fs_.Rename(src, dst));
  return true;
}

bool Engine::Unsupported(uint32_t id, Reader&) {
  SendStatus(id, wire::kOpUnsupported);
  return true;
}

bool Engine::Extended(uint32_t id, Reader& r) {
  std::string_view name;
  if (!r.Name(name)) return false;
  for (const Extension& e : kExtensions) {
    if (e.name == name) return (this->*e.handler)(id, r);
  }
  SendStatus(id, wire::kOpUnsupported);
  return true;
}

bool Engine::PosixRename(uint32_t id, Reader& r) {
  std::string_view from;
  std::string_view to;
  if (!r.Name(from) || !r.Name(to)) return false;
  // May replace an existing target; the FS demands Delete for that.
  SendError(id, fs_.Rename(CleanRequestPath(from), CleanRequestPath(to)));
  return true;
}

bool Engine::Limits(uint32_t id, Reader&) {
  wire::Writer w(*out_);
  w.Begin(wire::kExtendedReply);
  w.U32(id);
  w.U64(wire::kMaxPacket);
  w.U64(wire::kMaxData);  // read length
  w.U64(wire::kMaxData);  // write length
  w.U64(kMaxHandles);
  w.End();
  return true;
}

}  // namespace tarnwick::sftpd
