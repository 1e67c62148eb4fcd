// Private to the configuration module: the reading of webhook addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::config {

// The parts of a URL that validation looks at.
struct URLParts {
  std::string Scheme;  // lower case; empty when the text has none
  std::string Host;    // without port and brackets; may be empty
  std::string Port;    // decimal digits or empty
};

// Reads `text` as an absolute or relative URL (RFC 3986 shape) and returns its scheme, host and
// port. The judgement, kept strict because the address is handed to an HTTP client later:
//  - control characters (below 0x20, and 0x7f) anywhere, and malformed %-escapes, are refused;
//  - a scheme is letters, digits, "+", "-" and "." after a leading letter, ending in ":"; a text
//    starting with ":" is refused, and so is a scheme-less text whose first segment holds ":";
//  - an authority follows "//": optional user information up to the last "@", then a host that
//    is either an IPv6 literal in brackets (a zone written "%25" allowed) or a name made of
//    letters, digits, "-._~!$&'()*+,;=", %-escapes and non-ASCII bytes, then optionally ":" and
//    a port of decimal digits within 1-65535 (an empty port is allowed);
//  - path, query and fragment may hold anything but control characters and broken escapes.
Result<URLParts> ParseURL(std::string_view text);

}  // namespace tarnwick::config
