// The manager: creation, the activity listener, the saved log, starting, stopping and watching
// the servers, and their status.
#include <chrono>
#include <utility>

#include "base/events.h"
#include "base/fs.h"
#include "core/internal.h"

namespace tarnwick::core {
namespace {

// The activity buffer's window, and the command pool of the program.
constexpr int kLogCapacity = 5000;
// How long Close lets queued commands and deliveries finish, each.
constexpr Duration kCloseWait = std::chrono::seconds(3);

// Starts from the default builders and replaces only the functions that were supplied. A caller
// who sets Sftp alone therefore still gets the default Ftp.
server::Builders BuildersOf(const server::Builders& given) {
  server::Builders b = server::DefaultBuilders();
  if (given.Sftp) b.Sftp = given.Sftp;
  if (given.Ftp) b.Ftp = given.Ftp;
  return b;
}

}  // namespace

Error Refusal(const Error& reason) {
  return WrapAs(ErrorKind::kInvalidConfig, "invalid configuration", reason);
}

// Works on a clone, so the filled-in defaults stay out of cfg: a section the administrator left
// unset is still unset when the configuration is saved.
config::Config Effective(const config::Config& cfg) {
  config::Config run = cfg.Clone();
  run.Security = cfg.SecurityOrDefault();
  run.Log = cfg.LogOrDefault();
  return run;
}

// Members are initialised in declaration order, and builders needs options to be filled before it.
// The parameters are named apart from the members, so log and cfg in the body mean the members and
// not moved-from arguments.
Manager::Impl::Impl(std::string file, config::Config config, Logger logger, ManagerOptions opts)
    : path(std::move(file)),
      log(std::move(logger)),
      options(std::move(opts)),
      builders(BuildersOf(options.Builders)),
      cfg(std::move(config)) {
  // Must come first: the guard, the dispatcher and the runner below all take their settings from
  // run.
  run = Effective(cfg);
  guard = guard::Guard::New(log, run.SecurityOrDefault(), options.GuardClock);
  hooks = std::make_unique<hooks::Dispatcher>(log, "tarnwick/" + std::string(kVersion),
                                              options.Dispatcher);
  hooks->Configure(run.Hooks);
  commands = std::make_unique<hooks::Runner>(log, hooks::kCommandWorkers, hooks::kCommandQueue,
                                             options.Runner);
  commands->Configure(run.Commands);
}

std::unique_ptr<Manager> Manager::New(std::string path, config::Config cfg, Logger log,
                                      ManagerOptions options) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Manager>(new Manager(
      std::make_unique<Impl>(std::move(path), std::move(cfg), std::move(log), std::move(options))));
}

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() {
  std::shared_ptr<logbuf::Buffer> logs;
  {
    // Stops while the listener is still attached and the parts it calls still exist. The result is
    // dropped because a destructor has nobody to return it to.
    std::lock_guard lock(impl_->mu);
    (void)impl_->stop();
    logs = impl_->logs;
  }
  // The buffer outlives the manager (the program's logger holds it): its listener must not call
  // into the parts freed below. Notify waits for a listener call in progress.
  if (logs) logs->Notify(nullptr);
}

void Manager::KeepLogs(std::shared_ptr<logbuf::Buffer> buffer) {
  std::lock_guard lock(impl_->mu);
  // A null buffer is accepted: no listener is registered and keepLogs returns at once.
  impl_->logs = std::move(buffer);
  if (impl_->logs) {
    // Runs under the buffer's mutex for every entry: only the counters' and the hooks' own short
    // locks are taken here, never mu, and nothing logs or waits.
    impl_->logs->Notify([impl = impl_.get()](const logbuf::Entry& e) {
      impl->stats.Count(e);
      impl->hooks->Deliver(e);
      impl->commands->Deliver(e);
    });
  }
  impl_->keepLogs();
}

// Failures here are logged and not returned, so the manager goes on working without a saved log.
void Manager::Impl::keepLogs() {
  if (!logs) return;
  logs->SetCapacity(kLogCapacity);
  const config::LogConfig settings = run.LogOrDefault();
  auto data = cfg.DataPath();
  if (!data) {
    log.Error(events::kLogNotSaved, {ErrorAttr(data.error())});
    return;
  }
  // With Save off, keep is passed on with its default fields, which asks for no saved log.
  logbuf::Keep keep;
  if (settings.Save) {
    keep.Dir = JoinPath(*data, "logs");
    keep.MaxAge = std::chrono::hours(24) * settings.RetentionDays;
    // MaxMB counts units of 1,048,576 bytes, so 10 becomes 10,485,760. The line above turns 30
    // days into 720 hours in the same way.
    keep.MaxBytes = settings.MaxMB * 1'048'576;
  }
  if (Error e = logs->Keep(keep)) {
    log.Error(events::kLogNotSaved, {ErrorAttr(e)});
  }
}

Error Manager::Start() {
  std::lock_guard lock(impl_->mu);
  return impl_->start();
}

