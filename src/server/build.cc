// The real protocol servers behind the listener contract.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftpd/ftpd.h"
#include "server/server.h"
#include "sftpd/sftpd.h"
#include "tls/tls.h"

namespace tarnwick::server {

namespace {

// Both protocol servers already keep the contract's promises (Stop ends a running Serve, the
// queries are thread-safe); this only forwards.
template <class S>
class Adapter final : public Listener {
 public:
  // `s` must not be null: the forwarders below dereference it without a check.
  explicit Adapter(std::unique_ptr<S> s) : s_(std::move(s)) {}

  std::string Addr() const override { return s_->Addr(); }
  bool Disconnect(std::string_view id) override { return s_->Disconnect(std::string(id)); }
  Error Listen() override { return s_->Listen(); }
  Error Serve() override { return s_->Serve(); }
  std::vector<session::Info> SessionList() const override { return s_->SessionList(); }
  size_t Sessions() const override { return s_->Sessions(); }
  Error Stop() override { return s_->Stop(); }

 private:
  std::unique_ptr<S> s_;
};

// No path in here returns a failure; the Result type is needed to fit Builders::Sftp.
Result<std::unique_ptr<Listener>> BuildSftp(Params p, keys::Signer host_key,
                                            const sftpd::Timing& times) {
  // Designated initialisers must follow the order in which the members are declared, so a new
  // option has to be inserted at its declared place.
  sftpd::Options o{.Config = std::move(p.Config),
                   .Access = {.RootDir = std::move(p.RootDir),
                              .Users = std::move(p.Users),
                              .Guard = std::move(p.Guard)},
                   .HostKey = std::move(host_key),
                   .Log = std::move(p.Log),
                   .Times = times,
                   // One budget for the listings of every SFTP server of the process.
                   .ListingBudget = sftpd::ProcessListingBudget()};
  return std::make_unique<Adapter<sftpd::Server>>(sftpd::Server::New(std::move(o)));
}

Result<std::unique_ptr<Listener>> BuildFtp(Params p, std::optional<keys::TLSCertificate> cert,
                                           const Limits& limits) {
  ftpd::Options o;
  o.Data = limits.FtpData;
  // With no certificate o.TLS keeps its default, which is the plain "ftp" case.
  if (cert) {
    const std::vector<X509*> chain = cert->Intermediates();
    auto tls = tls::TLSConfig::FromKeyPair(cert->Leaf(), cert->PrivateKey(), chain);
    // Server::Start puts the protocol and address in front, so the caller sees "ftps server on
    // <address>: certificate: <cause>".
    if (!tls) return Fail(Wrap("certificate", tls.error()));
    o.TLS = std::move(*tls);
  }
  o.Config = std::move(p.Config);
  o.Access = {
      .RootDir = std::move(p.RootDir), .Users = std::move(p.Users), .Guard = std::move(p.Guard)};
  o.Log = std::move(p.Log);
  auto srv = ftpd::Server::New(std::move(o));
  // Returned without a prefix of its own, since Server::Start adds the one naming the protocol and
  // address.
  if (!srv) return Fail(srv.error());
  return std::make_unique<Adapter<ftpd::Server>>(std::move(*srv));
}

}  // namespace

Builders DefaultBuilders(const Limits& limits) {
  // Both lambdas capture by value because the Builders outlive this call, while `limits` may be
  // the temporary made for the default argument. A reference capture would dangle by the time a
  // server is built. The first keeps only the SFTP times, the second the whole Limits.
  return Builders{[times = limits.Sftp](Params p, keys::Signer key) {
                    return BuildSftp(std::move(p), std::move(key), times);
                  },
                  [limits](Params p, std::optional<keys::TLSCertificate> cert) {
                    return BuildFtp(std::move(p), std::move(cert), limits);
                  }};
}

Result<std::unique_ptr<Server>> Server::Start(const config::Config& cfg,
                                              std::shared_ptr<guard::Guard> guard, Logger log) {
  // The temporary Builders lives until the four-argument Start returns, which is long enough
  // because Start calls the builders only while it runs. Default Limits leave the protocol servers
  // their own times.
  return Start(cfg, std::move(guard), std::move(log), DefaultBuilders());
}

}  // namespace tarnwick::server
