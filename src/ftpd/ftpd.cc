#include "ftpd/ftpd.h"

#include <cmath>
#include <utility>

#include "base/events.h"
#include "base/net.h"
#include "base/text.h"
#include "login/login.h"
#include "vfs/vfs.h"

namespace tarnwick::ftpd {

namespace {

// The engine's record of a control connection closed for silence.
constexpr std::string_view kEngineIdle = "Client IDLE timeout";
// How long a data connection may take to open, and each read or write on it.
constexpr int kDataTimeoutSeconds = 30;

class MinLevel final : public Handler {
 public:
  explicit MinLevel(std::shared_ptr<const Handler> next) : next_(std::move(next)) {}

  bool Enabled(Level level) const override {
    if (!next_) return false;
    // Info must pass the enabled-test so that the idle record can arrive at Handle.
    return (level >= Level::kWarn || level == Level::kInfo) && next_->Enabled(level);
  }

  Error Handle(const Record& r) const override {
    if (!next_) return Error();
    if (r.level >= Level::kWarn) return next_->Handle(r);
    if (r.message != kEngineIdle) return Error();
    std::vector<Attr> kept;
    for (const Attr& a : r.attrs) {
      if (a.key == events::attr::kClientID || a.key == events::attr::kErr) kept.push_back(a);
    }
    Record out = r;
    out.level = Level::kInfo;
    out.message = events::kIdleTimeout;
    out.attrs = kept;
    return next_->Handle(out);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    return std::make_shared<MinLevel>(next_ ? next_->WithAttrs(attrs) : nullptr);
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<MinLevel>(next_ ? next_->WithGroup(name) : nullptr);
  }

 private:
  const std::shared_ptr<const Handler> next_;
};

engine::FileInfo ToEngine(const vfs::FileInfo& fi) {
  engine::FileInfo out;
  out.Name = fi.Name;
  out.Size = fi.Size;
  out.Mode = fi.Mode;
  out.ModTime = fi.ModTime;
  return out;
}

class HomeFile final : public engine::File {
 public:
  explicit HomeFile(std::unique_ptr<vfs::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return f_->Read(buf); }
  Result<size_t> Write(std::span<const std::byte> data) override { return f_->Write(data); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  void TransferError(const Error& err) override { f_->TransferError(err); }
  // The file system opens nothing but regular files and folders.
  bool IsRegular() override { return !f_->IsDir(); }
  Error Close() override { return f_->Close(); }
  Result<size_t> WriteFromPipe(int pipe_fd, size_t n) override {
    return f_->WriteFromPipe(pipe_fd, n);
  }
  Result<size_t> SendTo(int out_fd, size_t max) override { return f_->SendTo(out_fd, max); }

 private:
  const std::unique_ptr<vfs::File> f_;
};

Result<std::unique_ptr<engine::File>> WrapFile(Result<std::unique_ptr<vfs::File>> f) {
  if (!f) return Fail(f.error());
  return std::unique_ptr<engine::File>(std::make_unique<HomeFile>(std::move(*f)));
}

// clientFS: a logged-in client's confined file system as the engine's file system.
class ClientFS final : public engine::ClientFS {
 public:
  explicit ClientFS(vfs::FS fs) : fs_(std::move(fs)) {}

  Result<std::unique_ptr<engine::File>> OpenFile(std::string_view name, int flags,
                                                 uint32_t mode) override {
    return WrapFile(fs_.OpenFile(name, flags, mode));
  }
  Result<engine::FileInfo> Stat(std::string_view name) override {
    auto fi = fs_.Stat(name);
    if (!fi) return Fail(fi.error());
    return ToEngine(*fi);
  }
  Result<std::vector<engine::FileInfo>> ReadDir(std::string_view name) override {
    auto entries = fs_.ReadDir(name);
    if (!entries) return Fail(entries.error());
    std::vector<engine::FileInfo> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) out.push_back(ToEngine(e));
    return out;
  }
  Error Mkdir(std::string_view name, uint32_t mode) override { return fs_.Mkdir(name, mode); }
  Error Remove(std::string_view name) override { return fs_.Remove(name); }
  Error Rename(std::string_view from, std::string_view to) override { return fs_.Rename(from, to); }
  Error Chtimes(std::string_view name, Time atime, Time mtime) override {
    return fs_.Chtimes(name, atime, mtime);
  }

