#include "server/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/events.h"
#include "base/fs.h"
#include "base/text.h"

namespace tarnwick::server {

namespace {

// Fetches the key material `p` needs and builds its server (not yet listening).
// `id` receives what a client of it is shown to check.
Result<std::unique_ptr<Listener>> Build(Params p, const std::string& data_dir,
                                        const Builders& builders, Identity& id) {
  const std::string proto = p.Config.Protocol;
  Result<std::unique_ptr<Listener>> built;
  if (proto == "ftp" || proto == "ftps") {
    std::optional<keys::TLSCertificate> cert;
    if (proto == "ftps") {
      auto c = keys::Certificate(data_dir, p.Config.CertFile, p.Config.KeyFile);
      if (!c) return Fail(Wrap("certificate", c.error()));
      id.Fingerprint = c->Fingerprint();
      cert = std::move(*c);
    }
    if (!builders.Ftp) return Fail(Error(ErrorKind::kUnsupported, "no ftp server in this build"));
    built = builders.Ftp(std::move(p), std::move(cert));
  } else if (proto == "sftp") {
    auto key = keys::HostKey(data_dir, p.Config.HostKeyFile);
    if (!key) return Fail(Wrap("host key", key.error()));
    id = Identity{key->KindName(), key->Bits(), key->Fingerprint()};
    if (!builders.Sftp) return Fail(Error(ErrorKind::kUnsupported, "no sftp server in this build"));
    built = builders.Sftp(std::move(p), std::move(*key));
  } else {
    return Fail(Error(ErrorKind::kInvalidArgument, "unknown protocol " + Quote(proto)));
  }
  if (built && *built == nullptr) return Fail(Error(proto + " server was not built"));
  return built;
}

// `path` with symbolic links resolved as far as it exists; the part not yet created (a data folder
// before the first start) is appended as written.
std::string ResolvedPath(const std::string& path) {
  std::string head = CleanPath(path);
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return tail.empty() ? buf : JoinPath(buf, tail);
    if (head == "/" || head == ".") return CleanPath(path);
    const size_t slash = head.rfind('/');
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : JoinPath(last, tail);
    head = DirName(head);
  }
}

bool IsWithin(const std::string& path, const std::string& folder) {
  return path == folder || folder == "/" || path.starts_with(folder + "/");
}

// Everything below the shared root is served to the accounts, so the program's own files (plain
// passwords in the configuration, private keys, the saved activity log) must not be there.
// Refused rather than hidden: hiding would have to hold for every way a path can reach them
// (links, renames, listings) in every protocol.
Error CheckOwnFilesOutsideRoot(const config::Config& cfg, const std::string& data_dir) {
  const std::string root = ResolvedPath(cfg.Root);
  std::vector<std::pair<std::string, std::string>> own;
  if (!cfg.Dir.empty()) own.emplace_back("configuration folder", cfg.Dir);
  own.emplace_back("data folder", data_dir);
  for (const config::ServerConfig& sc : cfg.Servers) {
    if (!sc.KeyFile.empty()) own.emplace_back("key file", sc.KeyFile);
    if (!sc.HostKeyFile.empty()) own.emplace_back("host key file", sc.HostKeyFile);
  }
  for (const auto& [what, path] : own) {
    if (IsWithin(ResolvedPath(path), root)) {
      return Error(ErrorKind::kInvalidArgument,
                   "root: " + cfg.Root + " contains the program's " + what + " " + path +
                       ", which would be served to the accounts; share a folder without it or "
                       "move it out");
    }
  }
  return Error();
}

Error JoinErrors(const std::vector<Error>& errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return errs.empty() ? Error() : Error(text);
}

}  // namespace

// ---- Failures ----------------------------------------------------------------------------------

bool Failures::Put(Error e) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
  return true;
}

std::optional<Error> Failures::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return std::nullopt;
  Error e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<Error> Failures::TryTake() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Error e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

// ---- Server ------------------------------------------------------------------------------------

