#include "desktop/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <istream>
#include <ostream>

#include "auth/auth.h"
#include "base/events.h"
#include "base/fs.h"

namespace tarnwick::desktop {
namespace {

constexpr std::string_view kConfigHelp =
    "configuration file (default: tarnwick.json in your settings folder)";
constexpr std::string_view kHeadlessHelp =
    "run without window and status-bar icon until SIGINT or SIGTERM (also when there is no "
    "display)";
constexpr std::string_view kAdminListenHelp =
    "also serve the administration page on this address, for machines without a desktop "
    "(HTTPS unless the address is a loopback one; needs -set-admin-password first)";
constexpr std::string_view kSetPasswordHelp =
    "read a new administrator password (from the terminal without echo, else one line of "
    "standard input), store its hash in the configuration and exit";

// The listening address given to the administration listener when the file has none yet.
constexpr std::string_view kDefaultAdminBind = "127.0.0.1";
constexpr int64_t kDefaultAdminPort = 8080;

void PrintUsage(const std::string& program, std::ostream& err) {
  err << "Usage of " << program << ":\n"
      << "  -admin-listen ADDRESS:PORT\n"
      << "    \t" << kAdminListenHelp << "\n"
      << "  -config string\n"
      << "    \t" << kConfigHelp << "\n"
      << "  -headless\n"
      << "    \t" << kHeadlessHelp << "\n"
      << "  -set-admin-password\n"
      << "    \t" << kSetPasswordHelp << "\n";
}

// A boolean flag's value as the usual parsers read it.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Forwards to the JSON line handler until its first failed write, which is reported once on
// `err_fd`; all handlers derived from one console share that state.
class ConsoleHandler final : public Handler {
 public:
  struct Shared {
    int err_fd;
    std::atomic<bool> failed{false};
  };

  ConsoleHandler(std::shared_ptr<const Handler> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  bool Enabled(Level level) const override {
    return !shared_->failed.load(std::memory_order_relaxed) && inner_->Enabled(level);
  }

  tarnwick::Error Handle(const Record& record) const override {
    if (shared_->failed.load(std::memory_order_relaxed)) return tarnwick::Error();
    tarnwick::Error e = inner_->Handle(record);
    if (e && !shared_->failed.exchange(true)) {
      const std::string line =
          "tarnwick: " + e.message() + "; activity is no longer written to standard output\n";
      // Best effort: standard error may be gone as well, and there is nobody else to tell.
      (void)!::write(shared_->err_fd, line.data(), line.size());
    }
    return e;
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    return std::make_shared<ConsoleHandler>(inner_->WithAttrs(attrs), shared_);
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<ConsoleHandler>(inner_->WithGroup(name), shared_);
  }

 private:
  std::shared_ptr<const Handler> inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Error GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is `fd` itself as the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return Errno("opening /dev/null for a closed standard stream");
    if (opened != fd) {
      ::close(opened);
      return Error(ErrorKind::kIO,
                   "standard stream " + std::to_string(fd) + " could not be reopened");
    }
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Errno("ignoring SIGPIPE");
  return Error();
}

std::shared_ptr<const Handler> NewConsoleHandler(int fd, int err_fd, Level min_level) {
  auto shared = std::make_shared<ConsoleHandler::Shared>();
  shared->err_fd = err_fd;
  return std::make_shared<ConsoleHandler>(NewJsonLineHandler(fd, min_level), std::move(shared));
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options& options,
                              std::ostream& err) {
  const std::string program = args.empty() ? "tarnwick" : args[0];
  auto fail = [&](const std::string& line) {
    err << line << "\n";
    PrintUsage(program, err);
    return ParseOutcome{false, 2};
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(program, err);
      return ParseOutcome{false, 0};
    }
    // A boolean option takes its value only after "=": "-headless false" leaves "false" as the
    // first argument that is not an option.
    bool* flag = name == "headless"             ? &options.headless
                 : name == "set-admin-password" ? &options.set_admin_password
                                                : nullptr;
    if (flag != nullptr) {
      bool on = true;
      if (has_value && !ParseBool(value, on)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name);
      }
      *flag = on;
      continue;
    }
    if (name != "config" && name != "admin-listen") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "config" ? options.config : options.admin_listen) = value;
  }
  return ParseOutcome{true, 0};
}

namespace {

// A save cut short by a crash leaves its temporary copy (secrets included) beside the
// configuration or the keys. They are never read; removing them is best effort, and a copy
// younger than a few minutes may belong to a save under way in another process
// (-set-admin-password), so it stays.
void RemoveLeftoverCopies(const config::Config& cfg, const std::string& config_path) {
  constexpr auto kMinAge = std::chrono::minutes(10);
  (void)RemoveStaleTemporaries(DirName(config_path), kMinAge);
  if (auto data = cfg.DataPath(); data && *data != DirName(config_path)) {
    (void)RemoveStaleTemporaries(*data, kMinAge);
  }
}

}  // namespace

Result<std::string> ConfigPath(const std::string& config_option) {
  std::string path = config_option;
  if (path.empty()) {
    auto settings = UserConfigDir();
    if (!settings) return Fail(Wrap("no settings folder", settings.error()));
    path = JoinPath(JoinPath(*settings, "tarnwick"), "tarnwick.json");
  }
  return AbsolutePath(path);
}

