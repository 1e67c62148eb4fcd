// The tarnwick program: reads its command line, builds the logging chain, loads (or creates)
// the configuration and hands it to the manager. On a desktop it then shows the administration
// page in its window with a status-bar icon until the person quits; without a display, or with
// -headless, it serves files until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "admin/http_host.h"
#include "base/log.h"
#include "desktop/shell.h"
#include "desktop/startup.h"
#include "logbuf/logbuf.h"

namespace {

using namespace tarnwick;

// Newest activity entries held in memory for the administration page.
constexpr int kActivityCapacity = 5000;

int Fatal(const Error& e) {
  std::cerr << "tarnwick: " << e.message() << std::endl;
  return 1;
}

// The signals that end the program. Without a window they are blocked in every thread (threads
// inherit the mask of the thread that starts them), so that only the main thread's sigwait
// takes them; with a window the main loop takes them instead.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Threads that libraries start before main (JavaScriptCore starts one) do not have the quit
// signals blocked, so the kernel may deliver one there, where by default it would end the
// program without its shutdown. This handler passes such a signal on to the main thread, which
// keeps them blocked and takes them with sigwait.
pthread_t g_main_thread;
void PassToMainThread(int sig) { pthread_kill(g_main_thread, sig); }

Error CatchQuitSignals() {
  g_main_thread = pthread_self();
  struct sigaction sa {};
  sa.sa_handler = PassToMainThread;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    if (sigaction(sig, &sa, nullptr) != 0) return Errno("catching the quit signals");
  }
  return {};
}

