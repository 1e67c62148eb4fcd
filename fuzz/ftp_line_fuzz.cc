// The FTP control connection: the line reader with its Telnet handling, the command split and
// the argument parsers (PORT, EPRT, MFMT, REST, paths).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "ftpd/engine/internal/listing.h"
#include "ftpd/engine/internal/protocol.h"

using namespace tarnwick;
using namespace tarnwick::ftpd::engine;

namespace {

// A resolved path is absolute and has no "." or ".." component: nothing a client writes can
// climb above the root before the file system sees it.
void CheckResolved(const std::string& p) {
  if (p.empty() || p.front() != '/') __builtin_trap();
  if (p == "/") return;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view part = std::string_view(p).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  LineReader reader(64);
  // Fed in pieces as a socket would deliver them; the first byte picks the piece size.
  const size_t piece = size == 0 ? 1 : static_cast<size_t>(data[0] % 16) + 1;
  for (size_t at = 0; at < input.size(); at += piece) {
    reader.Feed(input.substr(at, piece));
    std::string line;
    while (reader.Next(line) == LineReader::Status::kLine) {
      if (line.size() > 64) __builtin_trap();
      const Command cmd = ParseCommand(line);
      (void)ParsePortArg(cmd.arg);
      (void)ParseEprtArg(cmd.arg);
      if (auto t = ParseTimeVal(cmd.arg)) {
        // A time that was accepted formats back to its whole seconds (a leap second ":60" is
        // taken as the next minute's first).
        if (cmd.arg.substr(12, 2) != "60" && FormatTimeVal(*t) != cmd.arg.substr(0, 14)) {
          __builtin_trap();
        }
      }
      int64_t rest = 0;
      (void)ParseInt64(cmd.arg, rest);
      (void)FormatReply(500, cmd.arg);
      // What the log may show of a line: a short verb from its start, or the fixed text.
      const std::string verb = LoggedVerb(line);
      if (verb != kHiddenVerb &&
          (verb.empty() || verb.size() > 4 || verb != ToUpperASCII(line.substr(0, verb.size())))) {
        __builtin_trap();
      }
      // A name in a listing never ends its line.
      const std::string shown = ListingName(line);
      if (shown.size() != line.size() || shown.find_first_of("\r\n") != std::string::npos) {
        __builtin_trap();
      }
      CheckResolved(CleanPath("/" + cmd.arg));
      CheckResolved(JoinPath("/home/sub", cmd.arg.empty() ? "x" : cmd.arg));
    }
  }
  return 0;
}
