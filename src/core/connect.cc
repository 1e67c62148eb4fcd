// How clients reach the running servers: the addresses to give them and the fingerprints they
// are asked to trust.
#include <algorithm>
#include <utility>

#include "base/net.h"
#include "core/internal.h"

namespace tarnwick::core {
namespace {

bool IsWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// What a person on another machine can type: neither loopback nor link-local, multicast,
// unspecified or mapped.
bool Reachable(const IPAddr& a) {
  std::span<const uint8_t> b = a.Bytes();
  // For IPv4 the first byte decides: 127 is loopback, 0 unspecified, 224 and above multicast or
  // reserved; 10 and 192 pass.
  if (a.Is4()) return b[0] != 127 && b[0] != 0 && b[0] < 224;
  if (!a.Is6() || a.Is4In6() || b[0] == 0xff) return false;
  // The mask keeps the top two bits, so second bytes 0x80 to 0xbf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // Drops "::", where no byte is set, and "::1", where fifteen zero bytes precede a 1.
  return std::any_of(b.begin(), b.end(), [](uint8_t x) { return x != 0; }) &&
         !(std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1);
}

}  // namespace

// Lists hosts in the order to offer them: the public one, then either the bound address alone or,
// for a wildcard, the interfaces with IPv4 before IPv6. A specific bind address is not passed
// through Reachable, so a server on loopback still shows its address.
std::vector<std::string> ConnectHosts(std::string_view bind_host,
                                      std::span<const IPAddr> interfaces,
                                      std::string_view public_host) {
  std::vector<std::string> out;
  auto add = [&out](std::string host) {
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) {
      out.push_back(std::move(host));
    }
  };
  add(std::string(public_host));
  if (!IsWildcard(bind_host)) {
    add(std::string(bind_host));
    return out;
  }
  for (const IPAddr& a : interfaces) {
    if (a.Is4() && Reachable(a)) add(a.String());
  }
  if (bind_host == "0.0.0.0") return out;
  for (const IPAddr& a : interfaces) {
    // A zone names an interface of this machine and means nothing elsewhere; add drops addresses
    // that become equal without it.
    if (a.Is6() && Reachable(a)) add(a.WithoutZone().String());
  }
  return out;
}

// Any ftps mode but "implicit" gives "ftpes". For other protocols the result is a view of the
// protocol argument, whose text must outlive it.
std::string_view ConnectScheme(std::string_view protocol, std::string_view tls_mode) {
  if (protocol == "ftps") return tls_mode == "implicit" ? "ftps" : "ftpes";
  return protocol;
}

// The port must lie within 0-65535, as the cast keeps only the low 16 bits. The user goes in as
// given; Connect passes the placeholder USER.
std::string ConnectURL(std::string_view scheme, std::string_view user, std::string_view host,
                       int64_t port) {
  return std::string(scheme) + "://" + std::string(user) + "@" +
         JoinHostPort(host, static_cast<uint16_t>(port)) + "/";
}

std::string ConnectLine(const std::vector<ServerConnect>& servers) {
  std::string parts;
  for (const ServerConnect& s : servers) {
    for (const ConnectAddress& a : s.Addresses) {
      if (!parts.empty()) parts += ", ";
      parts += a.URL;
    }
    // The fingerprint follows the server's last address. Without an address it would attach itself
    // to the previous server's, so it is left out.
    if (s.Addresses.empty() || s.Identity.Fingerprint.empty()) continue;
    if (s.Protocol == "sftp") {
      parts += " (host key " + s.Identity.KeyKind + " " + s.Identity.Fingerprint + ")";
    } else {
      parts += " (certificate SHA-256 " + s.Identity.Fingerprint + ")";
    }
  }
  return parts.empty() ? std::string() : "tarnwick: connect with " + parts;
}

std::vector<ServerConnect> Manager::Connect() {
  std::vector<IPAddr> interfaces;
  // Listed before mu is taken, so the lock is held only for two copies. If listing fails,
  // interfaces stays empty and a wildcard bind offers just its public host, if any.
  auto listed = impl_->options.Interfaces ? impl_->options.Interfaces() : InterfaceAddresses();
  if (listed) interfaces = std::move(*listed);
  std::shared_ptr<server::Server> srv;
  std::vector<config::ServerConfig> servers;
  {
    // One lock covers both copies, so they belong to the same state; the shared_ptr keeps the
    // server object alive if Apply replaces it meanwhile.
    std::lock_guard lock(impl_->mu);
    srv = impl_->srv;
    servers = impl_->run.Servers;
  }
  std::vector<ServerConnect> out;
  if (!srv) return out;
  // Configuration i and listener i are paired by index, so skipped entries still use up their
  // number.
  for (size_t i = 0; i < servers.size() && i < srv->size(); ++i) {
    const config::ServerConfig& sc = servers[i];
    auto hp = SplitHostPort(srv->Addr(i));
    if (sc.Disabled || !hp) continue;
    ServerConnect c{.Protocol = sc.Protocol,
                    .TLSMode = sc.Protocol == "ftps" ? sc.TLSMode : std::string(),
                    .Address = srv->Addr(i),
                    .Port = hp->port,
                    .Addresses = {},
                    .Identity = srv->IdentityOf(i)};
    const std::string_view scheme = ConnectScheme(sc.Protocol, sc.TLSMode);
    const std::string_view public_host =
        sc.Protocol == "sftp" ? std::string_view() : std::string_view(sc.PublicHost);
    for (std::string& host : ConnectHosts(hp->host, interfaces, public_host)) {
      std::string url = ConnectURL(scheme, "USER", host, hp->port);
      c.Addresses.push_back(ConnectAddress{std::move(host), std::move(url)});
    }
    out.push_back(std::move(c));
  }
  return out;
}

void WriteJSON(JsonWriter& w, const ConnectAddress& a) {
  w.BeginObject();
  w.Key("host");
  w.String(a.Host);
  w.Key("url");
  w.String(a.URL);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const ServerConnect& s) {
  w.BeginObject();
  w.Key("protocol");
  w.String(s.Protocol);
  if (!s.TLSMode.empty()) {
    w.Key("tls_mode");
    w.String(s.TLSMode);
  }
  w.Key("address");
  w.String(s.Address);
  w.Key("port");
  w.Int(s.Port);
  w.Key("addresses");
  w.BeginArray();
  for (const ConnectAddress& a : s.Addresses) WriteJSON(w, a);
  w.EndArray();
  if (!s.Identity.Fingerprint.empty()) {
    // Each branch opens an object, which the shared fingerprint lines then fill and close.
    if (s.Protocol == "sftp") {
      w.Key("host_key");
      w.BeginObject();
      w.Key("type");
      w.String(s.Identity.KeyKind);
      w.Key("bits");
      w.Int(s.Identity.KeyBits);
    } else {
      w.Key("certificate");
      w.BeginObject();
    }
    w.Key("fingerprint");
    w.String(s.Identity.Fingerprint);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace tarnwick::core
