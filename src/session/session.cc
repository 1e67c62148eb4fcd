/*
 * Keeps the live sessions of one server in a map under a mutex, and turns them into value
 * snapshots for listing and JSON output. Add stamps and inserts a session, the connection's
 * threads then update its counters and user name without touching the registry lock, and Remove
 * drops it. Disconnect and CloseAll only run close functions; the entry stays in the map until
 * Remove is called.
 */
#include "session/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fs.h"

namespace tarnwick::session {

void WriteJSON(JsonWriter& w, const Info& info) {
  w.BeginObject();
  w.Key("id");
  w.String(info.ID);
  w.Key("server");
  w.Int(info.Server);
  w.Key("protocol");
  w.String(info.Protocol);
  w.Key("remote");
  w.String(info.Remote);
  w.Key("user");
  w.String(info.User);
  w.Key("since");
  w.Time(info.Since);
  w.Key("bytes_up");
  w.Int(info.BytesUp);
  w.Key("bytes_down");
  w.Int(info.BytesDown);
  w.Key("files");
  w.Int(info.Files);
  w.EndObject();
}

Session::Session(std::string id, std::string protocol, std::string remote, Time since,
                 CloseFunc close)
    : id_(std::move(id)),
      protocol_(std::move(protocol)),
      remote_(std::move(remote)),
      since_(since),
      close_(std::move(close)) {}

std::string Session::User() const {
  std::lock_guard lock(user_mu_);
  return user_;
}

void Session::SetUser(std::string_view name) {
  // The copy is made before locking, and the old name, swapped into it, is freed after the lock is
  // released, so the lock covers only the swap.
  std::string copy(name);
  std::lock_guard lock(user_mu_);
  user_.swap(copy);
}

// The counters are independent tallies: no other memory is published through them.
void Session::Uploaded(int64_t bytes) { up_.fetch_add(bytes, std::memory_order_relaxed); }
void Session::Downloaded(int64_t bytes) { down_.fetch_add(bytes, std::memory_order_relaxed); }
void Session::FileDone() { files_.fetch_add(1, std::memory_order_relaxed); }

Info Session::Info() const {
  // Qualified because inside the class the plain name Info means this method.
  session::Info info;
  info.ID = id_;
  info.Protocol = protocol_;
  info.Remote = remote_;
  info.User = User();
  info.Since = since_;
  info.BytesUp = up_.load(std::memory_order_relaxed);
  info.BytesDown = down_.load(std::memory_order_relaxed);
  info.Files = files_.load(std::memory_order_relaxed);
  return info;
}

void Session::Close() const {
  // Calling an empty std::function would throw, so a session without a close function is left
  // alone.
  if (close_) close_();
}

Registry::Registry(std::string protocol, std::function<Time()> now)
    : protocol_(std::move(protocol)), now_(now ? std::move(now) : std::function<Time()>(Now)) {}

std::string Registry::NewID() const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    unsigned char b[6];
    if (RandomBytes(b, sizeof b)) {
      // Without the random source no id can be trusted to be unguessable; the whole program
      // depends on it elsewhere too.
      std::fputs("tarnwick: the random source failed\n", stderr);
      std::abort();
    }
    std::string id;
    id.reserve(2 * sizeof b);
    for (unsigned char c : b) {
      // High half first: byte 0xa7 gives "a7", so six bytes give 12 digits.
      id.push_back(kHex[c >> 4]);
      id.push_back(kHex[c & 0xf]);
    }
    // The id stays free only while the caller holds mu_, so Add keeps the lock until the insert.
    if (!m_.contains(id)) return id;
  }
}

std::shared_ptr<Session> Registry::Add(std::string remote, CloseFunc close) {
  // Read before locking, so a supplied clock never runs under mu_.
  const Time since = now_();
  std::lock_guard lock(mu_);
  auto s =
      std::make_shared<Session>(NewID(), protocol_, std::move(remote), since, std::move(close));
  m_.emplace(s->ID(), s);
  return s;
}

void Registry::Remove(const Session& s) {
  std::lock_guard lock(mu_);
  auto it = m_.find(s.ID());
  // Compares addresses too, so a different session object with the same id is not removed. Erasing
  // may drop the last reference and destroy `s`.
  if (it != m_.end() && it->second.get() == &s) m_.erase(it);
}

size_t Registry::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

std::vector<Info> Registry::List() const {
  std::vector<Info> list;
  {
    std::lock_guard lock(mu_);
    list.reserve(m_.size());
    for (const auto& [id, s] : m_) list.push_back(s->Info());
  }
  std::sort(list.begin(), list.end(), [](const Info& a, const Info& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;  // std::string compares as unsigned bytes
  });
  return list;
}

bool Registry::Disconnect(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(std::string(id));
    if (it == m_.end()) return false;
    // This reference keeps the session alive if Remove erases it before Close runs.
    s = it->second;
  }
  // Outside the lock: closing makes the connection's thread call Remove.
  s->Close();
  return true;
}

void Registry::CloseAll() {
  // Sessions added after this copy is taken are not closed.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(m_.size());
    for (const auto& [id, s] : m_) all.push_back(s);
  }
  for (const auto& s : all) s->Close();
}

}  // namespace tarnwick::session