void WaitForQuit(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

// -set-admin-password: store a new administrator password and end. Refused while a copy of the
// program runs with the same configuration: it keeps the old hash in memory and would write it
// back with its next save, so the new password would seem stored and then be undone.
int SetAdminPassword(const desktop::Options& options) {
  auto path = desktop::ConfigPath(options.config);
  if (!path) return Fatal(path.error());
  auto lock = desktop::ConfigLock::Acquire(*path);
  if (!lock) {
    if (!lock.error().Is(ErrorKind::kExists)) return Fatal(lock.error());
    return Fatal(Error(lock.error().message() + "; stop it first, then set the password"));
  }
  auto opened = desktop::OpenConfig(*path);
  if (!opened) return Fatal(opened.error());
  auto password = desktop::ReadAdminPassword(STDIN_FILENO, std::cin, std::cerr);
  if (!password) return Fatal(password.error());
  if (Error e = desktop::SetAdminPassword(opened->path, opened->config, *password)) return Fatal(e);
  auto saved = config::Load(opened->path);
  const std::string url = saved && saved->Admin ? admin::PageURL(saved->Admin->Addr()) : "";
  std::cerr << "tarnwick: administrator password stored in " << opened->path << "\n"
            << "tarnwick: open " << url << " after starting with -headless" << std::endl;
  return 0;
}

// Where the administration page is served, if anywhere: -admin-listen's address for this run,
// else, without a window, the configuration's "admin" section (which holds the password hash).
// The window never opens an administration port of its own accord.
std::string AdminAddress(const desktop::Options& options, const config::Config& cfg) {
  if (!options.admin_listen.empty()) return options.admin_listen;
  if (options.headless && cfg.Admin) return cfg.Admin->Addr();
  return "";
}

// The manager and what serves next to it, once start-up has succeeded.
struct Running {
  desktop::ConfigLock lock;  // first in, last out: held until everything else has stopped
  std::unique_ptr<core::Manager> manager;
  std::unique_ptr<admin::HttpHost> admin_host;  // when the page is served on the network
};

Result<Running> Open(const desktop::Options& options, const std::string& program,
                     std::shared_ptr<logbuf::Buffer> buffer, const Logger& logger) {
  auto path = desktop::ConfigPath(options.config);
  if (!path) return Fail(path.error());
  // Before anything is read or written: a second copy must leave the first one's files alone.
  auto lock = desktop::ConfigLock::Acquire(*path);
  if (!lock) return Fail(lock.error());
  auto opened = desktop::OpenConfig(*path);
  if (!opened) return Fail(opened.error());
  if (!options.admin_listen.empty()) {
    if (Error e = admin::AdminListenReady(opened->config)) return Fail(e);
  }
  const std::string admin_address = AdminAddress(options, opened->config);
  const bool no_accounts = opened->config.Users.empty();
  const config::Config cfg = opened->config;
  // From here on the program runs until told to stop: a server that cannot start is logged and
  // shown in the status, not fatal.
  Running r{std::move(*lock), desktop::OpenManager(std::move(*opened), buffer, logger), nullptr};
  if (!admin_address.empty()) {
    auto host = admin::ServeAdmin(admin_address, cfg, r.manager.get(), buffer, logger);
    if (!host) {
      desktop::Shutdown(r.manager.get(), buffer.get(), logger, std::cerr);
      return Fail(host.error());
    }
    r.admin_host = std::move(*host);
    std::cerr << "tarnwick: administration page at " << admin::PageURL(r.admin_host->Addr())
              << std::endl;
  }
  // Nobody sees an empty account list without the window: say how to add one.
  if (options.headless && no_accounts) {
    const std::string url = r.admin_host ? admin::PageURL(r.admin_host->Addr()) : "";
    std::cerr << desktop::NoAccountsHint(program, options.config, *path, url) << std::endl;
  }
  // Nor the Overview's addresses and fingerprints: a person on a server needs them to tell
  // clients where to connect and what key to expect.
  if (options.headless) {
    if (std::string line = core::ConnectLine(r.manager->Connect()); !line.empty()) {
      std::cerr << line << std::endl;
    }
  }
  return r;
}

void Stop(Running& r, logbuf::Buffer* buffer, const Logger& logger) {
  if (r.admin_host) r.admin_host->Stop();
  desktop::Shutdown(r.manager.get(), buffer, logger, std::cerr);
}

int RunHeadless(const desktop::Options& options, const std::string& program,
                std::shared_ptr<logbuf::Buffer> buffer, const Logger& logger,
                const sigset_t& quit_signals) {
  auto running = Open(options, program, buffer, logger);
  if (!running) return Fatal(running.error());
  WaitForQuit(quit_signals);
  Stop(*running, buffer.get(), logger);
  return 0;
}

int RunWindowed(const desktop::Options& options, const std::string& program,
                std::shared_ptr<logbuf::Buffer> buffer, const Logger& logger,
                desktop::Notifier& notifier, const sigset_t& quit_signals) {
  // The main loop takes SIGINT and SIGTERM (as "Quit") once it runs; until then they end the
  // program as usual. Threads started from here inherit the unblocked mask.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (int rc = pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr); rc != 0) {
    return Fatal(Error::FromErrno(rc, "unblocking the quit signals"));
  }
  auto shell = desktop::Shell::New();
  // Before anything is loaded: a second copy must not touch the configuration, the saved log or
  // the ports of the first.
  if (!shell->Claim()) return 0;
  // From here a failed start, a failure while running, a ban and (when turned on) a sign-in are
  // notified; until the shell goes.
  notifier.SetLogins(desktop::LoginNoticesEnabled().value_or(false));
  notifier.SetSink([s = shell.get()](const desktop::Notice& n) { s->Notify(n); });
  struct Unhook {
    desktop::Notifier& n;
    ~Unhook() { n.SetSink(nullptr); }
  } unhook{notifier};
  // The configuration and the servers open on a thread of their own while this one starts the
  // web engine, whose processes take the longest: the window shows after the slower of the two
  // rather than after both.
  auto opening =
      std::async(std::launch::async, [&] { return Open(options, program, buffer, logger); });
  shell->Prepare();
  auto running = opening.get();

  auto fail = [&](const Error& e) {
    shell->RunFailed(e.message());
    return Fatal(e);
  };
  if (!running) return fail(running.error());

  admin::HandlerOptions handler_options;
  handler_options.Manager = running->manager.get();
  handler_options.Logs = buffer;
  handler_options.Log = logger;
  handler_options.Desktop = shell->Desktop();
  // Starting at login starts this program, with this configuration when one was named.
  char exe[4096];
  const ssize_t exe_len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string self = exe_len > 0 ? std::string(exe, static_cast<size_t>(exe_len)) : program;
  const std::string config_path =
      options.config.empty() ? "" : desktop::ConfigPath(options.config).value_or(options.config);
  handler_options.Desktop->Autostart = [] { return desktop::AutostartEnabled(); };
  handler_options.Desktop->SetAutostart = [self, config_path](bool on) {
    return desktop::SetAutostart(on, self, config_path);
  };
  handler_options.Desktop->LoginNotices = [] { return desktop::LoginNoticesEnabled(); };
  handler_options.Desktop->SetLoginNotices = [&notifier](bool on) {
    if (Error e = desktop::SetLoginNotices(on)) return e;
    notifier.SetLogins(on);
    return Error();
  };
  auto handler = admin::NewHandler(std::move(handler_options));
  if (!handler) {
    Stop(*running, buffer.get(), logger);
    return fail(handler.error());
  }

  core::Manager* m = running->manager.get();
  desktop::ShellHooks hooks;
  hooks.StartServers = [m] { (void)m->Start(); };
  hooks.StopServers = [m] { (void)m->Stop(); };
  hooks.Shutdown = [&] { Stop(*running, buffer.get(), logger); };
  hooks.State = [m] { return desktop::StateOf(m->Status()); };
  hooks.SharedFolder = [m] { return m->Saved().Root; };
  Error run = shell->Run(**handler, std::move(hooks), options.hidden);
  // The shell's threads are joined before the handler and the manager go away; nothing is
  // notified through it from then on.
  notifier.SetSink(nullptr);
  shell.reset();
  if (run) return Fatal(run);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor.
  if (Error e = desktop::GuardStandardStreams()) return Fatal(e);
  // Every client connection, open file and listing holds descriptors; the default soft limit
  // (often 1024) is far below what the system allows. Not fatal: the servers still run.
  (void)RaiseOpenFileLimit();
  const sigset_t quit_signals = QuitSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr); rc != 0) {
    return Fatal(Error::FromErrno(rc, "blocking the quit signals"));
  }
  if (Error e = CatchQuitSignals()) return Fatal(e);

  desktop::Options options;
  const desktop::ParseOutcome parsed =
      desktop::ParseCommandLine(std::vector<std::string>(argv, argv + argc), options, std::cerr);
  if (!parsed.proceed) return parsed.exit_code;
  if (options.set_admin_password) return SetAdminPassword(options);

  if (!options.headless && !desktop::OpenDisplay()) {
    std::cerr << "tarnwick: no display: running without a window, as with -headless" << std::endl;
    options.headless = true;
  }

  // The buffer sits first in the chain and passes every record on to the console. Nothing is
  // logged into it before the saved activity log is attached, so that earlier runs' entries can
  // be loaded back.
  auto buffer = logbuf::NewBuffer(kActivityCapacity);
  // Then the notifier, which shows nothing until the window's shell gives it a place to show.
  auto notifier = std::make_shared<desktop::Notifier>();
  Logger logger(buffer->Handler(desktop::NewNotifyingHandler(
      desktop::NewConsoleHandler(STDOUT_FILENO, STDERR_FILENO), notifier)));

  const std::string program = argc > 0 ? argv[0] : "tarnwick";
  if (options.headless) {
    return RunHeadless(options, program, std::move(buffer), logger, quit_signals);
  }
  return RunWindowed(options, program, std::move(buffer), logger, *notifier, quit_signals);
}
