// Event commands: local programs started for chosen events.
//
// The Runner keeps the enabled commands, turns each matching entry into a job on one shared
// queue and runs the jobs on a small pool of worker threads. A program is started directly
// (never through a shell) with the event's details as whole-argument placeholders ("{path}"),
// as twelve TARNWICK_ environment variables after the inherited ones and, when asked, as the
// entry's JSON on standard input. Its standard output and error are captured together (the
// first 4096 bytes kept), it is killed at its time limit (30 s by default, at most 300 s), and
// its outcome is logged as "command_done" or "command_failed". A full queue drops the job;
// drops are reported as "command_dropped" at most once a minute. Events named "command_..."
// never start commands, so a command cannot trigger itself.
//
// Thread safety: every Runner method may be called from any thread. Deliver may be called under
// the activity buffer's lock: it takes one short lock and never waits or logs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "logbuf/logbuf.h"

namespace tarnwick::hooks {

// What the program uses: four programs at most at once, and 64 waiting jobs.
inline constexpr int kCommandWorkers = 4;
inline constexpr int kCommandQueue = 64;

// Timings of the runner. The defaults are the product's; tests shorten them.
struct RunnerOptions {
  // Time limit of a command whose TimeoutSeconds is 0 (never above 300 s).
  std::chrono::milliseconds default_timeout{30'000};
  // How long the output of an ended program may stay open (held by programs it started).
  std::chrono::milliseconds output_wait{2'000};
  // Period of the drop reports.
  std::chrono::milliseconds report_interval{60'000};
};

class Runner {
 public:
  // Starts `workers` worker threads (at least 1) sharing a queue of `queue_capacity` jobs
  // (at least 1), and the drop reporter. `log` receives the runner's events.
  Runner(Logger log, int workers, int queue_capacity, RunnerOptions options = {});
  // Close with no grace period: running programs are killed, threads joined.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaces the command list with the commands that are not disabled. Queued jobs keep the
  // settings they were queued with.
  void Configure(std::span<const config::CommandConfig> commands);

  // Queues one job per command whose events hold the entry's event name (after trimming the
  // configured names); never waits: a full queue drops the job. Ignores events named
  // "command_..." and does nothing after Close.
  void Deliver(const logbuf::Entry& entry);

  // Stops accepting jobs and lets running and queued jobs finish within `grace`; then kills the
  // programs still running (reported as "killed because the program is stopping"), skips the
  // jobs not started, and joins every thread. Drops counted since the last report are not
  // reported. Later calls do nothing.
  void Close(Duration grace);

 private:
  struct Command;
  using CommandList = std::vector<std::shared_ptr<const Command>>;
  struct Job {
    std::shared_ptr<const Command> cmd;
    std::shared_ptr<const logbuf::Entry> entry;
  };

  void work();
  void run(const Job& job);
  void ReportDropped(const std::stop_token& st);

  const Logger log_;
  const RunnerOptions options_;
  const size_t capacity_;

  // Swapped whole by Configure; Deliver copies the pointer under cmds_mu_ and reads the list
  // without it. (A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's version
  // releases its internal lock with relaxed ordering, which ThreadSanitizer reports as a race.)
  mutable std::mutex cmds_mu_;
  std::shared_ptr<const CommandList> cmds_;  // guarded by cmds_mu_

  std::mutex mu_;
  std::condition_variable jobs_cv_;  // a job was queued, or the queue closed
  std::condition_variable idle_cv_;  // a worker ended
  bool closed_ = false;              // guarded by mu_; no job is queued once set
  std::deque<Job> jobs_;             // guarded by mu_
  int running_ = 0;                  // guarded by mu_: workers not yet ended
  std::atomic<size_t> queued_{0};    // jobs_.size(), readable without mu_

  std::atomic<bool> cancelled_{false};  // running programs are killed, jobs skipped
  UniqueFd cancel_fd_;                  // eventfd, readable once cancelled_ is set
  std::atomic<uint64_t> dropped_{0};    // jobs refused since the last report

  std::mutex rep_mu_;
  std::condition_variable_any rep_cv_;  // only for the reporter's interruptible wait

  std::vector<std::jthread> workers_;
  std::jthread reporter_;
};

// The same operations on a runner that may be absent: they do nothing.
inline void Configure(Runner* r, std::span<const config::CommandConfig> commands) {
  if (r != nullptr) r->Configure(commands);
}
inline void Deliver(Runner* r, const logbuf::Entry& entry) {
  if (r != nullptr) r->Deliver(entry);
}
inline void Close(Runner* r, Duration grace) {
  if (r != nullptr) r->Close(grace);
}

}  // namespace tarnwick::hooks
