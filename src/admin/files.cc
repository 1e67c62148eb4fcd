// The page's files, served from the copy of the ui folder built into the program.
#include <algorithm>

#include "admin/internal.h"

namespace tarnwick::admin {

// Only the last extension counts, so "app.min.js" is typed by ".js"; a name with none, or one not
// in the table, falls through to application/octet-stream.
std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const Type& t : kTypes) {
      // Setting bit 0x20 lowers ASCII capitals and leaves dots and digits as they are, so ".JS"
      // matches; the table's entries must therefore be lower case. Lengths are compared too, which
      // keeps ".js" from matching ".json".
      if (std::equal(ext.begin(), ext.end(), t.ext.begin(), t.ext.end(),
                     [](char a, char b) { return (a | 0x20) == b; })) {
        return t.type;
      }
    }
  }
  return "application/octet-stream";
}

void ServeFile(const Request& req, Response& res) {
  auto not_found = [&] {
    res.Status = 404;
    res.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.Body = "404 page not found\n";
  };
  if (req.Method != "GET" && req.Method != "HEAD") {
    res.Status = 405;
    res.Headers.emplace_back("Allow", "GET, HEAD");
    res.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.Body = "405 method not allowed\n";
    return;
  }
  // Decoded before the lookup, so "/%61pp.js" finds "app.js".
  auto path = PercentDecode(req.Path);
  if (!path || path->empty() || path->front() != '/') return not_found();
  std::string name = path->substr(1);
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html", but "/docs" is looked up as
  // it stands.
  if (name.empty() || name.back() == '/') name += "index.html";
  // Names are compared whole against the embedded list, so "..", "." or a doubled "/" simply
  // match nothing.
  for (const EmbeddedFile& f : UIFiles()) {
    if (f.name != name) continue;
    res.Status = 200;
    res.Headers.emplace_back("Content-Type", std::string(ContentTypeFor(f.name)));
    // Filled for HEAD too: the network host takes Content-Length from its size and leaves out the
    // body itself.
    res.Body.assign(f.data);
    return;
  }
  not_found();
}

}  // namespace tarnwick::admin
