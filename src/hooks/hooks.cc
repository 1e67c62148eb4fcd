#include "hooks/hooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/events.h"
#include "base/text.h"
#include "hooks/internal.h"

namespace tarnwick::hooks {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kQueueCapacity = 256;
constexpr size_t kMaxResults = 30;
constexpr int kMaxAttempts = 3;

// Equal settings keep a running worker (and its queue). HasSecret only concerns the page.
bool SameSettings(const config::HookConfig& a, const config::HookConfig& b) {
  return a.URL == b.URL && a.Secret == b.Secret && a.Disabled == b.Disabled && a.Events == b.Events;
}

// SECURITY: the event name goes into a header line; a CR or LF in it would let it add headers
// or split the request. Such a value is refused, as HTTP clients of the Go family do.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------------------

std::string ShortenError(std::string_view text) {
  if (RuneCount(text) <= kMaxResultError) return std::string(text);
  size_t end = 0;
  for (size_t i = 0; i + 1 < kMaxResultError; ++i) {
    size_t size = 0;
    DecodeRune(text.substr(end), size);
    end += size;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string Sign(std::string_view secret, std::string_view body) {
  // HMAC refuses a null key pointer, which an empty view may carry.
  static const unsigned char kNothing = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNothing) : secret.data();
  const auto* data = body.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(body.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, body.size(), mac, &len) ==
      nullptr) {
    len = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0x0f];
  }
  return out;
}

std::string SafeURL(std::string_view address) {
  std::optional<AddressParts> p = ParseAddress(address);
  if (!p) return "";
  return p->scheme + "://" + p->host + p->path;
}

