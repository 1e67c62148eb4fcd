// IP addresses and networks: the guard's keys and lists, the servers' binds and public hosts,
// the FTP engine's address checks. The one parser of IP literals.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// An IP address: IPv4, or IPv6 possibly with a zone ("fe80::1%eth0"). The default value is the
// invalid address. Ordered and compared by family, bytes and zone, so it can key a map.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(std::array<uint8_t, 4> bytes);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // The address bytes: 4 for IPv4, 16 for IPv6, none for the invalid address.
  std::span<const uint8_t> Bytes() const;
  const std::string& Zone() const { return zone_; }

  // An IPv4-mapped IPv6 address turned into the plain IPv4 address (its zone dropped); any other
  // address unchanged.
  IPAddr Unmap() const;
  IPAddr WithoutZone() const;

  // Canonical text: dotted decimal for IPv4; compressed lower-case hexadecimal for IPv6 (the
  // longest run of two or more zero groups, the first on a tie, becomes "::"), ::ffff:a.b.c.d
  // for IPv4-mapped addresses; "%zone" appended when there is one. "" for the invalid address.
  std::string String() const;

  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  int family_ = 0;  // 0 invalid, 4 or 6
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// Parses one IP address literal: IPv4 dotted decimal (four decimal fields 0-255, no leading
// zeros), or IPv6 with an optional zone after "%" (not empty, without "/", "%", white space or
// control characters). No surrounding white space, no brackets, no port. Returns nothing for
// anything else.
std::optional<IPAddr> ParseIP(std::string_view text);

// An IP network: an address with its host bits cleared, and a prefix length. The default value is
// the empty network, which contains no address.
class Network {
 public:
  Network() = default;
  // `addr` (without zone) with the bits beyond `bits` cleared. A length outside 0..BitLen, or an
  // invalid address, gives the empty network.
  Network(const IPAddr& addr, int bits);

  bool IsEmpty() const { return bits_ < 0; }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }  // -1 for the empty network

  // True when `a` lies in the network. An IPv4 address is never in an IPv6 network and the
  // reverse (so callers turn IPv4-mapped addresses into IPv4 first), and an address with a zone
  // is in no network.
  bool Contains(const IPAddr& a) const;

  // "192.168.1.0/24", "fe80::/10"; "" for the empty network.
  std::string String() const;

  friend bool operator==(const Network&, const Network&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Reads an allow or deny list entry. White space around the text is ignored. A single address
// becomes the network of that address alone (32 or 128 bits); "address/length" has its host bits
// cleared. IPv4-mapped IPv6 addresses are turned into IPv4 first, keeping a written length, so
// such a network longer than 32 bits is the empty network (not an error). Zones are dropped from
// single addresses and refused in networks. Fails with
// "%q is not an IP address or a network like 192.168.1.0/24".
Result<Network> ParseNetwork(std::string_view text);

}  // namespace tarnwick
