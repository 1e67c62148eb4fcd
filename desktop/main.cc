// The tarnwick program: reads its command line, builds the logging chain, loads (or creates)
// the configuration, and serves files until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/log.h"
#include "desktop/startup.h"
#include "guard/guard.h"
#include "logbuf/logbuf.h"
#include "server/server.h"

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

  // The buffer sits first in the chain and passes every record on to the console.
  auto buffer = logbuf::NewBuffer(kActivityCapacity);
  Logger logger(buffer->Handler(NewJsonLineHandler(STDOUT_FILENO, Level::kInfo)));

  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());
  const config::Config& cfg = opened->config;

  // Without accounts nobody could log in: the servers wait until accounts exist (the
  // administration page adds them).
  std::unique_ptr<server::Server> servers;
  std::jthread watch;
  if (!cfg.Users.empty()) {
    auto guard = guard::Guard::New(logger, cfg.SecurityOrDefault());
    auto started = server::Server::Start(cfg, guard, logger);
    if (!started) return Fatal(started.error());
    servers = std::move(*started);
    // Each server whose accept loop dies is reported; the others keep serving.
    watch = std::jthread([&logger, errs = servers->Errs()](std::stop_token stop) {
      while (auto failure = errs->Wait(stop)) {
        logger.Error(events::kServerFailed, {{events::attr::kError, failure->message()}});
      }
    });
  }

  WaitForQuit(quit_signals);
  logger.Info(events::kStopping);
  if (servers) {
    watch = std::jthread();  // ends the watcher before the set it watches goes away
    Error stopped = servers->Stop();
    logger.Info(events::kStopped);
    if (stopped) std::cerr << "tarnwick: " << stopped.message() << std::endl;
  }
  return 0;
}
