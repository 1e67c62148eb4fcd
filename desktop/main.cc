// The tarnwick program: reads its command line, builds the logging chain, loads (or creates)
// the configuration, hands it to the manager, and serves files until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/http_host.h"
#include "base/log.h"
#include "desktop/startup.h"
#include "logbuf/logbuf.h"

namespace {

// Newest activity entries held in memory for the administration page.
constexpr int kActivityCapacity = 5000;

int Fatal(const tarnwick::Error& e) {
  std::cerr << "tarnwick: " << e.message() << std::endl;
  return 1;
}

// The signals that end the program. Blocked in every thread (threads inherit the mask of the
// thread that starts them), so that only the main thread's sigwait takes them.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// -set-admin-password: store a new administrator password and end.
int SetAdminPassword(const tarnwick::desktop::Options& options) {
  using namespace tarnwick;
  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());
  auto password = desktop::ReadAdminPassword(STDIN_FILENO, std::cin, std::cerr);
  if (!password) return Fatal(password.error());
  if (Error e = desktop::SetAdminPassword(opened->path, opened->config, *password)) return Fatal(e);
  std::cerr << "administrator password stored in " << opened->path << std::endl;
  return 0;
}

// -admin-listen: the administration handler in network mode on that address; none without it.
tarnwick::Result<std::unique_ptr<tarnwick::admin::HttpHost>> ServeAdminIfAsked(
    const tarnwick::desktop::Options& options, tarnwick::core::Manager& manager,
    std::shared_ptr<tarnwick::logbuf::Buffer> buffer, const tarnwick::Logger& logger) {
  if (options.admin_listen.empty()) return nullptr;
  return tarnwick::admin::ServeAdmin(options.admin_listen, manager.Saved(), &manager,
                                     std::move(buffer), logger);
}

void WaitForQuit(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  // Before anything opens a descriptor.
  if (Error e = desktop::GuardStandardStreams()) return Fatal(e);
  const sigset_t quit_signals = QuitSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr); rc != 0) {
    return Fatal(Error::FromErrno(rc, "blocking the quit signals"));
  }

  desktop::Options options;
  const desktop::ParseOutcome parsed =
      desktop::ParseCommandLine(std::vector<std::string>(argv, argv + argc), options, std::cerr);
  if (!parsed.proceed) return parsed.exit_code;
  if (options.set_admin_password) return SetAdminPassword(options);

  // The buffer sits first in the chain and passes every record on to the console. Nothing is
  // logged into it before the saved activity log is attached, so that earlier runs' entries can
  // be loaded back.
  auto buffer = logbuf::NewBuffer(kActivityCapacity);
  Logger logger(buffer->Handler(desktop::NewConsoleHandler(STDOUT_FILENO, STDERR_FILENO)));

  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());
  if (!options.admin_listen.empty()) {
    if (Error e = admin::AdminListenReady(opened->config)) return Fatal(e);
  }
  // From here on the program runs until told to stop: a server that cannot start is logged and
  // shown in the status, not fatal.
  auto manager = desktop::OpenManager(std::move(*opened), buffer, logger);
  auto admin_host = ServeAdminIfAsked(options, *manager, buffer, logger);
  if (!admin_host) {
    desktop::Shutdown(manager.get(), buffer.get(), logger, std::cerr);
    return Fatal(admin_host.error());
  }

  WaitForQuit(quit_signals);
  if (*admin_host) (*admin_host)->Stop();
  desktop::Shutdown(manager.get(), buffer.get(), logger, std::cerr);
  return 0;
}
