// The server side of bench/ftp_bench.sh: runs every "ftp" and "ftps" server of a configuration
// file until SIGINT or SIGTERM, the way the program itself would (certificate from the data
// folder or the configured files, the account store, the connection guard with the file's
// security settings). Prints "listening <protocol> <address>" for each once all accept
// connections; activity records go to standard error.
//
//   ftpd_bench_server CONFIG.json
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/log.h"
#include "config/config.h"
#include "tls/tls.h"
#include "ftpd/ftpd.h"
#include "guard/guard.h"
#include "keys/keys.h"

using namespace tarnwick;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "ftpd_bench_server: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  auto cfg = config::Load(argv[1]);
  if (!cfg) return Fail(cfg.error().message());
  auto data = cfg->DataPath();
  if (!data) return Fail(data.error().message());
  auto store = auth::NewStore(cfg->Users);
  if (!store) return Fail(store.error().message());
  auto users = std::make_shared<const auth::Store>(std::move(*store));

  Logger log(NewJsonLineHandler(2));
  auto g = guard::Guard::New(log, cfg->SecurityOrDefault());
  std::vector<std::unique_ptr<ftpd::Server>> servers;
  for (const auto& sc : cfg->Servers) {
    if (sc.Disabled || (sc.Protocol != "ftp" && sc.Protocol != "ftps")) continue;
    std::shared_ptr<const tls::TLSConfig> tls;
    if (sc.Protocol == "ftps") {
      auto cert = keys::Certificate(*data, sc.CertFile, sc.KeyFile);
      if (!cert) return Fail("certificate: " + cert.error().message());
      auto inter = cert->Intermediates();
      auto made = tls::TLSConfig::FromKeyPair(cert->Leaf(), cert->PrivateKey(), inter);
      if (!made) return Fail("certificate: " + made.error().message());
      tls = *made;
    }
    auto srv = ftpd::Server::New({.Config = sc,
                                  .Access = {.RootDir = cfg->Root, .Users = users, .Guard = g},
                                  .TLS = tls,
                                  .Log = log,
                                  .Idle = {}});
    if (!srv) return Fail(srv.error().message());
    servers.push_back(std::move(*srv));
  }
  if (servers.empty()) return Fail(std::string("no ftp or ftps server in ") + argv[1]);

  // Signals are taken by sigwait below, not by handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  for (auto& s : servers) {
    if (Error err = s->Listen()) return Fail(err.message());
  }
  std::vector<Error> serve_errs(servers.size());
  std::vector<std::jthread> serving;
  for (size_t i = 0; i < servers.size(); ++i) {
    serving.emplace_back([&, i] { serve_errs[i] = servers[i]->Serve(); });
  }
  size_t i = 0;
  for (const auto& sc : cfg->Servers) {
    if (sc.Disabled || (sc.Protocol != "ftp" && sc.Protocol != "ftps")) continue;
    std::printf("listening %s %s\n", sc.Protocol.c_str(), servers[i++]->Addr().c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  int rc = 0;
  for (size_t k = 0; k < servers.size(); ++k) {
    Error stop_err = servers[k]->Stop();
    serving[k].join();
    Error err = serve_errs[k] ? serve_errs[k] : stop_err;
    if (err) rc = Fail(err.message());
  }
  return rc;
}
