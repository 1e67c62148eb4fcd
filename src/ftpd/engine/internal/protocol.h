// The wire side of the control connection, free of I/O so it tests with plain strings: reading
// command lines out of the byte stream, splitting them into verb and argument, writing replies,
// and the address forms of PORT, EPRT, PASV and EPSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace tarnwick::ftpd::engine {

// The longest command line accepted, without its line end. A path up to the usual PATH_MAX
// still fits after the verb; anything longer is a client gone wrong or an attack on memory.
inline constexpr size_t kMaxCommandLine = 4096 + 16;

// Cuts the control connection's byte stream into command lines.
//
// Lines end at LF; one CR before it is dropped. Telnet commands (RFC 854) are removed: IAC IAC
// stands for the byte 0xFF, IAC WILL/WONT/DO/DONT and their option byte, a subnegotiation up to
// IAC SE, and every other IAC pair (IP, DM, ...) vanish. A client that sends ABOR as Telnet
// "interrupt" plus an urgent "data mark" leaves us IAC IP IAC and then the verb, because the
// kernel takes the urgent byte out of the stream; an IAC followed by a byte that is no Telnet
// command is therefore dropped and the byte kept.
//
// Not thread-safe; one reader per connection.
class LineReader {
 public:
  enum class Status {
    kLine,      // a whole line was stored in the out-parameter
    kNeedMore,  // no whole line yet: Feed more bytes
    kTooLong,   // the line passed the limit; the reader keeps answering this
  };

  explicit LineReader(size_t max_line = kMaxCommandLine) : max_line_(max_line) {}

  // Appends bytes received from the peer.
  void Feed(std::string_view bytes);
  // The next line, if complete. `line` is left untouched unless kLine is returned.
  Status Next(std::string& line);

 private:
  enum class Telnet : uint8_t { kData, kIac, kOption, kSub, kSubIac };

  size_t max_line_;
  std::string raw_;    // bytes fed, not yet looked at from raw_pos_ on
  size_t raw_pos_ = 0;
  std::string line_;   // the line being assembled, Telnet already removed
  Telnet telnet_ = Telnet::kData;
  bool too_long_ = false;
};

// A command line split at its first blank: the verb in upper case and everything after the
// blank, unchanged (a file name may begin or end with blanks).
struct Command {
  std::string verb;
  std::string arg;
};
Command ParseCommand(std::string_view line);

// What the log may show of a command line that was not understood: its verb (upper case) when
// it is one to four ASCII letters (RFC 959's verbs are) ended by the line's end, a blank or any
// other control byte; kHiddenVerb otherwise. SECURITY: never anything after the verb, so that
// "PASS<TAB>secret" shows as PASS, and never a longer token, which may be a password sent on a
// line of its own.
inline constexpr std::string_view kHiddenVerb = "(not a verb)";
std::string LoggedVerb(std::string_view line);

// "<code> <text>\r\n". CR and LF inside the text become blanks so that nothing a client chose (a
// file name, an error naming it) can start a reply line of its own; the Telnet IAC byte is
// doubled as RFC 854 asks.
std::string FormatReply(int code, std::string_view text);
// A multi-line reply: "<code>-<first>", the middle lines, "<code> <last>". Middle lines are
// cleaned like single replies, and a middle line that begins with a digit gets a leading blank
// so that it cannot pass for the closing line. REQUIRES: lines has at least two entries.
std::string FormatMultiReply(int code, std::span<const std::string> lines);

// PORT h1,h2,h3,h4,p1,p2 → "h1.h2.h3.h4" and port. Fails with kInvalidArgument.
Result<HostPort> ParsePortArg(std::string_view arg);
// EPRT <d>1<d>host<d>port<d> or with 2 (IPv6). The host must be an IP literal of the named
// family. Fails with kInvalidArgument, or kUnsupported for another protocol number.
Result<HostPort> ParseEprtArg(std::string_view arg);
// "h1,h2,h3,h4,p1,p2" for PASV replies. REQUIRES: host is an IPv4 literal.
std::string FormatPasvAddr(std::string_view ipv4, uint16_t port);

// True when the two IP literals name the same address (an IPv4-mapped IPv6 address equals its
// IPv4 form). Texts that are not IP literals are never equal.
bool SameIP(std::string_view a, std::string_view b);
// True for an IPv4 literal.
bool IsIPv4(std::string_view host);

}  // namespace tarnwick::ftpd::engine
