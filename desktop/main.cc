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

void WaitForQuit(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  const sigset_t quit_signals = QuitSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr); rc != 0) {
    return Fatal(Error::FromErrno(rc, "blocking the quit signals"));
  }

  desktop::Options options;
  const desktop::ParseOutcome parsed =
      desktop::ParseCommandLine(std::vector<std::string>(argv, argv + argc), options, std::cerr);
  if (!parsed.proceed) return parsed.exit_code;

  // The buffer sits first in the chain and passes every record on to the console. Nothing is
  // logged into it before the saved activity log is attached, so that earlier runs' entries can
  // be loaded back.
  auto buffer = logbuf::NewBuffer(kActivityCapacity);
  Logger logger(buffer->Handler(NewJsonLineHandler(STDOUT_FILENO, Level::kInfo)));

  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());
  // From here on the program runs until told to stop: a server that cannot start is logged and
  // shown in the status, not fatal.
  auto manager = desktop::OpenManager(std::move(*opened), buffer, logger);

  WaitForQuit(quit_signals);
  desktop::Shutdown(manager.get(), buffer.get(), logger, std::cerr);
  return 0;
}