Server::Server(Logger log, size_t servers)
    : log_(std::move(log)), errs_(std::make_shared<Failures>(servers)), slots_(servers) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const config::Config& cfg,
                                              std::shared_ptr<guard::Guard> guard, Logger log,
                                              const Builders& builders) {
  struct stat st {};
  if (::stat(cfg.Root.c_str(), &st) != 0) {
    const int code = errno;
    return Fail(Wrap("root", Error::FromErrno(code, "stat " + cfg.Root)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error(ErrorKind::kInvalidArgument, "root: " + cfg.Root + " is not a folder"));
  }
  auto store = auth::NewStore(cfg.Users);
  if (!store) return Fail(store.error());
  auto users = std::make_shared<const auth::Store>(std::move(*store));
  auto data_dir = cfg.DataPath();
  if (!data_dir) return Fail(Wrap("data_dir", data_dir.error()));
  if (Error e = CheckOwnFilesOutsideRoot(cfg, *data_dir)) return Fail(e);

  std::unique_ptr<Server> set(new Server(log, cfg.Servers.size()));
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    const config::ServerConfig& sc = cfg.Servers[i];
    set->slots_[i].protocol = sc.Protocol;
    if (sc.Disabled) continue;
    Result<std::unique_ptr<Listener>> built =
        Build(Params{sc, cfg.Root, users, guard, log}, *data_dir, builders, set->slots_[i].id);
    Error err = built ? (*built)->Listen() : built.error();
    if (err) {
      // Nothing may stay listening after a failed start; the start's own error is what the
      // caller needs, so stop errors of the others are dropped.
      (void)set->Stop();
      return Fail(Wrap(sc.Protocol + " server on " + sc.Addr(), err));
    }
    set->slots_[i].listener = std::move(*built);
    log.Info(events::kListening, {{events::attr::kProto, sc.Protocol},
                                  {events::attr::kAddress, set->slots_[i].listener->Addr()}});
  }
  set->ServeAll();
  return set;
}

void Server::ServeAll() {
  std::lock_guard lock(stop_mu_);
  for (Slot& slot : slots_) {
    if (!slot.listener) continue;
    threads_.emplace_back([this, &slot] {
      if (Error e = slot.listener->Serve()) {
        // Each server reports at most once and the queue holds one per server.
        (void)errs_->Put(Wrap(slot.protocol + " server", e));
      }
    });
  }
}

Error Server::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return Error();
  stopped_ = true;
  std::vector<Error> failures;
  for (Slot& slot : slots_) {
    if (!slot.listener) continue;
    if (Error e = slot.listener->Stop()) failures.push_back(std::move(e));
  }
  // Every listener was told to close first, so the loops end together rather than one by one.
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return JoinErrors(failures);
}

std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> all;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].listener) continue;
    for (session::Info& info : slots_[i].listener->SessionList()) {
      info.Server = static_cast<int64_t>(i);
      all.push_back(std::move(info));
    }
  }
  return all;
}

bool Server::Disconnect(std::string_view id) {
  if (id.empty()) return false;
  for (const Slot& slot : slots_) {
    if (!slot.listener) continue;
    for (const session::Info& info : slot.listener->SessionList()) {
      if (info.ID != id) continue;
      log_.Info(events::kDisconnectForced, {{events::attr::kProto, info.Protocol},
                                            {events::attr::kRemote, info.Remote},
                                            {events::attr::kUser, info.User},
                                            {events::attr::kID, info.ID}});
      return slot.listener->Disconnect(id);
    }
  }
  return false;
}

std::string Server::Addr(size_t index) const {
  if (index >= slots_.size() || !slots_[index].listener) return std::string();
  return slots_[index].listener->Addr();
}

Identity Server::IdentityOf(size_t index) const {
  if (index >= slots_.size() || !slots_[index].listener) return {};
  return slots_[index].id;
}

size_t Server::Sessions(size_t index) const {
  if (index >= slots_.size() || !slots_[index].listener) return 0;
  return slots_[index].listener->Sessions();
}

}  // namespace tarnwick::server