// Starting twice is harmless: when a run exists, this returns success and leaves its counters,
// start time and watch task alone.
Error Manager::Impl::start() {
  if (srv) return Error();
  // Cleared before the servers exist, because a transfer may be counted as soon as they accept
  // clients and a later reset would lose it. A failed start therefore also leaves the counters at
  // zero.
  stats.Reset();
  auto started = server::Server::Start(run, guard, log, builders);
  if (!started) {
    {
      // The inner block releases err_mu before the failure is logged, since nothing may be called
      // while that lock is held.
      std::lock_guard el(err_mu);
      lastErr = started.error().message();
    }
    log.Error(events::kStartFailed, {ErrorAttr(started.error())});
    return started.error();
  }
  srv = std::move(*started);
  since = now();
  uint64_t id;
  {
    std::lock_guard el(err_mu);
    lastErr.clear();
    // Numbers only go up and are not reused after a stop: the first run gets 1, stop sets run_id
    // to 0, and the next run gets 2. Incrementing first keeps 0 free to mean stopped.
    id = run_id = ++last_run;
  }
  // Started last, once run_id is set and the old error cleared. Earlier, a quick failure could
  // miss its run number or be wiped by the clear. The task holds its own share of the failure
  // list, so it does not depend on srv staying set.
  watcher =
      std::jthread([this, errs = srv->Errs(), id](std::stop_token st) { watch(errs, id, st); });
  return Error();
}

// Handles one failure and ends. It does not stop the servers, so Status can report Running
// together with an Error.
void Manager::Impl::watch(const std::shared_ptr<server::Failures>& errs, uint64_t id,
                          const std::stop_token& stopping) {
  std::optional<Error> failure = errs->Wait(stopping);
  if (!failure) return;
  log.Error(events::kServerFailed, {ErrorAttr(*failure)});
  std::lock_guard el(err_mu);
  // A failure of a run that has been stopped meanwhile is never shown for a later state.
  if (run_id == id) lastErr = failure->message();
}

Error Manager::Stop() {
  std::lock_guard lock(impl_->mu);
  return impl_->stop();
}

Error Manager::Impl::stop() {
  if (!srv) return Error();
  // Requested before the listeners close: from here on the run is ending on purpose, and the task
  // need not wait for its failures.
  watcher.request_stop();
  Error stopped = srv->Stop();
  // Drops only the manager's share. A Sessions or Disconnect call that copied the pointer earlier
  // keeps the set alive until it returns.
  srv.reset();
  {
    std::lock_guard el(err_mu);
    lastErr.clear();
    // Done before the join below. If the task of run 3 already holds a failure, it then compares 3
    // with 0 and leaves lastErr empty.
    run_id = 0;
  }
  // The task never takes mu, so it ends promptly once the signal has fired.
  watcher = std::jthread();
  // Logged after the join, so a failure record from the watch task cannot follow it.
  log.Info(events::kStopped);
  return stopped;
}

// Does not take mu, so the waits, up to 6 s together, do not hold up callers that need it.
void Manager::Close() {
  hooks::Close(impl_->commands.get(), kCloseWait);
  hooks::Close(impl_->hooks.get(), kCloseWait);
}

core::Status Manager::Status() {
  std::lock_guard lock(impl_->mu);
  core::Status st;
  st.Running = impl_->srv != nullptr;
  if (st.Running) st.Since = impl_->since;
  {
    // Taken inside mu, the same order as in start and stop. The reverse order could deadlock with
    // them.
    std::lock_guard el(impl_->err_mu);
    st.Error = impl_->lastErr;
  }
  const auto& servers = impl_->cfg.Servers;
  st.Servers.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const config::ServerConfig& s = servers[i];
    ServerStatus ss{.Protocol = s.Protocol, .Address = s.Addr(), .Disabled = s.Disabled};
    if (impl_->srv && !s.Disabled) {
      ss.Running = true;
      // The index is the position in cfg.Servers with disabled entries counted, and the server set
      // is asked by that same number. The order of servers in cfg and run must therefore agree.
      ss.Address = impl_->srv->Addr(i);
      ss.Sessions = static_cast<int64_t>(impl_->srv->Sessions(i));
    }
    st.Servers.push_back(std::move(ss));
  }
  return st;
}

std::vector<session::Info> Manager::Sessions() {
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(impl_->mu);
    // Copying the shared pointer lets the call below run without mu, even while a stop resets the
    // manager's own pointer.
    srv = impl_->srv;
  }
  if (!srv) return {};
  return srv->SessionList();
}

bool Manager::Disconnect(std::string_view id) {
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(impl_->mu);
    srv = impl_->srv;
  }
  return srv != nullptr && srv->Disconnect(id);
}

// The guard pointer is set in the constructor and the guard has its own lock, so mu is not needed
// here.
std::vector<guard::Block> Manager::Blocks() { return guard::Blocks(impl_->guard.get()); }

bool Manager::Unblock(std::string_view address) {
  return guard::Unblock(impl_->guard.get(), address);
}

std::vector<hooks::Result> Manager::WebhookResults() { return hooks::Results(impl_->hooks.get()); }

config::Config Manager::Saved() {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.Clone();
}

// Writes every key, also for false, 0 or an empty text, so readers need not handle missing ones.
void WriteJSON(JsonWriter& w, const ServerStatus& s) {
  w.BeginObject();
  w.Key("protocol");
  w.String(s.Protocol);
  w.Key("address");
  w.String(s.Address);
  w.Key("running");
  w.Bool(s.Running);
  w.Key("disabled");
  w.Bool(s.Disabled);
  w.Key("sessions");
  w.Int(s.Sessions);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Key("version");
  w.String(s.Version);
  w.Key("running");
  w.Bool(s.Running);
  if (s.Since) {
    w.Key("since");
    w.Time(*s.Since);
  }
  if (!s.Error.empty()) {
    w.Key("error");
    w.String(s.Error);
  }
  w.Key("servers");
  w.BeginArray();
  for (const ServerStatus& ss : s.Servers) WriteJSON(w, ss);
  w.EndArray();
  w.EndObject();
}

}  // namespace tarnwick::core