  // Gives up the home handle. REQUIRES: the engine no longer uses this file system (the client
  // has ended, or logged in again with no transfer running).
  void Close() { fs_.Close(); }

 private:
  vfs::FS fs_;
};

// A limit in whole seconds, rounded up; 0 for none (the engine then takes its default).
int WholeSeconds(Duration limit) {
  if (limit <= Duration::zero()) return 0;
  const auto secs = (limit + std::chrono::seconds(1) - Duration(1)) / std::chrono::seconds(1);
  return static_cast<int>(std::min<int64_t>(secs, INT32_MAX));
}

// The idle limit in whole seconds; 0 for none (the engine then takes 900).
int IdleSeconds(const Options& o) {
  return WholeSeconds(o.Idle != Duration::zero()
                          ? o.Idle
                          : Duration(std::chrono::minutes(o.Config.IdleTimeoutMinutes)));
}

}  // namespace

std::shared_ptr<const Handler> NewMinLevel(std::shared_ptr<const Handler> next) {
  return std::make_shared<MinLevel>(std::move(next));
}

// The engine's driver: registers clients, checks logins and hands out file systems.
class Driver final : public engine::Driver {
 public:
  Driver(Options opts, engine::Settings settings, std::shared_ptr<const tls::TLSConfig> tls,
         Logger log)
      : opts_(std::move(opts)),
        settings_(std::move(settings)),
        tls_(std::move(tls)),
        log_(std::move(log)),
        sessions_(opts_.Config.Protocol) {}

  void SetEngine(engine::Server* srv) { srv_ = srv; }
  const Options& opts() const { return opts_; }
  const std::shared_ptr<const tls::TLSConfig>& tls() const { return tls_; }
  // The listener the engine takes at its Listen.
  void SetListener(std::unique_ptr<tarnwick::Listener> l) { settings_.Listener = std::move(l); }
  session::Registry& sessions() { return sessions_; }
  const session::Registry& sessions() const { return sessions_; }

  Result<engine::Settings> GetSettings() override {
    engine::Settings s;
    s.Listener = std::move(settings_.Listener);
    s.ListenAddr = settings_.ListenAddr;
    s.PublicHost = settings_.PublicHost;
    s.PassiveTransferPortRange = settings_.PassiveTransferPortRange;
    s.Banner = settings_.Banner;
    s.IdleTimeout = settings_.IdleTimeout;
    s.LoginTimeout = settings_.LoginTimeout;
    s.ConnectionTimeout = settings_.ConnectionTimeout;
    s.TLSRequired = settings_.TLSRequired;
    return s;
  }

  Result<std::shared_ptr<const tls::TLSConfig>> GetTLSConfig() override {
    if (!tls_) return Fail(Error("TLS is not enabled on this server"));
    return tls_;
  }

  Result<std::string> ClientConnected(engine::ClientContext& cc) override {
    const std::string remote = cc.RemoteAddr();
    engine::Server* srv = srv_;
    const uint32_t id = cc.ID();
    // The engine looks the client up by id, so a close that races with the client's own end
    // finds nothing instead of a freed connection.
    auto s = sessions_.Add(remote, [srv, id] { srv->CloseClient(id); });
    {
      std::lock_guard lock(mu_);
      clients_[id] = std::move(s);
    }
    log_.Info(events::kConnect, {{events::attr::kRemote, remote}});
    return std::string("Welcome");
  }

