#include "login/login.h"

#include <optional>
#include <utility>

#include "base/events.h"

namespace tarnwick::login {

Result<LoggedIn> Login(const Access& access, const Logger& log, std::string_view remote,
                       std::string_view user, std::string_view password,
                       const std::shared_ptr<session::Session>& session) {
  const Logger ulog = log.With({{events::attr::kRemote, remote}, {events::attr::kUser, user}});
  // SECURITY: a banned address learns nothing about the password, costs no bcrypt and is not
  // counted again.
  if (guard::Blocked(access.Guard.get(), remote)) {
    ulog.Warn(events::kLoginFailed, {{events::attr::kReason, events::kReasonBlocked}});
    return Fail(Error(ErrorKind::kPermission, "too many wrong passwords; try again later"));
  }
  std::optional<auth::User> account;
  if (access.Users) account = access.Users->Authenticate(user, password);
  if (!account) {
    ulog.Warn(events::kLoginFailed);
    guard::LoginFailed(access.Guard.get(), remote);
    return Fail(Error(ErrorKind::kPermission, "invalid username or password"));
  }
  auto home = vfs::OpenHome(access.RootDir, account->Home);
  if (!home) {
    ulog.Error(events::kHomeUnavailable, {{events::attr::kError, home.error()}});
    return Fail(Error(ErrorKind::kIO, "home folder is unavailable"));
  }
  vfs::FS fs(std::move(*home), account->Perms, ulog, guard::MaxUpload(access.Guard.get()), session);
  if (session) session->SetUser(account->Name);
  ulog.Info(events::kLogin);
  return LoggedIn{std::move(*account), std::move(fs), ulog};
}

}  // namespace tarnwick::login