void WriteJSON(JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Key("time");
  w.Time(r.Time);
  w.Key("event");
  w.String(r.Event);
  w.Key("host");
  w.String(r.Host);
  w.Key("ok");
  w.Bool(r.OK);
  if (r.Status != 0) {
    w.Key("status");
    w.Int(r.Status);
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.Key("attempts");
  w.Int(r.Attempts);
  w.EndObject();
}

// ---- Worker ----------------------------------------------------------------------------------

// One webhook's queue and the thread that delivers it. Cancelling (a stop request on the
// thread) discards the queue and aborts a request or retry wait in progress.
class Dispatcher::Worker {
 public:
  Worker(Dispatcher* d, const config::HookConfig& hook)
      : d_(d),
        hook_(hook),
        events_(EventSet(hook.Events)),
        address_(ParseAddress(hook.URL)),
        safe_url_(SafeURL(hook.URL)),
        thread_([this](std::stop_token st) { run(st); }) {}

  // Joins the thread (after a stop request, through std::jthread).
  ~Worker() = default;

  const config::HookConfig& hook() const { return hook_; }

  bool Wants(std::string_view event) const {
    return events_.empty() || std::binary_search(events_.begin(), events_.end(), event);
  }

  // Queues the entry when there is room, else counts it as dropped. Never waits for the worker:
  // the lock below is only ever held for queue operations. `shared` is the one copy of the entry
  // given to every queue; it is made by the first queue with room.
  void Offer(const logbuf::Entry& entry, std::shared_ptr<const logbuf::Entry>& shared) {
    // A full queue is the common case under load: answer it without the lock.
    if (queued_.load(std::memory_order_relaxed) >= kQueueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!shared) shared = std::make_shared<const logbuf::Entry>(entry);
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueCapacity || closed_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      wake = queue_.empty();  // otherwise the worker is busy or already woken
      queue_.push_back(shared);
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    if (wake) cv_.notify_one();
  }

  // No more entries; the worker ends once it has delivered what is queued.
  void CloseQueue() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void Cancel() { thread_.request_stop(); }

  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // True when the worker ended before `deadline`.
  bool WaitDone(Steady::time_point deadline) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_until(lock, deadline, [&] { return done_; });
  }

 private:
  void run(const std::stop_token& st) {
    const auto interval = d_->options_.report_interval;
    auto next_tick = Steady::now() + interval;
    while (!st.stop_requested()) {
      std::shared_ptr<const logbuf::Entry> entry;
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, st, next_tick, [&] { return !queue_.empty() || closed_; });
        if (st.stop_requested()) break;
        if (!queue_.empty()) {
          entry = std::move(queue_.front());
          queue_.pop_front();
          queued_.store(queue_.size(), std::memory_order_relaxed);
        } else if (closed_) {
          break;
        }
      }
      if (entry) {
        send(*entry, st);
      } else {
        next_tick = Steady::now() + interval;
      }
      if (st.stop_requested()) break;
      ReportDropped();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  void send(const logbuf::Entry& entry, const std::stop_token& st) {
    const std::string body = logbuf::ToJSON(entry);
    Poster::Response r;
    int attempts = 1;
    for (;; ++attempts) {
      r = post(entry.Event, body, st);
      if (st.stop_requested()) return;
      if (r.status >= 200 && r.status <= 299) {
        d_->record(Result{.Time = Now(),
                          .Event = entry.Event,
                          .Host = host(),
                          .OK = true,
                          .Status = r.status,
                          .Error = "",
                          .Attempts = attempts});
        return;
      }
      const bool retryable = r.status == 0 || r.status >= 500 || r.status == 429;
      if (!retryable || attempts == kMaxAttempts) break;
      const auto wait =
          attempts == 1 ? d_->options_.first_retry_wait : d_->options_.second_retry_wait;
      if (!sleep(wait, st)) return;
    }
    d_->record(Result{.Time = Now(),
                      .Event = entry.Event,
                      .Host = host(),
                      .OK = false,
                      .Status = r.status,
                      .Error = r.status == 0 ? ShortenError(r.error) : "",
                      .Attempts = attempts});
    const auto now = Steady::now();
    if (last_fail_ && now - *last_fail_ < d_->options_.report_interval) return;
    last_fail_ = now;
    if (r.status == 0) {
      d_->log_.Warn(events::kHookFailed,
                    {{events::attr::kURL, safe_url_}, {events::attr::kError, r.error}});
    } else {
      d_->log_.Warn(events::kHookFailed,
                    {{events::attr::kURL, safe_url_}, {events::attr::kStatus, r.status}});
    }
  }

  Poster::Response post(std::string_view event, const std::string& body,
                        const std::stop_token& st) {
    if (!address_) return {0, "invalid address"};
    if (!ValidHeaderValue(event)) return {0, "invalid value of header X-Tarnwick-Event"};
    std::vector<std::string> headers = {
        "Content-Type: application/json",
        "User-Agent: " + d_->user_agent_,
        "X-Tarnwick-Event: " + std::string(event),
    };
    if (!hook_.Secret.empty()) {
      headers.push_back("X-Tarnwick-Signature: " + Sign(hook_.Secret, body));
    }
    return poster_.Post(hook_.URL, headers, body, d_->options_.request_timeout, st);
  }

  // Waits `d` unless cancelled first; false when cancelled.
  bool sleep(std::chrono::milliseconds d, const std::stop_token& st) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
  }

  void ReportDropped() {
    if (dropped_.load(std::memory_order_relaxed) == 0) return;
    const auto now = Steady::now();
    if (last_drop_ && now - *last_drop_ < d_->options_.report_interval) return;
    last_drop_ = now;
    const uint64_t n = dropped_.exchange(0, std::memory_order_relaxed);
    d_->log_.Warn(events::kHookDropped, {{events::attr::kURL, safe_url_},
                                         {events::attr::kCount, n},
                                         {events::attr::kReason, events::kReasonQueueFull}});
  }

  std::string host() const { return address_ ? address_->host : ""; }

  Dispatcher* const d_;
  const config::HookConfig hook_;
  const std::vector<std::string> events_;  // sorted; empty: every event
  const std::optional<AddressParts> address_;
  const std::string safe_url_;

  std::atomic<size_t> queued_{0};     // queue_.size(), readable without mu_
  std::atomic<uint64_t> dropped_{0};  // entries refused since the last report

  std::mutex mu_;
  std::condition_variable_any cv_;   // the queue or closed_ changed; also the retry waits
  std::condition_variable done_cv_;  // done_ became true
  std::deque<std::shared_ptr<const logbuf::Entry>> queue_;  // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  bool done_ = false;                                       // guarded by mu_

  // Used by the worker thread only.
  Poster poster_;
  std::optional<Steady::time_point> last_drop_;  // none: long ago
  std::optional<Steady::time_point> last_fail_;

  std::jthread thread_;  // last: starts once everything above exists, and is joined first
};

