/*
 * Turns log records into desktop notices. A handler in the logging chain shows each record to a
 * shared Notifier and then passes it to the next handler if that one wants it. The Notifier picks
 * a notice by event name, holds back repeats of the same subject, and calls the sink under its
 * mutex. The functions for the sign-in preference touch only the settings file, while the switch
 * the Notifier obeys is set through SetLogins.
 */
#include "desktop/notify.h"

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/events.h"
#include "base/fs.h"

namespace tarnwick::desktop {
namespace {

// Counted from the last notice let through: after one at 0 s, a repeat at 59 s is held back and
// one at 60 s passes. Held-back repeats do not extend the wait.
constexpr auto kQuietTime = std::chrono::minutes(1);

std::string AttrText(std::span<const Attr> attrs, std::string_view key) {
  // A later attribute of the same key wins, as in the activity log.
  std::string out;
  for (const Attr& a : attrs) {
    if (a.key == key) out = a.value.Text();
  }
  return out;
}

class NotifyingHandler final : public Handler {
 public:
  NotifyingHandler(std::shared_ptr<const Handler> next, std::shared_ptr<Notifier> notifier,
                   std::vector<Attr> attrs)
      : next_(std::move(next)), notifier_(std::move(notifier)), attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override {
    // Info and above are accepted even when the next handler wants less, or the notifier would
    // miss those records.
    return level >= Level::kInfo || (next_ && next_->Enabled(level));
  }
  tarnwick::Error Handle(const Record& r) const override {
    if (attrs_.empty()) {
      notifier_->Record(r.message, r.attrs);
    } else {
      // The record's own attributes go last, so they win over the handler's in AttrText.
      std::vector<Attr> all = attrs_;
      all.insert(all.end(), r.attrs.begin(), r.attrs.end());
      notifier_->Record(r.message, all);
    }
    // Enabled may have said yes only for the notifier's sake, so the next handler's level is asked
    // again here.
    if (!next_ || !next_->Enabled(r.level)) return {};
    return next_->Handle(r);
  }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    // Kept here as well as given to the next handler, because the notifier needs them with each
    // later record.
    std::vector<Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<NotifyingHandler>(next_ ? next_->WithAttrs(attrs) : nullptr, notifier_,
                                              std::move(all));
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    // The group reaches only the next handler; keys shown to the notifier stay without a prefix,
    // so lookups still match.
    return std::make_shared<NotifyingHandler>(next_ ? next_->WithGroup(name) : nullptr, notifier_,
                                              attrs_);
  }

 private:
  std::shared_ptr<const Handler> next_;
  std::shared_ptr<Notifier> notifier_;
  std::vector<Attr> attrs_;
};

Result<std::string> PreferencesPath() {
  auto settings = UserConfigDir();
  if (!settings) return Fail(Wrap("no settings folder", settings.error()));
  return JoinPath(JoinPath(*settings, "tarnwick"), "desktop.json");
}

}  // namespace

Notifier::Notifier(Clock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<Notice> Notifier::Pick(std::string_view event, std::span<const Attr> attrs) {
  namespace attr = events::attr;
  Notice n;
  std::string subject;
  if (event == events::kStartFailed) {
    subject = "start-failed";
    n = {subject, "Quillmere could not start the servers", AttrText(attrs, attr::kError),
         "overview"};
  } else if (event == events::kServerFailed) {
    subject = "server-failed";
    n = {subject, "A Quillmere server stopped", AttrText(attrs, attr::kError), "overview"};
  } else if (event == events::kBlocked) {
    const std::string remote = AttrText(attrs, attr::kRemote);
    const std::string minutes = AttrText(attrs, attr::kMinutes);
    // The address is part of the subject, so each blocked address has its own quiet time.
    subject = "blocked " + remote;
    n = {subject, "Address blocked",
         remote + " may not connect" + (minutes.empty() ? "" : " for " + minutes + " minutes"),
         "security"};
  } else if (event == events::kLogin) {
    const std::string user = AttrText(attrs, attr::kUser);
    std::string proto = AttrText(attrs, attr::kProto);
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    subject = "login " + user;
    n = {subject, user + " signed in",
         (proto.empty() ? "" : "over " + proto + " ") + "from " + AttrText(attrs, attr::kRemote),
         "dashboard"};
  } else {
    return std::nullopt;
  }
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Tested before last_ is touched, so a sign-in ignored while the switch is off starts no quiet
  // time.
  if (event == events::kLogin && !logins_) return std::nullopt;
  auto it = last_.find(subject);
  if (it != last_.end() && now - it->second < kQuietTime) return std::nullopt;
  // Drops every expired subject, which keeps the map from growing with each address or account
  // ever seen.
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= kQuietTime; });
  last_[subject] = now;
  return n;
}

void Notifier::SetSink(std::function<void(const Notice&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Notifier::SetLogins(bool on) {
  std::lock_guard lock(mu_);
  logins_ = on;
}

bool Notifier::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

void Notifier::Record(std::string_view event, std::span<const Attr> attrs) {
  {
    // Without a sink, Pick is skipped and no quiet time is used up. The lock ends with this block
    // because Pick takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (!sink_) return;
  }
  std::optional<Notice> n = Pick(event, attrs);
  if (!n) return;
  // Under the lock, so that once SetSink has replaced a sink that sink is never called again; a
  // sink only posts, it neither logs nor waits.
  std::lock_guard lock(mu_);
  // Tested again, as SetSink may have emptied it while the lock was free.
  if (sink_) sink_(*n);
}

std::shared_ptr<const Handler> NewNotifyingHandler(std::shared_ptr<const Handler> next,
                                                   std::shared_ptr<Notifier> notifier) {
  return std::make_shared<NotifyingHandler>(std::move(next), std::move(notifier),
                                            std::vector<Attr>{});
}

Result<bool> LoginNoticesEnabled() {
  auto path = PreferencesPath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path, 1 << 16);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return false;
    return Fail(text.error());
  }
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return Fail(Error(*path + ": not a JSON object"));
  auto it = json.find("notify_logins");
  // A missing key or a value that is not a boolean, such as 1 or "true", reads as off rather than
  // as an error.
  return it != json.end() && it->is_boolean() && it->get<bool>();
}

Error SetLoginNotices(bool on) {
  auto path = PreferencesPath();
  if (!path) return path.error();
  if (Error e = MkdirAll(DirName(*path), 0700)) return e;
  // The whole file is replaced, so this key is all it holds afterwards.
  return WriteFileAtomic(
      *path, std::string("{\"notify_logins\":") + (on ? "true" : "false") + "}\n", 0600);
}

}  // namespace tarnwick::desktop