  Result<std::shared_ptr<engine::ClientFS>> AuthUser(engine::ClientContext& cc,
                                                     std::string_view user,
                                                     std::string_view pass) override {
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(cc.ID()); it != clients_.end()) s = it->second;
    }
    auto in = login::Login(opts_.Access, log_, cc.RemoteAddr(), user, pass, s);
    if (!in) return Fail(Error(in.error().message()));
    // A second login on the connection gives up the first one's home.
    CloseSession(cc);
    auto fs = std::make_shared<ClientFS>(std::move(in->FS));
    cc.SetExtra(fs);
    return std::shared_ptr<engine::ClientFS>(fs);
  }

  void ClientDisconnected(engine::ClientContext& cc) override {
    std::shared_ptr<session::Session> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(cc.ID()); it != clients_.end()) {
        s = std::move(it->second);
        clients_.erase(it);
      }
    }
    if (s) sessions_.Remove(*s);
    CloseSession(cc);
    log_.Info(events::kDisconnect, {{events::attr::kRemote, cc.RemoteAddr()}});
  }

 private:
  // Release: closes the file system of the client's last login, if any.
  static void CloseSession(engine::ClientContext& cc) {
    if (auto extra = cc.Extra()) {
      std::static_pointer_cast<ClientFS>(extra)->Close();
      cc.SetExtra(nullptr);
    }
  }

  const Options opts_;
  engine::Settings settings_;  // only touched by New, Listen and the engine's Listen
  const std::shared_ptr<const tls::TLSConfig> tls_;
  const Logger log_;
  session::Registry sessions_;
  engine::Server* srv_ = nullptr;  // set once, before anything can connect

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<session::Session>> clients_;  // guarded by mu_
};

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  const std::string proto = opts.Config.Protocol;
  if (proto != "ftp" && proto != "ftps") {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      "ftpd: protocol " + Quote(proto) + " is neither ftp nor ftps"));
  }
  engine::Settings s;
  auto range = opts.Config.PassiveRange();
  if (!range) return Fail(range.error());
  if (range->Set) {
    s.PassiveTransferPortRange =
        engine::PortRange{static_cast<int>(range->Start), static_cast<int>(range->End)};
  }
  s.ListenAddr = opts.Config.Addr();
  s.PublicHost = opts.Config.PublicHost;
  s.Banner = "tarnwick";
  s.IdleTimeout = IdleSeconds(opts);
  s.LoginTimeout = WholeSeconds(opts.Login);
  s.ConnectionTimeout =
      opts.Data != Duration::zero() ? WholeSeconds(opts.Data) : kDataTimeoutSeconds;
  std::shared_ptr<const tls::TLSConfig> tls;
  if (proto == "ftps") {
    if (!opts.TLS) return Fail(Error(ErrorKind::kInvalidConfig, "ftps: no TLS configuration"));
    tls = opts.TLS;
    s.TLSRequired = opts.Config.TLSMode == "implicit"
                        ? engine::TLSRequirement::kImplicitEncryption
                        : engine::TLSRequirement::kMandatoryEncryption;
  }
  Logger log = opts.Log.With({{events::attr::kProto, proto}});
  auto d = std::make_unique<Driver>(std::move(opts), std::move(s), std::move(tls), log);
  std::unique_ptr<Server> server(new Server(std::move(d)));
  server->srv_ = std::make_unique<engine::Server>(*server->d_, Logger(NewMinLevel(log.handler())));
  server->d_->SetEngine(server->srv_.get());
  return server;
}

Server::Server(std::unique_ptr<Driver> d) : d_(std::move(d)) {}

Server::~Server() { Stop(); }

Error Server::Listen() {
  const Options& o = d_->opts();
  auto l = ListenTCP(o.Config.Addr());
  if (!l) return l.error();
  // The guard sees the plain TCP connection, before any TLS handshake.
  std::unique_ptr<tarnwick::Listener> ln =
      guard::Listener(o.Access.Guard.get(), std::move(*l), o.Config.Protocol);
  if (o.Config.Protocol == "ftps" && o.Config.TLSMode == "implicit") {
    ln = tls::NewTLSListener(std::move(ln), d_->tls());
  }
  d_->SetListener(std::move(ln));
  Error e = srv_->Listen();
  if (e) d_->SetListener(nullptr);  // closes it, if the engine did not take it
  return e;
}

Error Server::Serve() { return srv_->Serve(); }

Error Server::Stop() {
  // The engine closes its clients itself and waits for them, so every session has left the
  // registry by now; closing the registry's rest only covers a driver bug.
  Error e = srv_->Stop();
  d_->sessions().CloseAll();
  return e;
}

std::string Server::Addr() const { return srv_->Addr(); }
size_t Server::Sessions() const { return d_->sessions().Len(); }
std::vector<session::Info> Server::SessionList() const { return d_->sessions().List(); }
bool Server::Disconnect(std::string_view id) { return d_->sessions().Disconnect(id); }

}  // namespace tarnwick::ftpd
