// The server side of bench/sftp_bench.sh: runs the first "sftp" server of a configuration file
// until SIGINT or SIGTERM, the way the program itself would (host key from the data folder, the
// account store, the connection guard with the file's security settings). Prints
// "listening <address>" once it accepts connections; activity records go to standard error.
//
//   sftpd_bench_server CONFIG.json
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "auth/auth.h"
#include "base/log.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "sftpd/sftpd.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  auto cfg = config::Load(argv[1]);
  if (!cfg) {
    std::fprintf(stderr, "sftpd_bench_server: %s\n", cfg.error().message().c_str());
    return 1;
  }
  const config::ServerConfig* sc = nullptr;
  for (const auto& s : cfg->Servers) {
    if (s.Protocol == "sftp" && !s.Disabled) {
      sc = &s;
      break;
    }
  }
  if (sc == nullptr) {
    std::fprintf(stderr, "sftpd_bench_server: no sftp server in %s\n", argv[1]);
    return 1;
  }
  auto data = cfg->DataPath();
  auto store = auth::NewStore(cfg->Users);
  if (!data || !store) {
    std::fprintf(stderr, "sftpd_bench_server: %s\n",
                 (!data ? data.error() : store.error()).message().c_str());
    return 1;
  }
  auto key = keys::HostKey(*data, sc->HostKeyFile);
  if (!key) {
    std::fprintf(stderr, "sftpd_bench_server: host key: %s\n", key.error().message().c_str());
    return 1;
  }
  Logger log(NewJsonLineHandler(2));
  auto g = guard::Guard::New(log, cfg->SecurityOrDefault());
  auto server = sftpd::Server::New({.Config = *sc,
                                    .Access = {.RootDir = cfg->Root,
                                               .Users = std::make_shared<const auth::Store>(*store),
                                               .Guard = g},
                                    .HostKey = *key,
                                    .Log = log,
                                    .Times = {}});

  // Signals are taken by sigwait below, not by handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (Error err = server->Listen()) {
    std::fprintf(stderr, "sftpd_bench_server: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server->Addr().c_str());
  std::fflush(stdout);
  Error serve_err;
  std::jthread serve([&] { serve_err = server->Serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  Error stop_err = server->Stop();
  serve.join();
  if (serve_err || stop_err) {
    std::fprintf(stderr, "sftpd_bench_server: %s\n",
                 (serve_err ? serve_err : stop_err).message().c_str());
    return 1;
  }
  return 0;
}
