/*
 * Splits a URL into lower-case scheme, host and port and stops at the first rule the text breaks.
 * ParseURL takes off the scheme, cuts fragment and query from the end, hands the authority to
 * ParseAuthority and checks what remains as the path. ParseAuthority and ParsePort fill the same
 * URLParts, and an Error that tests true ends the parse, so a caller gets either the parts or one
 * reason. Escapes are checked but not decoded, apart from the zone mark of an IPv6 literal.
 */
#include "config/url.h"

#include "base/text.h"
#include "config/config.h"

namespace tarnwick::config {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

Error Bad(std::string reason) { return Error(ErrorKind::kInvalidArgument, std::move(reason)); }

// Every "%" starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow: for "%4" i + 2 equals the size, and the test fails before s[i +
    // 2] is read.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Letters, digits, the unreserved and sub-delimiter marks, %-escapes and bytes of non-ASCII
// names; nothing that could end the host early or confuse the HTTP client.
bool ValidHostName(std::string_view host) {
  for (char c : host) {
    const bool ok = IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
                    In(c, "-._~!$&'()*+,;=%");
    if (!ok) return false;
  }
  // The set above lets "%" through on its own, so its two digits are checked here. An empty name
  // passes; CheckHooks refuses it later.
  return ValidEscapes(host);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!(IsAlpha(c) || IsDigit(c) || In(c, "-._:~!$&'()*+,;=%"))) return false;
  }
  return ValidEscapes(s);
}

Error ParsePort(std::string_view port, URLParts& out) {
  if (port.empty()) return Error();
  int64_t n = 0;
  for (char c : port) {
    if (!IsDigit(c)) return Bad("invalid port " + Quote(port));
  }
  // The length test comes first, so ParseInt64 sees at most five digits. Port keeps the text as
  // written: "0080" passes as 80 and stays "0080".
  if (port.size() > 5 || !ParseInt64(port, n) || n < 1 || n > 65535) {
    return Bad("port " + Quote(port) + " is outside 1-65535");
  }
  out.Port = std::string(port);
  return Error();
}

Error ParseAuthority(std::string_view auth, URLParts& out) {
  // The last "@" splits; an earlier one lands in the user information, where ValidUserinfo refuses
  // it.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(auth.substr(0, at))) return Bad("invalid user information");
    auth = auth.substr(at + 1);
  }
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return Bad("missing \"]\" in host");
    std::string literal(auth.substr(1, close - 1));
    // In a URL the zone separator is written as an escaped "%" (RFC 6874); any other "%"
    // before it is no address.
    if (const size_t pct = literal.find('%'); pct != std::string::npos) {
      if (literal.compare(pct, 3, "%25") != 0 || !ValidEscapes(literal.substr(pct + 3))) {
        return Bad("invalid IPv6 host " + Quote(auth.substr(0, close + 1)));
      }
      // For "fe80::1%25eth0" pct is 7, and ParseIP gets "fe80::1%eth0".
      literal.replace(pct, 3, "%");
    }
    auto ip = ParseIP(literal);
    if (!ip || !ip->Is6()) return Bad("invalid IPv6 host " + Quote(auth.substr(0, close + 1)));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Bad("unexpected text after the IPv6 host");
      if (Error e = ParsePort(rest.substr(1), out)) return e;
    }
    out.Host = std::move(literal);
    return Error();
  }
  std::string_view host = auth;
  // An IPv6 address without brackets fails below: "::1" splits into host ":" and port "1", and ":"
  // is no host character.
  if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    if (Error e = ParsePort(auth.substr(colon + 1), out)) return e;
  }
  if (!ValidHostName(host)) return Bad("invalid character in host name " + Quote(host));
  out.Host = std::string(host);
  return Error();
}

}  // namespace

Result<URLParts> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(Bad("invalid control character in URL"));
  }
  URLParts out;
  std::string_view rest = text;

  // Scheme.
  size_t i = 0;
  while (i < rest.size() &&
         (IsAlpha(rest[i]) || (i > 0 && (IsDigit(rest[i]) || In(rest[i], "+-."))))) {
    ++i;
  }
  // In "localhost:8080/x" the scan takes "localhost" as the scheme, and Host stays empty because
  // no "//" follows.
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail(Bad("missing protocol scheme"));
    out.Scheme = ToLowerASCII(rest.substr(0, i));
    rest = rest.substr(i + 1);
  }

  // Fragment and query: only their escapes matter here.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return Fail(Bad("invalid escape in fragment"));
    // The fragment goes first, because a "?" after "#" belongs to it and starts no query.
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(q + 1))) return Fail(Bad("invalid escape in query"));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    // Without a slash, slash is npos and substr takes the whole rest. "?" and "#" are already cut
    // off, so only "/" can end the authority.
    const std::string_view auth = rest.substr(0, slash);
    if (Error e = ParseAuthority(auth, out)) return Fail(e);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (out.Scheme.empty()) {
    // A relative reference whose first segment holds ":" would read as a scheme elsewhere.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(Bad("first path segment in URL cannot contain colon"));
    }
  }
  if (!ValidEscapes(rest)) return Fail(Bad("invalid escape in path"));
  return out;
}

}  // namespace tarnwick::config
