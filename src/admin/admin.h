// The administration handler: the page's files and the JSON API under "/api/", as a plain
// function from a Request to a Response. It has no network code: the desktop window calls it
// in-process through its URI scheme, and the network host (http_host.h) puts it on a port.
//
// Modes, fixed when built: desktop (Desktop callbacks given: no sign-in, the dialog routes exist)
// and network (sign-in with the administrator password, a session cookie, API tokens, lockout).
//
// Thread safety: Serve may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "logbuf/logbuf.h"

namespace tarnwick::core {
class Manager;
}

namespace tarnwick::admin {

// The largest request body the API reads; a host reads at most one byte more, so that the
// handler can tell a body past the cap.
inline constexpr size_t kMaxBody = 1 << 20;

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string Method;           // "GET", "POST", ...
  std::string Path;             // the URL's path, percent-decoding left to the handler
  std::string Query;            // the text after "?", without it; empty when none
  std::vector<Header> Headers;  // as received; names are matched ignoring case
  std::string Remote;           // the peer's "host:port"; empty in-process
  std::string Body;             // at most kMaxBody + 1 bytes (more is cut off by the host)
  // Set by a host that saw a declared body length past kMaxBody and read none of it; the
  // handler treats it as a body past the cap.
  bool BodyTooLarge = false;

  // The first header of that name (ASCII case ignored), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

// Writes one piece of a streamed body; false when the peer has gone (the writer stops then).
using BodySink = std::function<bool(std::string_view piece)>;

struct Response {
  int Status = 200;
  std::vector<Header> Headers;
  std::string Body;
  // When set, the body is produced by calling it with a sink instead of from Body (the CSV
  // export streams a saved log of any size this way). It runs after the headers are sent, on the
  // thread that sends the response.
  std::function<void(const BodySink&)> Stream;

  // The first header of that name (ASCII case ignored), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

// The desktop callbacks. An empty path with no error means the person cancelled.
struct Desktop {
  std::function<Result<std::string>(const std::string& current)> ChooseFolder;
  std::function<Result<std::string>(const std::string& suggested)> SaveFile;
  // Starting at login: whether the desktop's autostart entry is there, and writing or removing
  // it. Empty: the program cannot start at login here.
  std::function<Result<bool>()> Autostart;
  std::function<Error(bool on)> SetAutostart;
  // Whether each sign-in is notified on the desktop (off unless turned on).
  std::function<Result<bool>()> LoginNotices;
  std::function<Error(bool on)> SetLoginNotices;
};

struct HandlerOptions {
  config::AdminConfig Admin;                // only its password hash is used (network mode)
  core::Manager* Manager = nullptr;         // required; outlives the handler
  std::shared_ptr<logbuf::Buffer> Logs;     // the activity buffer, or null
  bool Secure = false;                      // the session cookie carries Secure (HTTPS)
  Logger Log;                               // records the handler's activity events
  std::unique_ptr<admin::Desktop> Desktop;  // desktop mode when set
  std::function<Time()> Now;                // sessions and lockout; empty: Now()
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response Serve(const Request& req) const = 0;
};

// Network mode needs Admin.PasswordHash to parse as a bcrypt hash:
// "admin.password_hash is not a bcrypt hash: %w".
Result<std::unique_ptr<Handler>> NewHandler(HandlerOptions options);

}  // namespace tarnwick::admin
