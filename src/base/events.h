// The activity vocabulary: every event name and attribute key that the program logs or matches.
//
// An activity event is one log record whose message is the event name and whose attributes carry
// the details. Statistics, webhooks, event commands, the administration API and the page all
// match on these texts, so they are written once, here, and every module that logs or matches an
// event uses these constants instead of string literals.
//
// To add an event: add its name below in the group of the module that logs it, with the level
// and attributes in a comment, and log it through these constants.
#pragma once

#include <string_view>

namespace tarnwick::events {

// File system (vfs): one event per change of the tree or closed transfer.
inline constexpr std::string_view kMkdir = "mkdir";                    // INFO path
inline constexpr std::string_view kDelete = "delete";                  // INFO path
inline constexpr std::string_view kRename = "rename";                  // INFO path, target
inline constexpr std::string_view kUpload = "upload";                  // INFO path, bytes, ...
inline constexpr std::string_view kDownload = "download";              // INFO path, bytes, ...
inline constexpr std::string_view kUploadFailed = "upload_failed";     // WARN path, bytes, error
inline constexpr std::string_view kDownloadFailed = "download_failed"; // WARN path, bytes, error
inline constexpr std::string_view kDenied = "denied";                  // WARN op, path, reason

// Connection guard.
inline constexpr std::string_view kRefused = "refused";      // WARN proto, remote, reason
inline constexpr std::string_view kBlocked = "blocked";      // WARN remote, minutes, level
inline constexpr std::string_view kUnblocked = "unblocked";  // INFO remote

// Server set.
inline constexpr std::string_view kListening = "listening";                 // INFO proto, address
inline constexpr std::string_view kDisconnectForced = "disconnect_forced";  // INFO proto, remote, user, id

// File servers (SFTP, FTP/FTPS); "proto" is bound to every one of them.
inline constexpr std::string_view kConnect = "connect";           // INFO remote
inline constexpr std::string_view kDisconnect = "disconnect";     // INFO remote
inline constexpr std::string_view kLogin = "login";               // INFO remote, user, method
inline constexpr std::string_view kLoginFailed = "login_failed";  // WARN remote, user[, reason]
// ERROR remote, user, error
inline constexpr std::string_view kHomeUnavailable = "home_unavailable";
// SFTP: INFO remote, user, minutes. FTP: INFO clientId, err (the engine's own keys).
inline constexpr std::string_view kIdleTimeout = "idle_timeout";
inline constexpr std::string_view kKeepaliveTimeout = "keepalive_timeout";  // WARN remote, user

// The "reason" of a "login_failed" from a banned address.
inline constexpr std::string_view kReasonBlocked = "address is blocked";
// The "method" of a "login": how the client proved who it is.
inline constexpr std::string_view kMethodPassword = "password";
inline constexpr std::string_view kMethodPublicKey = "publickey";
// The "reason" of "hook_dropped" and "command_dropped".
inline constexpr std::string_view kReasonQueueFull = "queue is full";

// Webhooks and event commands. Events with these prefixes are never posted to webhooks, or never
// start commands, so that the hooks' own reports cannot loop.
inline constexpr std::string_view kHookPrefix = "hook_";
inline constexpr std::string_view kHookDropped = "hook_dropped";  // WARN url, count, reason
inline constexpr std::string_view kHookFailed = "hook_failed";    // WARN url, error | status
inline constexpr std::string_view kCommandPrefix = "command_";
inline constexpr std::string_view kCommandDropped = "command_dropped";  // WARN count, reason
// INFO (done) or WARN (failed): name, event, duration_ms, exit[, error][, output]
inline constexpr std::string_view kCommandDone = "command_done";
inline constexpr std::string_view kCommandFailed = "command_failed";

// Control core.
inline constexpr std::string_view kStartFailed = "start_failed";                // ERROR error
inline constexpr std::string_view kServerFailed = "server_failed";              // ERROR error
inline constexpr std::string_view kStopped = "stopped";                         // INFO
inline constexpr std::string_view kLogNotSaved = "log_not_saved";               // ERROR error
inline constexpr std::string_view kConfigSaved = "config_saved";                // INFO
inline constexpr std::string_view kApiTokenCreated = "api_token_created";       // INFO token, id, scope
inline constexpr std::string_view kApiTokenRevoked = "api_token_revoked";       // INFO token, id
inline constexpr std::string_view kApiTokenSaveFailed = "api_token_save_failed";  // WARN error

// Administration front.
inline constexpr std::string_view kAdminLogin = "admin_login";              // INFO remote
inline constexpr std::string_view kAdminLoginFailed = "admin_login_failed"; // WARN remote
inline constexpr std::string_view kApiTokenUsed = "api_token_used";  // INFO token, id, method, path, remote
inline constexpr std::string_view kApiTokenFailed = "api_token_failed";  // WARN remote, path
inline constexpr std::string_view kAdminListening = "admin_listening";   // INFO address

// The program.
inline constexpr std::string_view kStopping = "stopping";  // INFO

// Attribute keys.
namespace attr {
inline constexpr std::string_view kProto = "proto";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kBytes = "bytes";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kID = "id";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kScope = "scope";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kMinutes = "minutes";
inline constexpr std::string_view kLevel = "level";
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kURL = "url";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kDurationMs = "duration_ms";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kOutput = "output";
// The FTP engine's own keys, kept on "idle_timeout".
inline constexpr std::string_view kClientID = "clientId";
inline constexpr std::string_view kErr = "err";
}  // namespace attr

}  // namespace tarnwick::events
