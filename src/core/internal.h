// Private to the core module (and its tests): the manager's state, the transfer counters and the
// pure pieces of configuration changes and token handling.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/events.h"
#include "core/core.h"

namespace tarnwick::core {

// The refusal marker: "invalid configuration: <reason>", the reason kept as the cause so that
// a caller can show it alone.
Error Refusal(const Error& reason);
inline Error Refusal(std::string reason) { return Refusal(Error(std::move(reason))); }

// The "error" attribute of a failure report.
inline Attr ErrorAttr(const Error& e) { return Attr{std::string(events::attr::kError), e}; }

// ---- Statistics ------------------------------------------------------------------------------

// A number attribute ("bytes") as a signed 64-bit integer: integers unchanged (unsigned ones
// beyond the signed range wrap as a cast would), floats truncated toward zero, exact decimal
// numbers read back from the saved log taken when they are integers; anything else 0.
int64_t NumberAttr(const logbuf::Entry& entry, std::string_view key);

// The transfer counters: fed by the activity listener under the buffer's mutex, so each update
// takes only this object's own short lock and never logs. `Since` of the held record stays empty.
class Counters {
 public:
  void Count(const logbuf::Entry& entry);
  void Reset();
  core::Stats Get() const;

 private:
  mutable std::mutex mu_;
  core::Stats stats_;  // guarded by mu_
};

// Whether the event is one of the file events RecentFiles picks out.
bool IsFileEvent(std::string_view event);
// The FileEvent of an activity entry.
FileEvent ToFileEvent(const logbuf::Entry& entry);

// ---- Configuration changes --------------------------------------------------------------------

// The saved configuration with "security" and "log" filled with their defaults.
config::Config Effective(const config::Config& cfg);

// `incoming` merged with `current`: the hidden parts taken from `current`, new passwords hashed
// at `bcrypt_cost`. Changes neither argument. Fails with the reason alone (the caller adds the
// refusal marker).
Result<config::Config> Merge(const config::Config& current, const config::Config& incoming,
                             int bcrypt_cost);

// ---- Tokens ----------------------------------------------------------------------------------

// The fixed start of every token.
inline constexpr std::string_view kTokenPrefix = "twk_";

// The shown form of a stored token.
TokenInfo InfoOf(const config::TokenConfig& t);

// ---- The manager's state -------------------------------------------------------------------

struct Manager::Impl {
  Impl(std::string path, config::Config cfg, Logger log, ManagerOptions options);

  Time now() const { return options.Now ? options.Now() : Now(); }

  // REQUIRES: mu held, for all of these.
  Error start();
  Error stop();
  void reconfigure();
  void keepLogs();  // NOLINT(readability-identifier-naming)

  // The background task of one run: reports the run's first failure.
  void watch(const std::shared_ptr<server::Failures>& errs, uint64_t run,
             const std::stop_token& stopping);

  const std::string path;
  const Logger log;
  const ManagerOptions options;
  const server::Builders builders;
  // Built once, reconfigured on every change; each has its own lock.
  std::shared_ptr<guard::Guard> guard;
  std::unique_ptr<hooks::Dispatcher> hooks;
  std::unique_ptr<hooks::Runner> commands;
  Counters stats;

  std::mutex mu;
  std::shared_ptr<logbuf::Buffer> logs;  // guarded by mu
  config::Config cfg;                    // guarded by mu
  config::Config run;                    // guarded by mu
  // Present exactly while the servers run. Shared so that Sessions and Disconnect can use the
  // set after releasing mu while a stop may be under way.
  std::shared_ptr<server::Server> srv;  // guarded by mu
  Time since;                           // guarded by mu
  // The run's watch task; its stop request is the run's stopping signal.
  std::jthread watcher;  // guarded by mu

  // A leaf lock, so that stop may join the watch task while holding mu: the task never takes
  // mu, only this, and nothing is called while it is held.
  mutable std::mutex err_mu;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::string lastErr;    // guarded by err_mu
  uint64_t run_id = 0;    // guarded by err_mu; the current run, 0 while stopped
  uint64_t last_run = 0;  // guarded by err_mu; the last number given to a run
};

}  // namespace tarnwick::core
