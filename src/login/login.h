// The login policy of the file servers, written once for SFTP and FTP/FTPS: a banned address is
// refused before any password comparison or key lookup, a wrong password (or a key signature
// that does not verify) is counted by the guard, and a successful login opens the account's home
// as a confined file system with the guard's upload limit, the session as its traffic meter.
//
// Events (through the caller's logger, which carries "proto"):
//   "login_failed"      WARN   remote, user[, reason="address is blocked"]
//   "home_unavailable"  ERROR  remote, user, error
//   "login"             INFO   remote, user, method ("password" or "publickey")
//
// Thread safety: Login may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/error.h"
#include "base/log.h"
#include "guard/guard.h"
#include "session/session.h"
#include "vfs/vfs.h"

namespace tarnwick::login {

// What a file server needs to let clients in; both servers' options carry one.
struct Access {
  // The shared root folder; each account's home lies below it.
  std::string RootDir;
  // The accounts; null lets nobody in.
  std::shared_ptr<const auth::Store> Users;
  // The connection guard, or null.
  std::shared_ptr<guard::Guard> Guard;
};

// A client that is in: its account, its file system, and a logger carrying remote and user.
struct LoggedIn {
  auth::User User;
  vfs::FS FS;
  Logger Log;
};

// Runs the whole login of `user` with `password` from `remote` ("host:port"). On success the
// session (when not null) gets the user name and "login" is logged. Fails with a message meant
// for the client:
//   ErrorKind::kPermission  "too many wrong passwords; try again later" (banned address; no
//                           password comparison) or "invalid username or password" (counted by
//                           the guard)
//   ErrorKind::kIO          "home folder is unavailable" (the password was right; the cause is
//                           logged, not shown)
Result<LoggedIn> Login(const Access& access, const Logger& log, std::string_view remote,
                       std::string_view user, std::string_view password,
                       const std::shared_ptr<session::Session>& session);

// The message of a key that is not listed for the account.
inline constexpr std::string_view kKeyNotAccepted = "key not accepted";

// Answers a client that asks whether `key` (a public key in SSH wire form) would let it in as
// `user`, before it shows that it holds the private half. An offer is neither a login nor a
// failure: clients offer their keys one after another. Fails with ErrorKind::kPermission:
//   "too many wrong passwords; try again later"  banned address (logged as for Login; the key is
//                                                 not looked at)
//   kKeyNotAccepted                              not listed (nothing logged, nothing counted)
Error OfferKey(const Access& access, const Logger& log, std::string_view remote,
               std::string_view user, std::string_view key);

// The login of `user` with `key`, whose signature the transport has verified: as Login, with the
// method "publickey". A key that is not listed fails with kKeyNotAccepted and is neither logged
// nor counted, since a client may sign with each of its keys without offering it first.
Result<LoggedIn> LoginWithKey(const Access& access, const Logger& log, std::string_view remote,
                              std::string_view user, std::string_view key,
                              const std::shared_ptr<session::Session>& session);

// A key signature that did not verify: logged and counted by the guard like a wrong password
// (from a banned address: logged with the reason, not counted again).
void BadSignature(const Access& access, const Logger& log, std::string_view remote,
                  std::string_view user);

}  // namespace tarnwick::login
