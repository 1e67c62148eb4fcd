// The session registry: every live client connection of one server, with its traffic counters,
// listed for the administration API and closed on request.
//
// Thread safety: Registry and Session are safe to use from any thread. Info is a plain value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "vfs/perms.h"

namespace tarnwick::session {

// A snapshot of one session, as the administration API shows it.
struct Info {
  std::string ID;
  // Position of the session's server in the configured server list; the registry leaves 0 and
  // the server set fills it in.
  int64_t Server = 0;
  std::string Protocol;
  std::string Remote;
  std::string User;  // empty before login
  Time Since;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Files = 0;

  friend bool operator==(const Info&, const Info&) = default;
};

// The JSON object of `info`: "id", "server", "protocol", "remote", "user", "since" (RFC 3339),
// "bytes_up", "bytes_down", "files", in that order, every key always present.
void WriteJSON(JsonWriter& w, const Info& info);

// Closes a client's connection. It is called outside every registry lock, possibly more than
// once and from any thread (a disconnect request and a stop may race), so it must be safe to
// call again; it normally only tells the connection's own thread to end, and that thread then
// calls Registry::Remove.
using CloseFunc = std::function<void()>;

// One client connection. Created by Registry::Add. Its counters and user name may be updated
// by any thread at any time.
class Session final : public vfs::Meter {
 public:
  Session(std::string id, std::string protocol, std::string remote, Time since, CloseFunc close);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 12 lowercase hexadecimal digits, unique within the registry.
  const std::string& ID() const { return id_; }
  const std::string& Protocol() const { return protocol_; }
  const std::string& Remote() const { return remote_; }
  const Time& Since() const { return since_; }
  // The account name, or empty before login.
  std::string User() const;
  void SetUser(std::string_view name);

  void Uploaded(int64_t bytes) override;
  void Downloaded(int64_t bytes) override;
  void FileDone() override;

  // Each field is read on its own, so one snapshot need not come from a single instant.
  // Server is 0.
  session::Info Info() const;

  // Runs the close operation.
  void Close() const;

 private:
  const std::string id_;
  const std::string protocol_;
  const std::string remote_;
  const Time since_;
  const CloseFunc close_;
  // A small lock rather than std::atomic<std::shared_ptr>: the latter in libstdc++ 12 is a
  // hidden lock too, and one that thread sanitizers cannot see through.
  mutable std::mutex user_mu_;
  std::string user_;  // guarded by user_mu_
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  std::atomic<int64_t> files_{0};
};

class Registry {
 public:
  // `protocol` is the word every session carries: "sftp", "ftp" or "ftps". `now` is the clock
  // that stamps new sessions (tests give their own).
  explicit Registry(std::string protocol, std::function<Time()> now = Now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a connection from `remote` (host and port) with a fresh random id. The session
  // stays registered until Remove; `close` should therefore not own the session.
  std::shared_ptr<Session> Add(std::string remote, CloseFunc close);
  // Unregisters `s`, when it is still the registered session with its id. Safe to call from a
  // close operation and more than once.
  void Remove(const Session& s);
  size_t Len() const;
  // Every session, earliest Since first, equal times in ascending byte order of ID.
  std::vector<Info> List() const;
  // Tells the connection of session `id` to close and returns true; false when no such session
  // is registered. The session stays listed until its connection's handling calls Remove.
  bool Disconnect(std::string_view id);
  // Tells every connection to close.
  void CloseAll();

 private:
  std::string NewID() const;  // REQUIRES: mu_ held

  const std::string protocol_;
  const std::function<Time()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> m_;  // guarded by mu_
};

}  // namespace tarnwick::session
