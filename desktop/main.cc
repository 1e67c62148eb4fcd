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

// -set-admin-password: store a new administrator password and end.
int SetAdminPassword(const desktop::Options& options) {
  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());
  auto password = desktop::ReadAdminPassword(STDIN_FILENO, std::cin, std::cerr);
  if (!password) return Fatal(password.error());
  if (Error e = desktop::SetAdminPassword(opened->path, opened->config, *password)) return Fatal(e);
  std::cerr << "administrator password stored in " << opened->path << std::endl;
  return 0;
}

// -admin-listen: the administration handler in network mode on that address; none without it.
Result<std::unique_ptr<admin::HttpHost>> ServeAdminIfAsked(const desktop::Options& options,
                                                           core::Manager& manager,
                                                           std::shared_ptr<logbuf::Buffer> buffer,
                                                           const Logger& logger) {
  if (options.admin_listen.empty()) return nullptr;
  return admin::ServeAdmin(options.admin_listen, manager.Saved(), &manager, std::move(buffer),
                           logger);
}

// The manager and what serves next to it, once start-up has succeeded.
struct Running {
  std::unique_ptr<core::Manager> manager;
  std::unique_ptr<admin::HttpHost> admin_host;  // with -admin-listen
};

Result<Running> Open(const desktop::Options& options, std::shared_ptr<logbuf::Buffer> buffer,
                     const Logger& logger) {
  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fail(opened.error());
  if (!options.admin_listen.empty()) {
    if (Error e = admin::AdminListenReady(opened->config)) return Fail(e);
  }
  // Nobody sees an empty account list without the window: say how to add one.
  if (options.headless && opened->config.Users.empty()) {
    std::cerr << desktop::NoAccountsHint(opened->path) << std::endl;
  }
  // From here on the program runs until told to stop: a server that cannot start is logged and
  // shown in the status, not fatal.
  Running r;
  r.manager = desktop::OpenManager(std::move(*opened), buffer, logger);
  auto admin_host = ServeAdminIfAsked(options, *r.manager, buffer, logger);
  if (!admin_host) {
    desktop::Shutdown(r.manager.get(), buffer.get(), logger, std::cerr);
    return Fail(admin_host.error());
  }
  r.admin_host = std::move(*admin_host);
  return r;
}

void Stop(Running& r, logbuf::Buffer* buffer, const Logger& logger) {
  if (r.admin_host) r.admin_host->Stop();
  desktop::Shutdown(r.manager.get(), buffer, logger, std::cerr);
}

int RunHeadless(const desktop::Options& options, std::shared_ptr<logbuf::Buffer> buffer,
                const Logger& logger, const sigset_t& quit_signals) {
  auto running = Open(options, buffer, logger);
  if (!running) return Fatal(running.error());
  WaitForQuit(quit_signals);
  Stop(*running, buffer.get(), logger);
  return 0;
}

int RunWindowed(const desktop::Options& options, std::shared_ptr<logbuf::Buffer> buffer,
                const Logger& logger, const sigset_t& quit_signals) {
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
  // The configuration and the servers open on a thread of their own while this one starts the
  // web engine, whose processes take the longest: the window shows after the slower of the two
  // rather than after both.
  auto opening = std::async(std::launch::async, [&] { return Open(options, buffer, logger); });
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
  auto handler = admin::NewHandler(std::move(handler_options));
  if (!handler) {
    Stop(*running, buffer.get(), logger);
    return fail(handler.error());
  }

  core::Manager* m = running->manager.get();
  Error run = shell->Run(**handler, desktop::ShellHooks{
                                        [m] { (void)m->Start(); },
                                        [m] { (void)m->Stop(); },
                                        [&] { Stop(*running, buffer.get(), logger); },
                                    });
  // The shell's threads are joined before the handler and the manager go away.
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
  Logger logger(buffer->Handler(desktop::NewConsoleHandler(STDOUT_FILENO, STDERR_FILENO)));

  if (options.headless) return RunHeadless(options, std::move(buffer), logger, quit_signals);
  return RunWindowed(options, std::move(buffer), logger, quit_signals);
}
