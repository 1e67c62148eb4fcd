// Start-up: the command line, the logging chain, finding or creating the configuration file.
// Everything here happens before any window or server exists.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "core/core.h"
#include "desktop/shell.h"
#include "logbuf/logbuf.h"

namespace tarnwick::desktop {

// The parsed command line.
struct Options {
  std::string config;     // "config": path of the configuration file; empty: the default location
  bool headless = false;  // "headless": no window and no status-bar icon
  bool hidden = false;    // "hidden": the window starts hidden (the status-bar icon shows)
  // "admin-listen": serve the administration handler in network mode on this "host:port".
  std::string admin_listen;
  // "set-admin-password": read a new administrator password, store its hash and exit.
  bool set_admin_password = false;
};

// Outcome of parsing: go on, or end the program with `exit_code` after `output` was printed.
struct ParseOutcome {
  bool proceed = false;
  int exit_code = 0;
};

// Parses the options in the way of the usual single-dash parsers: "-config x", "--config=x"
// and so on; parsing stops at the first argument that is not an option (or after "--"), the rest
// is ignored. "-h"/"-help" print the usage on `err` and end with 0; an unknown option, bad syntax
// or a missing value print a line saying so and the usage, and end with 2.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options& options,
                              std::ostream& err);

// Makes the standard descriptors safe before anything else is opened: each of 0, 1 and 2 that is
// closed is opened on /dev/null, so that no socket or file of the program can take its number and
// receive console output; and SIGPIPE is ignored process-wide, so that a reader going away shows
// as a failed write instead of ending the program.
Error GuardStandardStreams();

struct ConsoleOptions {
  // Lines waiting for the output, in bytes; more are dropped and counted.
  size_t queue_bytes = size_t{1} << 20;
  // How long the end of the program waits for an output that takes nothing.
  std::chrono::milliseconds close_wait{2000};
};

// The console end of the logging chain: JSON lines on `fd`, printed on a best-effort basis by a
// thread of its own, so that an output nobody reads (a full pipe, a terminal stopped with Ctrl+S)
// never holds up a server or the shutdown. Lines that do not fit in the queue are dropped and
// counted, and the count is said once on `err_fd` when printing resumes. When a write fails (the
// reader went away, the disk is full) it says so once on `err_fd` and drops the console lines from
// then on. Either way the records still reach the handlers before it in the chain (the activity
// buffer, the saved log, webhooks and commands). Lines still queued when the last handler goes
// are written for at most `close_wait`.
std::shared_ptr<const Handler> NewConsoleHandler(int fd, int err_fd, Level min_level = Level::kInfo,
                                                 ConsoleOptions options = {});

// The loaded configuration and the absolute path of its file, where every later change is saved.
struct Opened {
  config::Config config;
  std::string path;
};

// The absolute path of the configuration file: the given one made absolute against the working
// folder, else settings folder/tarnwick/tarnwick.json.
Result<std::string> ConfigPath(const std::string& config_option);

// Finds the configuration file (as ConfigPath), loads it, and writes the first-run configuration
// when the file (or a folder above it) does not exist. Any other failure is returned and leaves
// the file untouched.
Result<Opened> OpenConfig(const std::string& config_option);

// One copy of the program per configuration file, in every mode: a second copy would take the
// first one's ports, write the same saved activity log and save over its configuration. The lock
// is an flock on "<configuration file>.lock", which holds the pid of the copy that has it; the
// kernel releases it when that copy ends, so no stale lock outlives a crash.
class ConfigLock {
 public:
  // Takes the lock, creating the configuration's folder (0700) and the lock file (0600) when
  // missing. Fails with kExists, naming the running copy's pid, when another process holds it.
  static Result<ConfigLock> Acquire(const std::string& config_path);

 private:
  explicit ConfigLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates the first-run shared root (home/tarnwick, 0755), the configuration's folder (0700) and
// the first-run configuration file at `abs_path` (0600).
Result<config::Config> FirstRun(const std::string& abs_path);

// The running system made from the loaded configuration: the manager is created and given the
// activity buffer (which loads the saved entries of earlier runs back, so nothing may have been
// logged into `buffer` before), and the servers are started when at least one account exists. A
// start failure does not end start-up: the manager logs it and its status shows it.
std::unique_ptr<core::Manager> OpenManager(Opened opened, std::shared_ptr<logbuf::Buffer> buffer,
                                           Logger log, core::ManagerOptions options = {});

// What standard error says when the program runs without a window and the configuration has no
// account: how to add one. `program` is the program as it was invoked and `config_option` the
// -config value it was given (repeated in the commands shown); `page_url` is the page's address
// when it is being served, else empty.
std::string NoAccountsHint(const std::string& program, const std::string& config_option,
                           const std::string& config_path, const std::string& page_url);

// Starting at login: the desktop's autostart entry, "tarnwick.desktop" in the "autostart" folder
// of the settings folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> AutostartPath();
// Whether the entry is there.
Result<bool> AutostartEnabled();
// Writes the entry (0644, its folder made when missing) so that the desktop starts `program`
// (an absolute path) with -hidden and, when `config_path` is not empty, -config; or removes it
// (no entry is not an error).
Error SetAutostart(bool on, const std::string& program, const std::string& config_path);
// The entry's text: the launcher's fields and Exec with each argument quoted as desktop entries
// need.
std::string AutostartEntry(const std::string& program, const std::string& config_path);

// What the status-bar menu says of a status: running with the sessions of every server counted,
// stopped after a failed start (an error while stopped), or stopped.
ServerState StateOf(const core::Status& status);

// The shutdown sequence, run once when the program quits: "stopping" logged, the servers stopped,
// the command runner and then the webhook dispatcher closed (at most 3 s each for queued work),
// the saved activity log closed. Failures to stop or close are written on `err` as
// "tarnwick: <message>" lines; they do not change how the program ends. Without a manager
// (start-up failed) it does nothing.
void Shutdown(core::Manager* manager, logbuf::Buffer* buffer, const Logger& log, std::ostream& err);

// Reads a new administrator password: from a terminal (`fd` is one) without echo after a prompt
// on `err`, else the first line of `in` (its line end removed).
Result<std::string> ReadAdminPassword(int fd, std::istream& in, std::ostream& err);

// Stores the bcrypt hash (cost 10) of `password` in the "admin" section of the configuration
// file at `path` with the atomic save. Refuses an empty password and one over 72 bytes. A file
// without an "admin" section gets one listening on 127.0.0.1:8080; an existing section keeps its
// address.
Error SetAdminPassword(const std::string& path, config::Config cfg, std::string_view password);

}  // namespace tarnwick::desktop
