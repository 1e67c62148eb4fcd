/*
 * Password and key logins run through the same stages: a logger bound to remote and user, the
 * block check, a lookup in the account store, then Enter, which opens the home and builds the file
 * system. The entry points check for a block before anything else, so a refused address never
 * reaches the store. No state is kept here between calls: failures are counted in the guard, which
 * Login and BadSignature feed and RefuseBlocked queries. OfferKey stops after the lookup and opens
 * nothing.
 */
#include "login/login.h"

#include <optional>
#include <utility>

#include "base/events.h"

namespace tarnwick::login {

namespace {

Logger UserLog(const Logger& log, std::string_view remote, std::string_view user) {
  return log.With({{events::attr::kRemote, remote}, {events::attr::kUser, user}});
}

// SECURITY: a banned address learns nothing about passwords or keys, costs no bcrypt and is not
// counted again.
Error RefuseBlocked(const Access& access, const Logger& ulog, std::string_view remote) {
  if (!guard::Blocked(access.Guard.get(), remote)) return Error();
  ulog.Warn(events::kLoginFailed, {{events::attr::kReason, events::kReasonBlocked}});
  return Error(ErrorKind::kPermission, "too many wrong passwords; try again later");
}

Error KeyNotAccepted() { return Error(ErrorKind::kPermission, std::string(kKeyNotAccepted)); }

// The account is in: its home opened as its file system, "login" logged with `method`.
Result<LoggedIn> Enter(const Access& access, const Logger& ulog, auth::User account,
                       std::string_view method, const std::shared_ptr<session::Session>& session) {
  // A failure here leaves the session without a user name and is not reported to the guard, since
  // the credentials were accepted.
  auto home = vfs::OpenHome(access.RootDir, account.Home);
  if (!home) {
    ulog.Error(events::kHomeUnavailable, {{events::attr::kError, home.error()}});
    return Fail(Error(ErrorKind::kIO, "home folder is unavailable"));
  }
  // Perms and Name must be read before the return statement moves `account` into the result.
  vfs::FS fs(std::move(*home), account.Perms, ulog, guard::MaxUpload(access.Guard.get()), session);
  if (session) session->SetUser(account.Name);
  ulog.Info(events::kLogin, {{events::attr::kMethod, method}});
  return LoggedIn{std::move(account), std::move(fs), ulog};
}

}  // namespace

Result<LoggedIn> Login(const Access& access, const Logger& log, std::string_view remote,
                       std::string_view user, std::string_view password,
                       const std::shared_ptr<session::Session>& session) {
  const Logger ulog = UserLog(log, remote, user);
  if (Error e = RefuseBlocked(access, ulog, remote)) return Fail(e);
  std::optional<auth::User> account;
  // Without a store `account` stays empty and takes the wrong-password path: same message, logged
  // and counted.
  if (access.Users) account = access.Users->Authenticate(user, password);
  if (!account) {
    ulog.Warn(events::kLoginFailed);
    guard::LoginFailed(access.Guard.get(), remote);
    return Fail(Error(ErrorKind::kPermission, "invalid username or password"));
  }
  return Enter(access, ulog, std::move(*account), events::kMethodPassword, session);
}

Error OfferKey(const Access& access, const Logger& log, std::string_view remote,
               std::string_view user, std::string_view key) {
  if (Error e = RefuseBlocked(access, UserLog(log, remote, user), remote)) return e;
  // The null test must come first, as it keeps KeyUser from being called through a null store.
  // Both cases give the same answer.
  if (!access.Users || !access.Users->KeyUser(user, key)) return KeyNotAccepted();
  return Error();
}

Result<LoggedIn> LoginWithKey(const Access& access, const Logger& log, std::string_view remote,
                              std::string_view user, std::string_view key,
                              const std::shared_ptr<session::Session>& session) {
  const Logger ulog = UserLog(log, remote, user);
  if (Error e = RefuseBlocked(access, ulog, remote)) return Fail(e);
  std::optional<auth::User> account;
  // The key is looked up afresh, because nothing is carried over from OfferKey.
  if (access.Users) account = access.Users->KeyUser(user, key);
  if (!account) return Fail(KeyNotAccepted());
  return Enter(access, ulog, std::move(*account), events::kMethodPublicKey, session);
}

void BadSignature(const Access& access, const Logger& log, std::string_view remote,
                  std::string_view user) {
  const Logger ulog = UserLog(log, remote, user);
  // The error serves only as a yes or no here. RefuseBlocked has already logged the failure, so
  // going on would log it twice.
  if (RefuseBlocked(access, ulog, remote)) return;
  ulog.Warn(events::kLoginFailed);
  guard::LoginFailed(access.Guard.get(), remote);
}

}  // namespace tarnwick::login