// ---- Dispatcher ------------------------------------------------------------------------------

Dispatcher::Dispatcher(Logger log, std::string user_agent, DispatcherOptions options)
    : log_(std::move(log)), user_agent_(std::move(user_agent)), options_(options) {}

Dispatcher::~Dispatcher() {
  Close(Duration::zero());
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::unique_lock lock(mu_);
    all = std::move(retired_);
    for (auto& [url, w] : workers_) all.push_back(std::move(w));
    workers_.clear();
  }
  all.clear();  // joins every thread while the members they use still exist
}

void Dispatcher::Configure(std::span<const config::HookConfig> hooks) {
  // Threads of new workers are started before the write lock is taken: Deliver, which runs
  // under the activity buffer's lock, waits for that lock only while maps are swapped.
  std::map<std::string, std::unique_ptr<Worker>> started;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
    for (const config::HookConfig& hook : hooks) {
      if (hook.Disabled || started.contains(hook.URL)) continue;
      auto old = workers_.find(hook.URL);
      if (old == workers_.end() || !SameSettings(old->second->hook(), hook)) {
        started.emplace(hook.URL, std::make_unique<Worker>(this, hook));
      }
    }
  }
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::unique_lock lock(mu_);
    std::map<std::string, std::unique_ptr<Worker>> next;
    if (!closed_) {
      for (const config::HookConfig& hook : hooks) {
        if (hook.Disabled || next.contains(hook.URL)) continue;  // addresses are unique when valid
        auto old = workers_.find(hook.URL);
        auto fresh = started.find(hook.URL);
        if (old != workers_.end() && SameSettings(old->second->hook(), hook)) {
          next.emplace(hook.URL, std::move(old->second));
          workers_.erase(old);
        } else if (fresh != started.end() && SameSettings(fresh->second->hook(), hook)) {
          next.emplace(hook.URL, std::move(fresh->second));
          started.erase(fresh);
        } else {  // only when another Configure ran in between
          next.emplace(hook.URL, std::make_unique<Worker>(this, hook));
        }
      }
    }
    // What is left over: replaced workers, and workers started for nothing.
    for (auto* left : {&workers_, &started}) {
      for (auto& [url, w] : *left) {
        w->Cancel();
        retired_.push_back(std::move(w));
      }
    }
    if (!closed_) workers_ = std::move(next);
    // Workers cancelled earlier that have ended can be joined without waiting.
    auto ended_begin = std::stable_partition(retired_.begin(), retired_.end(),
                                             [](const auto& w) { return !w->Done(); });
    std::move(ended_begin, retired_.end(), std::back_inserter(ended));
    retired_.erase(ended_begin, retired_.end());
  }
}

void Dispatcher::Deliver(const logbuf::Entry& entry) {
  if (entry.Event.starts_with(events::kHookPrefix)) return;
  std::shared_ptr<const logbuf::Entry> shared;
  std::shared_lock lock(mu_);
  for (const auto& [url, w] : workers_) {
    if (w->Wants(entry.Event)) w->Offer(entry, shared);
  }
}

std::vector<Result> Dispatcher::Results() const {
  std::lock_guard lock(res_mu_);
  return {results_.rbegin(), results_.rend()};
}

void Dispatcher::Close(Duration limit) {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [url, w] : workers_) workers.push_back(std::move(w));
    workers_.clear();
  }
  for (auto& w : workers) w->CloseQueue();
  const auto deadline = Steady::now() + limit;
  bool in_time = true;
  for (auto& w : workers) {
    if (!w->WaitDone(deadline)) {
      in_time = false;
      break;
    }
  }
  for (auto& w : workers) w->Cancel();
  if (in_time) return;  // `workers` joins threads that have already ended
  std::unique_lock lock(mu_);
  for (auto& w : workers) retired_.push_back(std::move(w));
}

void Dispatcher::record(Result r) {
  std::lock_guard lock(res_mu_);
  if (results_.size() >= kMaxResults) results_.pop_front();
  results_.push_back(std::move(r));
}

}  // namespace tarnwick::hooks
