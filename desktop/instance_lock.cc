// Single instance without a session bus. GApplication's own guarantee needs D-Bus; without a
// bus every launch would become a first copy and the second one would fight the first for the
// ports and the saved log. An flock decides atomically who is first and is released by the
// kernel when that copy ends, so there are no stale locks; the socket beside it carries the
// "show" request.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "desktop/internal.h"

namespace tarnwick::desktop {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const Logger& log, bool* first) {
  *first = true;
  const std::string dir = g_get_user_runtime_dir();
  if (Error e = MkdirAll(dir, 0700)) {
    log.Warn("instance_lock_unavailable", {{"error", e}});
    return nullptr;
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  const std::string base = JoinPath(dir, kAppId);
  lock->lock_fd_ = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->lock_fd_ < 0) {
    log.Warn("instance_lock_unavailable", {{"error", Errno(base + ".lock")}});
    return nullptr;
  }
  sockaddr_un addr{};
  lock->socket_path_ = base + ".sock";
  if (!FillAddress(lock->socket_path_, addr)) {
    log.Warn("instance_lock_unavailable", {{"error", "runtime folder path too long"}});
    return nullptr;
  }
  if (::flock(lock->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another copy holds it: ask it for its window. Whether or not that works, this copy ends.
    *first = false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log.Warn("running_copy_unreachable", {{"error", Errno(lock->socket_path_)}});
      }
      ::close(fd);
    }
    return nullptr;
  }
  // Holding the lock, a socket file left by a copy that died is ours to replace.
  ::unlink(lock->socket_path_.c_str());
  lock->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lock->listen_fd_ < 0 ||
      ::bind(lock->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lock->listen_fd_, 8) != 0) {
    // Still first (the lock holds); later copies just cannot ask for the window.
    log.Warn("instance_socket_unavailable", {{"error", Errno(lock->socket_path_)}});
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

void InstanceLock::Listen(std::function<void()> on_show) {
  on_show_ = std::move(on_show);
  if (listen_fd_ >= 0 && watch_ == 0) {
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &InstanceLock::OnConnection, this);
  }
}

gboolean InstanceLock::OnConnection(gint fd, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<InstanceLock*>(self_ptr);
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    // A connection is the request: only the owner can reach the socket in their runtime
    // folder, and reading nothing means a silent client cannot hang the window.
    ::close(conn);
    if (self->on_show_) self->on_show_();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tarnwick::desktop
