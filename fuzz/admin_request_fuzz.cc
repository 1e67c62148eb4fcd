// What the administration handler reads from a request before any endpoint runs: the media type,
// the query, cookies, the bearer token and a JSON body decoded into fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/handler.h"
#include "admin/internal.h"

using namespace tarnwick;
using namespace tarnwick::admin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The header values are the input's first line; the body is the rest.
  const size_t nl = input.find('\n');
  const std::string_view head = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  (void)MediaType(head);
  (void)QueryValue(head, "since");
  (void)PercentDecode(head, true);
  (void)BearerToken(head);
  (void)RemoteHost(head);
  Request req;
  req.Headers.push_back({"Cookie", std::string(head)});
  req.Headers.push_back({"cookie", "a=b"});
  (void)CookieValue(req, std::string(kSessionCookie));

  req.Body = std::string(body);
  Response res;
  std::string label;
  int64_t days = 0;
  bool on = false;
  Time when;
  std::vector<std::string> scopes;
  (void)ReadJSON(req, res,
                 {{"label", [&](const JsonValue& v, const std::string& p) {
                     return DecodeString(v, p, label);
                   }},
                  {"days", [&](const JsonValue& v, const std::string& p) {
                     return DecodeInt(v, p, days);
                   }},
                  {"on", [&](const JsonValue& v, const std::string& p) {
                     return DecodeBool(v, p, on);
                   }},
                  {"when", [&](const JsonValue& v, const std::string& p) {
                     return DecodeTime(v, p, when);
                   }},
                  {"scopes", [&](const JsonValue& v, const std::string& p) {
                     return DecodeStringList(v, p, scopes);
                   }}});
  return 0;
}
