#include "base/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tarnwick {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Strict dotted decimal: exactly four fields of 1 to 3 digits, each at most 255, no leading
// zeros (which some readers take as octal, so "010.0.0.1" would mean different hosts to
// different programs).
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  // inet_pton reads a C string; the size bound keeps the copy small for hostile input.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  std::array<uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// A zone names an interface (or its number). Interface names never hold "/" or white space, and
// refusing them keeps "fe80::1%eth0/64" from reading as one address with the zone "eth0/64".
bool ValidZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (char c : zone) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '/' || c == '%') return false;
  }
  return true;
}

}  // namespace

IPAddr IPAddr::V4(std::array<uint8_t, 4> bytes) {
  IPAddr a;
  a.family_ = 4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

bool IPAddr::Is4In6() const {
  return family_ == 6 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

std::span<const uint8_t> IPAddr::Bytes() const {
  return std::span<const uint8_t>(bytes_.data(), family_ == 4 ? 4 : family_ == 6 ? 16 : 0);
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

std::string IPAddr::String() const {
  auto dotted = [](const uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  };
  if (family_ == 4) return dotted(bytes_.data());
  if (family_ != 6) return "";
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + dotted(bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g)
      groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // The longest run of at least two zero groups becomes "::" (RFC 5952).
    int best_start = -1;
    int best_len = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[end] == 0) ++end;
      if (end - g > best_len && end - g >= 2) {
        best_start = g;
        best_len = end - g;
      }
      g = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        g += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const int nibble = (groups[g] >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
          out += kHex[nibble];
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    return IPAddr::V4(*v4);
  }
  std::string_view zone;
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (!ValidZone(zone)) return std::nullopt;
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  return IPAddr::V6(*v6, std::string(zone));
}

Network::Network(const IPAddr& addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  IPAddr masked = addr.WithoutZone();
  std::array<uint8_t, 16> b{};
  auto src = masked.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (size_t i = 0; i < src.size(); ++i) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  addr_ = masked.Is4() ? IPAddr::V4({b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
  bits_ = bits;
}

bool Network::Contains(const IPAddr& a) const {
  if (IsEmpty() || !a.IsValid() || !a.Zone().empty() || a.Is4() != addr_.Is4()) return false;
  auto net = addr_.Bytes();
  auto bytes = a.Bytes();
  for (size_t i = 0; i < net.size(); ++i) {
    const int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    if (keep == 0) break;
    const auto mask = static_cast<uint8_t>(0xFF00 >> keep);
    if ((bytes[i] & mask) != net[i]) return false;
  }
  return true;
}

std::string Network::String() const {
  if (IsEmpty()) return "";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Network> ParseNetwork(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (auto ip = ParseIP(t)) {
    const IPAddr a = ip->Unmap().WithoutZone();
    return Network(a, a.BitLen());
  }
  auto fail = [&] {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      Quote(t) + " is not an IP address or a network like 192.168.1.0/24"));
  };
  const size_t slash = t.rfind('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIP(t.substr(0, slash));
  // A zone names a link, not a range of addresses: refused in a network.
  if (!ip || !ip->Zone().empty()) return fail();
  // The length: decimal digits only, no sign, no leading zeros, within the written address.
  const std::string_view len = t.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->BitLen()) return fail();
  // An IPv4-mapped network keeps its written length; one longer than 32 bits is empty.
  const IPAddr a = ip->Unmap();
  if (bits > a.BitLen()) return Network();
  return Network(a, bits);
}

}  // namespace tarnwick
