// Private to the hooks module (and its tests): the HTTP post of a webhook attempt, the pieces of
// an event command run, and small text helpers.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "logbuf/logbuf.h"

namespace tarnwick::hooks {

// The configured event names with surrounding white space removed, sorted for lookup with
// std::binary_search.
std::vector<std::string> EventSet(std::span<const std::string> events);

// ---- Webhooks --------------------------------------------------------------------------------

// Most code points of an error text kept in a Result.
inline constexpr size_t kMaxResultError = 100;

// `text` when it has at most kMaxResultError code points, else its first 99 followed by "…".
std::string ShortenError(std::string_view text);

// Scheme, host (with its port when given) and path of an address, or nothing when it does not
// parse.
struct AddressParts {
  std::string scheme;
  std::string host;  // with ":port" when the address names one; IPv6 literals in brackets
  std::string path;
};
std::optional<AddressParts> ParseAddress(std::string_view address);

// One HTTP POST with an owned libcurl handle, reused from attempt to attempt so that
// connections can be kept alive. Not thread-safe: one per worker thread.
class Poster {
 public:
  struct Response {
    int status = 0;     // 0: no response
    std::string error;  // why there was no response; the address is not part of it
  };

  Poster() = default;
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // POSTs `body` to `url` with the given header lines ("Name: value"), within `timeout`, without
  // following redirects, reading and discarding at most 64 KiB of the response. A stop request
  // on `stop` aborts the request (the caller checks `stop` afterwards).
  Response Post(const std::string& url, std::span<const std::string> headers, std::string_view body,
                std::chrono::milliseconds timeout, const std::stop_token& stop);

 private:
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

// ---- Event commands ----------------------------------------------------------------------------

// The keys of the event values, in the order of their environment variables.
inline constexpr std::array<std::string_view, 12> kEventKeys = {
    "event",    "user", "ip",     "remote", "path", "target",
    "protocol", "size", "reason", "error",  "time", "id"};

// The twelve values a run receives, in kEventKeys order.
using EventValues = std::array<std::string, kEventKeys.size()>;

// The event values of an entry (see kEventKeys): attributes in their plain text, a missing or
// null one empty, "ip" the host of "remote" when that is host and port, "time" in UTC with whole
// seconds; NUL bytes removed from every value.
EventValues EventValuesOf(const logbuf::Entry& entry);

// "TARNWICK_EVENT=...", "TARNWICK_USER=...", ... in kEventKeys order.
std::vector<std::string> EnvOf(const EventValues& values);

// The configured arguments with whole-argument placeholders ("{path}") replaced by their event
// value; anything else, including an unknown key or a placeholder inside a longer argument, is
// passed unchanged.
std::vector<std::string> ExpandArgs(std::span<const std::string> args, const EventValues& values);

// `inherited` ("NAME=value" texts) without the names that `own` sets, followed by `own`: the
// event values win over inherited variables of the same name.
std::vector<std::string> MergeEnv(std::span<const std::string> inherited,
                                  std::span<const std::string> own);

// A program's output: the first `max` bytes kept, the rest counted as written and dropped, so
// the program is never held up by its output. Used by one thread only.
class Capture {
 public:
  static constexpr size_t kMax = 4096;

  // Keeps what fits below kMax; always reports the full size as written.
  size_t Write(std::string_view bytes);
  // The first `n` kept bytes, each run of invalid UTF-8 replaced by "?", white space trimmed.
  std::string text(size_t n) const;

 private:
  std::string buf_;
};

// What a program run is to do.
struct ProgramSpec {
  std::string path;                       // started directly, never through a shell
  std::vector<std::string> args;          // after the program name
  std::vector<std::string> env;           // "NAME=value", the whole environment
  std::optional<std::string> stdin_data;  // nothing: empty standard input
  Duration time_limit{};
  Duration output_wait{};  // after the program ended, how long its output may stay open
};

struct ProgramOutcome {
  enum class End {
    kNotStarted,  // `error` says why
    kExited,      // `exit_code` holds the status
    kAbnormal,    // ended by a signal we did not send, or its status was lost
    kTimedOut,    // killed at the time limit
    kCancelled,   // killed because `cancel_fd` became readable
  };
  End end = End::kNotStarted;
  int exit_code = -1;  // the exit status when kExited, else -1
  // Why a start failed or an end was abnormal; or, after an exit, that the output stayed open
  // beyond output_wait (or could not be read).
  Error error;
  bool output_timed_out = false;
  Capture output;
};

// Runs one program: standard output and standard error into one pipe and `output`, standard
// input from `stdin_data`, killed with SIGKILL at the time limit or when `cancel_fd` becomes
// readable. Returns once the program has been reaped and its output has ended or output_wait
// has passed. The calling thread must block SIGPIPE.
ProgramOutcome RunProgram(const ProgramSpec& spec, int cancel_fd);

}  // namespace tarnwick::hooks
