// The handler's edges: JSON answers, reading bodies, and the small HTTP texts it parses itself
// (media types, queries, cookies, the bearer scheme).
#include <fmt/format.h>

#include "admin/internal.h"
#include "base/net.h"
#include "base/text.h"

namespace tarnwick::admin {
namespace {

// Turns handler results into HTTP answers and picks apart the small texts of a request. The answer
// writers funnel down to WriteJSONBody: WriteFailure takes its status and text from an Error and
// goes through WriteError and WriteJSON. The body readers run the other way, ReadJSON on top of
// ReadBody, and fill in a 400 themselves when they fail, so a caller then just returns. The
// parsers share no state and report malformed input as an empty string or nullopt, leaving the
// answer to their caller.
constexpr std::string_view kInvalidMarker = "invalid configuration: ";

// Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall under
// the first test, as positive ones under the second.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Names match without regard to case and the first match wins. An absent header and one with an
// empty value both come back empty.
std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Appends Content-Type rather than replacing it, so call this once per response; a second call
// would replace the body but leave two such headers.
void WriteJSONBody(Response& res, int status, std::string json) {
  res.Status = status;
  res.Headers.emplace_back("Content-Type", "application/json");
  json.push_back('\n');
  res.Body = std::move(json);
}

void WriteJSON(Response& res, int status, const std::function<void(JsonWriter&)>& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  WriteJSONBody(res, status, std::move(out));
}

void WriteError(Response& res, int status, std::string_view message) {
  WriteJSON(res, status, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("error");
    w.String(message);
    w.EndObject();
  });
}

int StatusFor(const Error& e) { return e.Is(ErrorKind::kInvalidConfig) ? 400 : 500; }

// The error's kind decides, not its text: "invalid configuration: bad port" of kind kInvalidConfig
// becomes "bad port", while an error answered 500 keeps its whole message even if it starts with
// the marker.
std::string MessageFor(const Error& e) {
  std::string_view m = e.message();
  if (StatusFor(e) == 400 && m.starts_with(kInvalidMarker)) m.remove_prefix(kInvalidMarker.size());
  return std::string(m);
}

void WriteFailure(Response& res, const Error& e) { WriteError(res, StatusFor(e), MessageFor(e)); }

std::optional<JsonValue> ReadBody(const Request& req, Response& res) {
  // SECURITY: the host hands over at most one byte past the cap, so a longer body shows here and
  // is refused before anything is decoded.
  if (req.Body.size() > kMaxBody || req.BodyTooLarge) {
    WriteError(res, 400, fmt::format("request body: larger than {} bytes", kMaxBody));
    return std::nullopt;
  }
  auto v = ParseJson(req.Body);
  if (!v) {
    WriteError(res, 400, "request body: " + v.error().message());
    return std::nullopt;
  }
  return std::move(*v);
}

bool ReadJSON(const Request& req, Response& res, std::span<const JsonField> fields) {
  auto v = ReadBody(req, res);
  if (!v) return false;
  if (Error e = DecodeObject(*v, "", fields)) {
    WriteError(res, 400, "request body: " + e.message());
    return false;
  }
  return true;
}

// For "Text/HTML; charset=utf-8" the type is checked first, then each parameter is consumed from
// `rest`, and "text/html" is returned. A bad parameter voids the whole value, though a single
// trailing semicolon is accepted.
std::string MediaType(std::string_view content_type) {
  std::string_view rest = content_type;
  const size_t semi = rest.find(';');
  std::string_view type = TrimOWS(rest.substr(0, semi));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return {};
  }
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  while (!TrimOWS(rest).empty()) {
    rest = TrimOWS(rest);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IsToken(TrimOWS(rest.substr(0, eq)))) return {};
    rest = TrimOWS(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Steps over the escaped character, so that \" does not end the string. A backslash at the
        // very end pushes i past the size, which the check after the loop treats as unterminated.
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return {};
      rest = TrimOWS(rest.substr(i + 1));
    } else {
      size_t i = 0;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      if (i == 0) return {};
      rest = TrimOWS(rest.substr(i));
    }
    if (rest.empty()) break;
    if (rest.front() != ';') return {};
    rest.remove_prefix(1);
  }
  return ToLowerASCII(type);
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves past the pair before any `continue`, so a skipped pair cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A value that does not decode is passed over and the search goes on: "a=%zz&a=1" yields "1"
    // for a. A bare "a" yields an empty string, not nullopt.
    if (value) return value;
  }
  return std::nullopt;
}

// Cookie names compare case-sensitively, unlike the header name, and the value is returned without
// percent-decoding.
std::optional<std::string> CookieValue(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (!EqualFoldASCII(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimOWS(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimOWS(part.substr(eq + 1));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The scheme ends at the first space, so a value that starts with a space has an empty scheme and
// gives no token.
std::string BearerToken(std::string_view authorization) {
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  if (!EqualFoldASCII(authorization.substr(0, space), "Bearer")) return {};
  return std::string(TrimSpace(authorization.substr(space + 1)));
}

std::string RemoteHost(std::string_view remote) {
  auto hp = SplitHostPort(remote);
  if (!hp) return {};
  return hp->host;
}

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xAF gives "a", then "f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tarnwick::admin
