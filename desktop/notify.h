// Desktop notifications: which activity deserves one, how often, and the switch for sign-ins.
// No GTK here: the shell shows what the notifier hands it.
//
// Thread safety: every method may be called from any thread; the handler is called from every
// thread that logs and never blocks (the sink is expected to post to the user-interface thread).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tarnwick::desktop {

// What one notification says, and the page's view a click opens.
struct Notice {
  std::string id;  // one per subject: a newer notice of the subject replaces the older one
  std::string title;
  std::string body;
  std::string view;  // "overview", "security", "dashboard"

  friend bool operator==(const Notice&, const Notice&) = default;
};

// At most one notice per subject (a failed start, a failure while running, one banned address,
// one account's sign-ins) a minute. Sign-ins only while they are turned on.
class Notifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Notifier(Clock clock = {});

  // The notice for an activity record (event name and attributes), or none.
  std::optional<Notice> Pick(std::string_view event, std::span<const Attr> attrs);
  // Hands the records' notices to `sink` from now on; empty: nobody is shown them. A replaced
  // sink is not called after this returns. The sink must not log or wait.
  void SetSink(std::function<void(const Notice&)> sink);
  void SetLogins(bool on);
  bool Logins() const;
  // Pick, then the sink.
  void Record(std::string_view event, std::span<const Attr> attrs);

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;  // guarded by mu_
  std::function<void(const Notice&)> sink_;                            // guarded by mu_
  bool logins_ = false;                                                // guarded by mu_
};

// A link of the logging chain that shows every record to `notifier` and passes it on to `next`.
std::shared_ptr<const Handler> NewNotifyingHandler(std::shared_ptr<const Handler> next,
                                                   std::shared_ptr<Notifier> notifier);

// Whether sign-ins are notified: "notify_logins" in tarnwick/desktop.json of the settings folder
// ($XDG_CONFIG_HOME, else ~/.config); off when the file is missing.
Result<bool> LoginNoticesEnabled();
// Writes the file (0600, its folder 0700 when missing).
Error SetLoginNotices(bool on);

}  // namespace tarnwick::desktop
