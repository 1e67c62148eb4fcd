// Webhooks: activity entries posted as JSON, optionally signed, to configured web addresses.
//
// The Dispatcher runs one worker thread per enabled webhook, each with a queue of 256 entries.
// Deliver offers an entry to every interested queue without ever waiting: a full queue drops the
// entry and counts it. A worker posts its entries one at a time, retrying a request that got no
// response, a 5xx or a 429 after 1 s and again after 5 s, keeps the outcome in a short list of
// recent results, and reports dropped entries ("hook_dropped") and failed deliveries
// ("hook_failed") at most once a minute each. Events named "hook_..." are never posted, so the
// dispatcher's own reports cannot loop.
//
// Thread safety: every Dispatcher method may be called from any thread. Deliver may be called
// under the activity buffer's lock: it takes only short, non-blocking locks and never logs.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "logbuf/logbuf.h"

namespace tarnwick::hooks {

// The User-Agent of webhook requests.
inline constexpr std::string_view kUserAgent = "tarnwick/1.0.0";

// The outcome of delivering one entry to one webhook.
struct Result {
  tarnwick::Time Time;  // when the delivery ended
  std::string Event;    // the entry's event name
  std::string Host;     // host of the address, with its port when it has one; empty if unparsable
  bool OK = false;      // a 2xx status was received
  int Status = 0;       // HTTP status of the last attempt; 0 when it got no response
  std::string Error;    // only when the last attempt got no response: at most 100 code points
  int Attempts = 0;     // 1 to 3

  friend bool operator==(const Result&, const Result&) = default;
};

// Writes `r` as a JSON object: "time", "event", "host", "ok", "status" (left out when 0),
// "error" (left out when empty), "attempts".
void WriteJSON(JsonWriter& w, const Result& r);

// "sha256=" followed by the lower-case hexadecimal HMAC-SHA256 of `body` keyed with `secret`.
std::string Sign(std::string_view secret, std::string_view body);

// `address` reduced to scheme, host (with port) and path: user information, query and fragment
// are removed. Empty when it does not parse. Use it wherever an address is logged.
std::string SafeURL(std::string_view address);

// Timings of the dispatcher. The defaults are the product's; tests shorten them.
struct DispatcherOptions {
  // Whole request: connecting, sending, waiting for and reading the response.
  std::chrono::milliseconds request_timeout{10'000};
  // Waits before the second and the third attempt.
  std::chrono::milliseconds first_retry_wait{1'000};
  std::chrono::milliseconds second_retry_wait{5'000};
  // Least time between two "hook_dropped" or two "hook_failed" reports of one webhook, and the
  // period of a worker's idle tick.
  std::chrono::milliseconds report_interval{60'000};
};

class Dispatcher {
 public:
  // A dispatcher without webhooks. `log` receives "hook_dropped" and "hook_failed";
  // `user_agent` is the User-Agent header (kUserAgent in the program).
  Dispatcher(Logger log, std::string user_agent, DispatcherOptions options = {});
  // Cancels every worker (as Close with no time) and joins every thread.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Brings the workers in line with `hooks`: one per webhook that is not disabled. A worker whose
  // settings are unchanged (address, secret, disabled flag, event names in order) carries on
  // with its queue; the others are cancelled, their queued entries discarded and a request or
  // wait in progress aborted without a result or report. Does nothing after Close.
  void Configure(std::span<const config::HookConfig> hooks);

  // Offers the entry to every worker whose events are empty or hold its event name; never waits.
  // Entries whose event name starts with "hook_" are ignored.
  void Deliver(const logbuf::Entry& entry);

  // The recent results (at most 30), newest first.
  std::vector<Result> Results() const;

  // Stops accepting entries and lets every worker deliver what it has queued, with retries and
  // waits, within `limit`. Workers still busy when the limit passes are cancelled and Close
  // returns at once; their threads end shortly after and are joined by the destructor.
  // Later calls do nothing.
  void Close(Duration limit);

 private:
  class Worker;

  // Appends a result, keeping the newest 30.
  void record(Result r);

  const Logger log_;
  const std::string user_agent_;
  const DispatcherOptions options_;

  mutable std::mutex res_mu_;
  std::deque<Result> results_;  // guarded by res_mu_; oldest first

  mutable std::shared_mutex mu_;
  bool closed_ = false;                                     // guarded by mu_
  std::map<std::string, std::unique_ptr<Worker>> workers_;  // guarded by mu_; by address
  // Cancelled workers whose threads may still be finishing; guarded by mu_. Joined when found
  // ended by a later Configure, or by the destructor.
  std::vector<std::unique_ptr<Worker>> retired_;
};

// The same operations on a dispatcher that may be absent: they do nothing, or give no results.
inline void Configure(Dispatcher* d, std::span<const config::HookConfig> hooks) {
  if (d != nullptr) d->Configure(hooks);
}
inline void Deliver(Dispatcher* d, const logbuf::Entry& entry) {
  if (d != nullptr) d->Deliver(entry);
}
inline std::vector<Result> Results(const Dispatcher* d) {
  return d != nullptr ? d->Results() : std::vector<Result>{};
}
inline void Close(Dispatcher* d, Duration limit) {
  if (d != nullptr) d->Close(limit);
}

}  // namespace tarnwick::hooks
