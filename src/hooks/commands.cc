/*
 * Turns log entries into runs of local programs through one bounded queue and a fixed set of
 * worker threads. Deliver matches an entry against the current command list and queues jobs under
 * mu_; work takes them off one at a time and hands each to run, which prepares the program's
 * input, waits in RunProgram and logs the outcome. queued_ mirrors the queue length so that a full
 * queue can be answered without mu_, and dropped_ gathers refused jobs for the reporter thread.
 * Close sets closed_ first and cancelled_ only after the grace period, which separates draining
 * the queue from cutting it short.
 */
#include "hooks/commands.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/events.h"
#include "hooks/internal.h"

extern char** environ;  // NOLINT: the process environment, inherited by every program

namespace tarnwick::hooks {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kLongestTimeLimitSeconds = 300;
// Output reported in an event; the capture keeps more for nothing but this prefix.
constexpr size_t kOutputInEvent = 1024;

std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  // environ itself is null after clearenv, hence the check before the dereference.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A program that closes its input early must not kill the server with SIGPIPE when its input is
// written; the write fails with EPIPE instead (see RunProgram).
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct Runner::Command {
  config::CommandConfig cfg;
  std::vector<std::string> events;  // EventSet of cfg.Events

  // The search relies on the order EventSet gives the list. An empty list matches nothing here,
  // unlike a webhook's, which then takes every event.
  bool Wants(std::string_view event) const {
    return std::binary_search(events.begin(), events.end(), event);
  }
};

Runner::Runner(Logger log, int workers, int queue_capacity, RunnerOptions options)
    : log_(std::move(log)),
      options_(options),
      capacity_(static_cast<size_t>(std::max(1, queue_capacity))),
      // Should this fail (no fds left), programs still end at their time limit; only Close
      // can no longer cut them short.
      cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Set before the first thread starts: each worker subtracts itself when it ends, and Close waits
  // for 0.
  running_ = std::max(1, workers);
  workers_.reserve(static_cast<size_t>(running_));
  for (int i = 0; i < running_; ++i) workers_.emplace_back([this] { work(); });
  reporter_ = std::jthread([this](std::stop_token st) { ReportDropped(st); });
}

Runner::~Runner() { Close(Duration::zero()); }

void Runner::Configure(std::span<const config::CommandConfig> commands) {
  auto list = std::make_shared<CommandList>();
  for (const config::CommandConfig& c : commands) {
    if (c.Disabled) continue;
    list->push_back(std::make_shared<const Command>(Command{c, EventSet(c.Events)}));
  }
  // The settings are copied before the lock is taken, so Deliver does not wait for that work.
  std::lock_guard lock(cmds_mu_);
  cmds_ = std::move(list);
}

void Runner::Deliver(const logbuf::Entry& entry) {
  if (entry.Event.starts_with(events::kCommandPrefix)) return;
  std::shared_ptr<const CommandList> cmds;
  {
    std::lock_guard lock(cmds_mu_);
    cmds = cmds_;
  }
  if (!cmds) return;
  const auto matches = static_cast<uint64_t>(std::count_if(
      cmds->begin(), cmds->end(), [&](const auto& c) { return c->Wants(entry.Event); }));
  if (matches == 0) return;
  // A full queue is the common case under load: answer it without the lock or a copy.
  if (queued_.load(std::memory_order_relaxed) >= capacity_) {
    // Counts jobs, not entries: an entry wanted by three commands adds 3.
    dropped_.fetch_add(matches, std::memory_order_relaxed);
    return;
  }
  // Copied before mu_ is taken, once for all jobs of this entry.
  auto shared = std::make_shared<const logbuf::Entry>(entry);
  uint64_t dropped = 0;
  int queued = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& c : *cmds) {
      if (!c->Wants(entry.Event)) continue;
      // Decides under the lock, since the earlier look at queued_ may be out of date. With
      // capacity 64, 63 jobs waiting and two matches, the first is queued and the second dropped.
      if (jobs_.size() >= capacity_) {
        ++dropped;
        continue;
      }
      jobs_.push_back(Job{c, shared});
      ++queued;
    }
    queued_.store(jobs_.size(), std::memory_order_relaxed);
  }
  if (dropped > 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
  for (int i = 0; i < queued; ++i) jobs_cv_.notify_one();
}