Result<Opened> OpenConfig(const std::string& config_option) {
  auto abs = ConfigPath(config_option);
  if (!abs) return Fail(abs.error());
  auto loaded = config::Load(*abs);
  if (loaded) {
    RemoveLeftoverCopies(*loaded, *abs);
    return Opened{std::move(*loaded), *abs};
  }
  // Only a missing file (or folder above it) leads to a first run; a file that exists but cannot
  // be read or used is never replaced.
  if (!loaded.error().Is(ErrorKind::kNotFound)) return Fail(loaded.error());
  auto created = FirstRun(*abs);
  if (!created) return Fail(created.error());
  return Opened{std::move(*created), *abs};
}

Result<ConfigLock> ConfigLock::Acquire(const std::string& config_path) {
  if (Error e = MkdirAll(DirName(config_path), 0700)) return Fail(e);
  const std::string path = config_path + ".lock";
  // Not through a link: the lock file is written, and someone else's link could aim it anywhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(Errno(path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(Errno("locking " + path));
    // The holder writes its pid right after taking the lock; it may not have done so yet.
    char buf[32] = {};
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    return Fail(Error(ErrorKind::kExists, "another copy of tarnwick" +
                                              (digits ? " (pid " + pid + ")" : std::string()) +
                                              " is running with " + config_path));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Fail(Errno("writing " + path));
  }
  return ConfigLock(std::move(fd));
}

Result<config::Config> FirstRun(const std::string& abs_path) {
  auto home = UserHomeDir();
  if (!home) return Fail(Wrap("no home folder", home.error()));
  // The shared root is stored absolute: a relative HOME would otherwise tie it to the folder the
  // program happened to start in.
  auto root = AbsolutePath(JoinPath(*home, "tarnwick"));
  if (!root) return Fail(root.error());
  if (Error e = MkdirAll(*root, 0755)) return Fail(e);
  if (Error e = MkdirAll(DirName(abs_path), 0700)) return Fail(e);
  config::Config cfg = config::Example(*root);
  if (Error e = cfg.Save(abs_path)) return Fail(e);
  return cfg;
}

std::unique_ptr<core::Manager> OpenManager(Opened opened, std::shared_ptr<logbuf::Buffer> buffer,
                                           Logger log, core::ManagerOptions options) {
  // Without accounts nobody could log in: the servers wait until the page adds accounts.
  const bool has_accounts = !opened.config.Users.empty();
  auto manager = core::Manager::New(std::move(opened.path), std::move(opened.config),
                                    std::move(log), std::move(options));
  manager->KeepLogs(std::move(buffer));
  if (has_accounts) (void)manager->Start();
  return manager;
}

std::string NoAccountsHint(const std::string& program, const std::string& config_option,
                           const std::string& config_path, const std::string& page_url) {
  if (!page_url.empty()) {
    return "tarnwick: no accounts yet, so no server runs: add one on the administration page at " +
           page_url + " (or in " + config_path + ")";
  }
  // Options are repeated as given, quoted only when the shell would split them.
  auto quoted = [](const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~") == std::string::npos) {
      return word;
    }
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string config_args = config_option.empty() ? "" : " -config " + quoted(config_option);
  const std::string prog = quoted(program);
  const std::string port = std::to_string(kDefaultAdminPort);
  const std::string url = "http://" + std::string(kDefaultAdminBind) + ":" + port + "/";
  return "tarnwick: no accounts yet, so no server runs. To add one on the administration page:\n"
         "  1. stop this program (Ctrl+C)\n"
         "  2. run: " +
         prog + " -set-admin-password" + config_args + "\n" + "  3. start it again: " + prog +
         " -headless" + config_args + "\n" + "  4. open " + url +
         " and sign in with that password (from another machine: ssh -L " + port + ":" +
         std::string(kDefaultAdminBind) + ":" + port + " to this one first)\n" +
         "Or add an account to " + config_path + " by hand.";
}

void Shutdown(core::Manager* manager, logbuf::Buffer* buffer, const Logger& log,
              std::ostream& err) {
  if (manager == nullptr) return;
  log.Info(events::kStopping);
  if (Error e = manager->Stop()) err << "tarnwick: " << e.message() << std::endl;
  manager->Close();
  if (buffer != nullptr) {
    if (Error e = buffer->Close()) err << "tarnwick: " << e.message() << std::endl;
  }
}

Result<std::string> ReadAdminPassword(int fd, std::istream& in, std::ostream& err) {
  std::string line;
  if (::isatty(fd) == 1) {
    termios old{};
    if (::tcgetattr(fd, &old) != 0) return Fail(Errno("reading the terminal settings"));
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    err << "New administrator password: " << std::flush;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Fail(Errno("turning the echo off"));
    std::getline(in, line);
    ::tcsetattr(fd, TCSAFLUSH, &old);
  } else {
    std::getline(in, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error SetAdminPassword(const std::string& path, config::Config cfg, std::string_view password) {
  if (password.empty())
    return Error(ErrorKind::kInvalidArgument, "the administrator password is empty");
  if (password.size() > auth::kMaxPasswordBytes) {
    return Error(ErrorKind::kInvalidArgument,
                 "the administrator password is longer than 72 bytes, the most bcrypt uses");
  }
  auto hash = auth::HashPassword(password, auth::kDefaultCost);
  if (!hash) return Wrap("administrator password", hash.error());
  if (!cfg.Admin) {
    cfg.Admin = config::AdminConfig{std::string(kDefaultAdminBind), kDefaultAdminPort, ""};
  }
  cfg.Admin->PasswordHash = *hash;
  // The file is checked as it would be loaded, so that the change cannot make it unreadable.
  config::Config check = cfg;
  if (Error e = check.Validate()) return Wrap("the configuration with the new password", e);
  return cfg.Save(path);
}

}  // namespace tarnwick::desktop
