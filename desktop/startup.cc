#include "desktop/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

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
constexpr std::string_view kHiddenHelp =
    "start with the window hidden: servers and status-bar icon as usual (for starting at login)";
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
      << "  -hidden\n"
      << "    \t" << kHiddenHelp << "\n"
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

// The console's lines go through a bounded queue to a thread of its own, which alone waits for
// the output. Pipes and terminals are written through a descriptor of their own opened
// non-blocking (reopening /proc/self/fd/N gives a new open file description, so the shell's
// terminal keeps its mode), sockets with MSG_DONTWAIT; the writer then waits in poll, where a stop
// can reach it. Regular files are written as they are: a write there does not wait for a reader.
class ConsoleWriter final : public LineSink {
 public:
  ConsoleWriter(int fd, int err_fd, ConsoleOptions options)
      : fd_(fd), err_fd_(err_fd), options_(options) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
      } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        own_.Reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (own_.valid()) fd_ = own_.get();
      }
    }
    auto wake = OpenPipe(O_NONBLOCK, "creating the console's wake-up pipe");
    if (wake) wake_ = std::move(*wake);
    thread_ = std::jthread([this] { Run(); });
  }

  ~ConsoleWriter() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      stop_by_ = std::chrono::steady_clock::now() + options_.close_wait;
    }
    Wake();
    cv_.notify_all();
    thread_.join();
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  tarnwick::Error Put(std::string_view line) override {
    if (failed()) return tarnwick::Error();
    {
      std::lock_guard lock(mu_);
      if (queued_bytes_ + line.size() > options_.queue_bytes) {
        ++dropped_;
        return tarnwick::Error();
      }
      queued_bytes_ += line.size();
      queue_.emplace_back(line);
    }
    cv_.notify_one();
    return tarnwick::Error();
  }

 private:
  void Wake() {
    if (wake_.write.valid()) (void)!::write(wake_.write.get(), "x", 1);
  }

  void Run() {
    std::string batch;
    for (;;) {
      uint64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and all is written
        batch.clear();
        for (auto& line : queue_) batch += line;
        queue_.clear();
        queued_bytes_ = 0;
        dropped = std::exchange(dropped_, 0);
      }
      unreported_ += dropped;
      tarnwick::Error e = WriteAll(batch);
      if (e.Is(ErrorKind::kTimeout)) return;  // stopping, and the output still takes nothing
      if (e) {
        failed_ = true;
        Say("tarnwick: " + e.message() + "; activity is no longer written to standard output\n");
        std::lock_guard lock(mu_);
        queue_.clear();
        queued_bytes_ = 0;
        return;
      }
      // Written again after lines were dropped: say how many, once. Lines dropped while this
      // batch was written are counted here when nothing came after them.
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) unreported_ += std::exchange(dropped_, 0);
      }
      if (unreported_ > 0) {
        Say("tarnwick: " + std::to_string(unreported_) +
            " activity lines were not printed while standard output was not being read\n");
        unreported_ = 0;
      }
    }
  }

  // Best effort: standard error may be the same stopped terminal, and nobody else is there to tell.
  void Say(const std::string& text) { (void)!::write(err_fd_, text.data(), text.size()); }

  tarnwick::Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("writing log line");
      if (!WaitWritable())
        return tarnwick::Error(ErrorKind::kTimeout, "standard output is stopped");
    }
    return tarnwick::Error();
  }

  // Waits until the output takes bytes again; false when the program stops first and the
  // output stays full past the stop's grace time.
  bool WaitWritable() {
    for (;;) {
      int timeout_ms = -1;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              stop_by_ - std::chrono::steady_clock::now());
          if (left.count() <= 0) return false;
          timeout_ms = static_cast<int>(left.count());
        }
      }
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.read.get(), POLLIN, 0}};
      const int n = ::poll(fds, wake_.read.valid() ? 2 : 1, timeout_ms);
      if (n < 0 && errno != EINTR) return false;
      if (fds[0].revents != 0) return true;  // room, or an error the write will report
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        char buf[64];
        while (::read(wake_.read.get(), buf, sizeof buf) > 0) {
        }
      }
    }
  }

  int fd_;
  const int err_fd_;
  const ConsoleOptions options_;
  bool socket_ = false;
  UniqueFd own_;  // the non-blocking reopened output, when there is one
  Pipe wake_;     // a stop reaches the writer while it waits in poll
  std::atomic<bool> failed_{false};
  uint64_t unreported_ = 0;  // the writer thread's own

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_, as are the next four
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_;
  std::jthread thread_;
};

// Skips formatting once the console has failed for good.
class ConsoleHandler final : public Handler {
 public:
  ConsoleHandler(std::shared_ptr<const Handler> inner, std::shared_ptr<ConsoleWriter> writer)
      : inner_(std::move(inner)), writer_(std::move(writer)) {}

  bool Enabled(Level level) const override { return !writer_->failed() && inner_->Enabled(level); }
  tarnwick::Error Handle(const Record& record) const override { return inner_->Handle(record); }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    return std::make_shared<ConsoleHandler>(inner_->WithAttrs(attrs), writer_);
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<ConsoleHandler>(inner_->WithGroup(name), writer_);
  }

 private:
  std::shared_ptr<const Handler> inner_;
  std::shared_ptr<ConsoleWriter> writer_;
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

std::shared_ptr<const Handler> NewConsoleHandler(int fd, int err_fd, Level min_level,
                                                 ConsoleOptions options) {
  auto writer = std::make_shared<ConsoleWriter>(fd, err_fd, options);
  return std::make_shared<ConsoleHandler>(NewJsonLineHandler(writer, min_level), writer);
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
                 : name == "hidden"             ? &options.hidden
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

Result<std::string> AutostartPath() {
  auto settings = UserConfigDir();
  if (!settings) return Fail(Wrap("no settings folder", settings.error()));
  return JoinPath(JoinPath(*settings, "autostart"), "tarnwick.desktop");
}

Result<bool> AutostartEnabled() {
  auto path = AutostartPath();
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Errno(*path));
}

std::string AutostartEntry(const std::string& program, const std::string& config_path) {
  // An argument of Exec in double quotes, with the four characters the format reserves escaped
  // and "%" doubled;
  // then "\" is written "\\" once more, as every string value of a desktop entry is unescaped.
  auto quoted = [](const std::string& arg) {
    std::string q = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      q += c;
      if (c == '%') q += '%';  // "%%" is a literal "%", not a field code
    }
    q += '"';
    std::string out;
    for (char c : q) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  std::string exec = quoted(program) + " -hidden";
  if (!config_path.empty()) exec += " -config " + quoted(config_path);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "Comment=FTP, FTPS and SFTP file server\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=tarnwick\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Error SetAutostart(bool on, const std::string& program, const std::string& config_path) {
  auto path = AutostartPath();
  if (!path) return path.error();
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Errno("removing " + *path);
    return Error();
  }
  if (Error e = MkdirAll(DirName(*path), 0755)) return e;
  return WriteFileAtomic(*path, AutostartEntry(program, config_path), 0644);
}

ServerState StateOf(const core::Status& status) {
  ServerState state;
  if (status.Running) {
    state.phase = ServerState::Phase::kRunning;
    for (const core::ServerStatus& s : status.Servers) state.connections += s.Sessions;
  } else if (!status.Error.empty()) {
    state.phase = ServerState::Phase::kFailed;
  }
  return state;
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