void Runner::Close(Duration grace) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  jobs_cv_.notify_all();
  {
    std::unique_lock lock(mu_);
    // The wait gives up mu_, so workers go on taking queued jobs during the grace period. A grace
    // of zero only checks whether they have all ended.
    idle_cv_.wait_for(lock, grace, [&] { return running_ == 0; });
  }
  // The flag stops jobs not yet started, the eventfd those inside RunProgram. A worker that passed
  // the check in run just before this still finds the descriptor readable.
  cancelled_.store(true);
  if (cancel_fd_.valid()) {
    const uint64_t one = 1;
    // Stays readable from now on, so every running and later poll sees it.
    (void)!write(cancel_fd_.get(), &one, sizeof one);
  }
  for (std::jthread& w : workers_) {
    if (w.joinable()) w.join();
  }
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
}

void Runner::work() {
  // A signal mask belongs to one thread, so every worker sets its own before its first job.
  BlockSigpipe();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      jobs_cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
      // Empty after the wait means closed. While jobs remain the loop goes on even when closed,
      // which is how the queue drains; after cancellation run returns at once for each of them.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
    }
    run(job);
  }
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  idle_cv_.notify_all();
}

void Runner::run(const Job& job) {
  if (cancelled_.load()) return;  // closing: jobs not started are skipped silently
  const config::CommandConfig& cfg = job.cmd->cfg;
  const logbuf::Entry& entry = *job.entry;

  // A configured 600 becomes 300 s; 0 or less takes the default, which is capped in the same way.
  const Duration limit =
      cfg.TimeoutSeconds > 0
          ? Duration(std::chrono::seconds(std::min(cfg.TimeoutSeconds, kLongestTimeLimitSeconds)))
          : std::min<Duration>(options_.default_timeout,
                               std::chrono::seconds(kLongestTimeLimitSeconds));
  const EventValues values = EventValuesOf(entry);
  ProgramSpec spec{
      .path = cfg.Path,
      .args = ExpandArgs(cfg.Args, values),
      .env = MergeEnv(InheritedEnv(), EnvOf(values)),
      .stdin_data = cfg.Stdin ? std::optional<std::string>(logbuf::ToJSON(entry)) : std::nullopt,
      .time_limit = limit,
      .output_wait = options_.output_wait,
  };

  const auto start = Steady::now();
  const ProgramOutcome o = RunProgram(spec, cancel_fd_.get());
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();

  // Stays the program's own status only for kExited; the other endings report -1.
  int exit = o.exit_code;
  std::string error;
  switch (o.end) {
    case ProgramOutcome::End::kTimedOut:
      exit = -1;
      error = "timed out after " + Value(limit).Text() + " and was killed";
      break;
    case ProgramOutcome::End::kCancelled:
      exit = -1;
      error = "killed because the program is stopping";
      break;
    case ProgramOutcome::End::kExited:
      // Status 3 gives "exit status 3". Status 0 with a capture error is still logged as failed,
      // with exit 0 beside the error text.
      if (exit != 0) {
        error = "exit status " + std::to_string(exit);
      } else if (o.error) {
        error = o.error.message();  // ended well, but its output did not
      }
      break;
    case ProgramOutcome::End::kNotStarted:
    case ProgramOutcome::End::kAbnormal:
      exit = -1;
      error = o.error ? o.error.message() : "the program failed";
      break;
  }

  const std::string output = o.output.text(kOutputInEvent);
  std::vector<Attr> attrs = {
      {events::attr::kName, cfg.Name},
      {events::attr::kEvent, entry.Event},
      {events::attr::kDurationMs, duration_ms},
      {events::attr::kExit, exit},
  };
  // The error text alone decides level and event name, so each failing case above must leave it
  // non-empty.
  const bool failed = !error.empty();
  if (failed) attrs.push_back({events::attr::kError, error});
  if (!output.empty()) attrs.push_back({events::attr::kOutput, output});
  log_.Log(failed ? Level::kWarn : Level::kInfo,
           failed ? events::kCommandFailed : events::kCommandDone, attrs);
}

void Runner::ReportDropped(const std::stop_token& st) {
  for (;;) {
    {
      std::unique_lock lock(rep_mu_);
      // The predicate is always false, so a spurious wakeup goes back to sleep; only the interval
      // or a stop request ends the wait.
      rep_cv_.wait_for(lock, st, options_.report_interval, [] { return false; });
    }
    if (st.stop_requested()) return;
    // Reads and clears in one step, so a job dropped at the same moment counts in this report or
    // the next and is not lost.
    const uint64_t n = dropped_.exchange(0, std::memory_order_relaxed);
    if (n > 0)
      log_.Warn(events::kCommandDropped,
                {{events::attr::kCount, n}, {events::attr::kReason, events::kReasonQueueFull}});
  }
}

}  // namespace tarnwick::hooks
