// Which activity becomes a desktop notification, at most one per subject a minute, and the
// sign-in switch kept in the settings folder.
#include "desktop/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/events.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace tarnwick::desktop {
namespace {

using namespace std::chrono_literals;

// Feeds log events to a Notifier and checks which of them come out as a Notice. The first test
// calls Pick directly under a clock it moves by hand, the second goes through a Logger and the
// handler to a sink, and the third checks how the sign-in switch is stored as JSON. A NoticeCase
// is one row for the first test, where an empty `want` means that the event must produce nothing.
struct NoticeCase {
  const char* name;
  std::string_view event;
  std::vector<Attr> attrs;
  std::optional<Notice> want;
};

TEST(NotifierTest, PicksItsEventsOncePerSubjectAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures `now` by reference, so each later change of `now` moves the notifier's time
  // without any waiting.
  Notifier n([&] { return now; });
  n.SetLogins(true);
  namespace attr = events::attr;
  const std::vector<NoticeCase> cases = {
      {"failed start",
       events::kStartFailed,
       {{attr::kError, std::string("ftp server on 0.0.0.0:21: bind: permission denied")}},
       Notice{"start-failed", "Quillmere could not start the servers",
              "ftp server on 0.0.0.0:21: bind: permission denied", "overview"}},
      {"the same subject again",
       events::kStartFailed,
       {{attr::kError, std::string("x")}},
       std::nullopt},
      {"failure while running",
       events::kServerFailed,
       {{attr::kError, std::string("sftp server: accept: too many open files")}},
       Notice{"server-failed", "A Quillmere server stopped",
              "sftp server: accept: too many open files", "overview"}},
      {"a ban",
       events::kBlocked,
       {{attr::kRemote, std::string("203.0.113.9")}, {attr::kMinutes, int64_t{15}}},
       Notice{"blocked 203.0.113.9", "Address blocked",
              "203.0.113.9 may not connect for 15 minutes", "security"}},
      {"another address is another subject",
       events::kBlocked,
       {{attr::kRemote, std::string("203.0.113.10")}, {attr::kMinutes, int64_t{15}}},
       Notice{"blocked 203.0.113.10", "Address blocked",
              "203.0.113.10 may not connect for 15 minutes", "security"}},
      {"a sign-in",
       events::kLogin,
       {{attr::kProto, std::string("sftp")},
        {attr::kRemote, std::string("192.0.2.4:50000")},
        {attr::kUser, std::string("ann")}},
       Notice{"login ann", "ann signed in", "over SFTP from 192.0.2.4:50000", "dashboard"}},
      {"ann again", events::kLogin, {{attr::kUser, std::string("ann")}}, std::nullopt},
      {"other events", events::kUpload, {{attr::kUser, std::string("ann")}}, std::nullopt},
  };
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(n.Pick(c.event, c.attrs), c.want);
  }
  // The limit ends at exactly 60 seconds: 59 is too early, 59 + 1 is enough. The attempt refused
  // at 59 seconds does not start a new minute, or the next one would fail too.
  now += 59s;
  EXPECT_EQ(n.Pick(events::kStartFailed, {}), std::nullopt);
  now += 1s;
  EXPECT_NE(n.Pick(events::kStartFailed, {}), std::nullopt) << "a minute later";

  n.SetLogins(false);
  now += 1h;
  const std::vector<Attr> bob = {{attr::kUser, std::string("bob")}};
  EXPECT_EQ(n.Pick(events::kLogin, bob), std::nullopt) << "sign-ins are off";
  n.SetLogins(true);
  // No time has passed since the refused attempt, so a sign-in dropped while the switch is off
  // does not count against bob's minute.
  EXPECT_NE(n.Pick(events::kLogin, bob), std::nullopt);
}

// Through the logging chain: attributes bound with WithAttrs count, records go on to the next
// handler, and nothing reaches a sink that has been taken away.
TEST(NotifierTest, TheChainFeedsTheSinkUntilItIsTakenAway) {
  auto notifier = std::make_shared<Notifier>();
  std::vector<Notice> shown;
  notifier->SetSink([&](const Notice& n) { shown.push_back(n); });
  Logger log(NewNotifyingHandler(nullptr, notifier));
  // The protocol is bound to the logger and the error comes with the record; the notice is
  // expected in `shown` as soon as Error returns.
  log.With({{events::attr::kProto, std::string("ftp")}})
      .Error(events::kStartFailed, {{events::attr::kError, std::string("boom")}});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "boom");
  notifier->SetSink(nullptr);
  // A ban is a different subject from the failed start, so the minute limit cannot be what keeps
  // it out of `shown`.
  log.Warn(events::kBlocked, {{events::attr::kRemote, std::string("192.0.2.1")}});
  EXPECT_EQ(shown.size(), 1u);
}

TEST(NotifierTest, TheSignInSwitchIsKeptInTheSettingsFolder) {
  testutil::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // The fallback is the opposite of the expected value, here and below, so a read error fails the
  // check instead of passing as the right answer.
  EXPECT_EQ(LoginNoticesEnabled().value_or(true), false) << "off without the file";
  ASSERT_FALSE(SetLoginNotices(true));
  EXPECT_EQ(LoginNoticesEnabled().value_or(false), true);
  EXPECT_EQ(ReadFile(dir.Path("tarnwick/desktop.json")).value_or(""), "{\"notify_logins\":true}\n");
  ASSERT_FALSE(SetLoginNotices(false));
  EXPECT_EQ(LoginNoticesEnabled().value_or(true), false);
  // An unfinished array is not valid JSON, which makes the next read fail although the file
  // exists.
  ASSERT_FALSE(WriteFileAtomic(dir.Path("tarnwick/desktop.json"), "[", 0600));
  EXPECT_FALSE(LoginNoticesEnabled().has_value()) << "a broken file is an error, not a switch";
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tarnwick::desktop
