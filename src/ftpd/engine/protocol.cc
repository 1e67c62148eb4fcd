/*
 * Converts between control-connection bytes and the values the FTP session works with. Input is
 * handed to LineReader::Feed, and Next is then called until it reports kNeedMore or kTooLong;
 * Telnet sequences are removed on the way, and ParseCommand splits a finished line. Replies take
 * the opposite path through AppendClean, which keeps each piece of text on one line. PORT and EPRT
 * arguments both end up as a HostPort, whose host SameIP can compare with a peer address
 * regardless of notation.
 */
#include "ftpd/engine/internal/protocol.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ip.h"
#include "base/text.h"

namespace tarnwick::ftpd::engine {

namespace {

constexpr unsigned char kIAC = 255;
constexpr unsigned char kSB = 250;
constexpr unsigned char kSE = 240;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;
// Telnet command bytes are 240 and above; anything below after an IAC is plain data.
constexpr unsigned char kFirstTelnetCommand = 240;

// Line breaks become spaces, so text from a path or an error message cannot start a reply line of
// its own. Byte 255 is doubled because a single one would begin a Telnet command.
void AppendClean(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) == kIAC) {
      out += static_cast<char>(kIAC);
      out += static_cast<char>(kIAC);
    } else {
      out += c;
    }
  }
}

Error BadArg(std::string_view what, std::string_view arg) {
  return Error(ErrorKind::kInvalidArgument, std::string(what) + " " + Quote(arg));
}

// One decimal field 0..max with 1 to 3 (or 5 for ports) digits.
bool ParseSmall(std::string_view s, int max, int& out) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before it is compared with
  // max.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// An address as the 16 bytes of IPv6, IPv4 as its IPv4-mapped form, so both forms compare equal.
std::optional<std::array<uint8_t, 16>> ToBytes(std::string_view text) {
  // A link-local peer carries its zone ("fe80::1%eth0"); the address is what is compared.
  const auto ip = ParseIP(text.substr(0, text.find('%')));
  if (!ip) return std::nullopt;
  std::array<uint8_t, 16> b{};
  const std::span<const uint8_t> bytes = ip->Bytes();
  if (ip->Is4()) {
    b[10] = 0xff;
    b[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
  } else {
    std::copy(bytes.begin(), bytes.end(), b.begin());
  }
  return b;
}

}  // namespace

void LineReader::Feed(std::string_view bytes) {
  // The buffer is emptied only once everything in it was consumed; unread pipelined commands stay
  // ahead of the new bytes.
  if (raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  }
  raw_.append(bytes);
}

// telnet_ and line_ outlive the call, so a line or Telnet sequence split between two Feed calls
// resumes where it stopped.
LineReader::Status LineReader::Next(std::string& line) {
  if (too_long_) return Status::kTooLong;
  while (raw_pos_ < raw_.size()) {
    const auto c = static_cast<unsigned char>(raw_[raw_pos_++]);
    switch (telnet_) {
      case Telnet::kData:
        if (c == kIAC) {
          telnet_ = Telnet::kIac;
        } else if (c == '\n') {
          if (!line_.empty() && line_.back() == '\r') line_.pop_back();
          line = std::move(line_);
          // A moved-from string has an unspecified value, so it is cleared before the next line is
          // collected.
          line_.clear();
          return Status::kLine;
        } else {
          line_ += static_cast<char>(c);
        }
        break;
      case Telnet::kIac:
        telnet_ = Telnet::kData;
        // IAC IAC stands for one data byte 255. Commands that match no branch here, such as 241,
        // vanish together with their IAC.
        if (c == kIAC || c < kFirstTelnetCommand) {
          line_ += static_cast<char>(c);
        } else if (c >= kWill && c <= kDont) {
          telnet_ = Telnet::kOption;
        } else if (c == kSB) {
          telnet_ = Telnet::kSub;
        }
        break;
      case Telnet::kOption:
        telnet_ = Telnet::kData;
        break;
      case Telnet::kSub:
        if (c == kIAC) telnet_ = Telnet::kSubIac;
        break;
      case Telnet::kSubIac:
        // Only IAC SE ends a subnegotiation; any other byte after the IAC is skipped as part of
        // it.
        telnet_ = c == kSE ? Telnet::kData : Telnet::kSub;
        break;
    }
    // One more than the limit: a CR that the LF would have removed may still come.
    if (line_.size() > max_line_ + 1 || (line_.size() == max_line_ + 1 && line_.back() != '\r')) {
      // With max_line_ at 10, ten characters plus a CR may still wait for the LF, but an eleventh
      // ordinary character ends here.
      too_long_ = true;
      line_.clear();
      raw_.clear();
      raw_pos_ = 0;
      return Status::kTooLong;
    }
  }
  return Status::kNeedMore;
}

Command ParseCommand(std::string_view line) {
  Command cmd;
  const size_t sp = line.find(' ');
  const std::string_view verb = line.substr(0, sp);
  cmd.verb = ToUpperASCII(verb);
  if (sp != std::string_view::npos) cmd.arg = line.substr(sp + 1);
  return cmd;
}

std::string LoggedVerb(std::string_view line) {
  constexpr size_t kLongestVerb = 4;
  size_t n = 0;
  // The scan may reach a fifth letter, which tells an overlong word from a verb. "PASS x" gives
  // "PASS", while "secret" gives kHiddenVerb.
  while (n < line.size() && n <= kLongestVerb &&
         ((line[n] >= 'A' && line[n] <= 'Z') || (line[n] >= 'a' && line[n] <= 'z'))) {
    ++n;
  }
  const bool ended = n == line.size() || static_cast<unsigned char>(line[n]) <= ' ' ||
                     static_cast<unsigned char>(line[n]) == 0x7f;
  if (n == 0 || n > kLongestVerb || !ended) return std::string(kHiddenVerb);
  return ToUpperASCII(line.substr(0, n));
}

std::string FormatReply(int code, std::string_view text) {
  std::string out = std::to_string(code);
  out += ' ';
  AppendClean(out, text);
  out += "\r\n";
  return out;
}

std::string FormatMultiReply(int code, std::span<const std::string> lines) {
  // `lines` must not be empty, since front() and back() are read unconditionally.
  const std::string c = std::to_string(code);
  std::string out = c;
  out += '-';
  AppendClean(out, lines.front());
  out += "\r\n";
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The leading space keeps a client from taking text such as "226 files" for the closing line.
    if (!l.empty() && l.front() >= '0' && l.front() <= '9') out += ' ';
    AppendClean(out, l);
    out += "\r\n";
  }
  out += c;
  out += ' ';
  AppendClean(out, lines.back());
  out += "\r\n";
  return out;
}

Result<HostPort> ParsePortArg(std::string_view arg) {
  int v[6];
  size_t field = 0;
  size_t start = 0;
  // Running to arg.size() inclusive handles the last field, which no comma follows.
  for (size_t i = 0; i <= arg.size(); ++i) {
    if (i < arg.size() && arg[i] != ',') continue;
    // Testing the field count first keeps v[field] in bounds when a seventh field appears.
    if (field == 6 || !ParseSmall(arg.substr(start, i - start), 255, v[field])) {
      return Fail(BadArg("bad PORT argument", arg));
    }
    ++field;
    start = i + 1;
  }
  if (field != 6) return Fail(BadArg("bad PORT argument", arg));
  HostPort hp;
  hp.host = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
            std::to_string(v[3]);
  // Fields 4 and 1 give 4 * 256 + 1 = 1025; the maximum, 255 and 255, gives 65535 and still fits.
  hp.port = static_cast<uint16_t>(v[4] * 256 + v[5]);
  return hp;
}

Result<HostPort> ParseEprtArg(std::string_view arg) {
  if (arg.size() < 2) return Fail(BadArg("bad EPRT argument", arg));
  const char d = arg.front();
  if (d < 33 || d > 126) return Fail(BadArg("bad EPRT argument", arg));
  std::string_view parts[3];
  std::string_view rest = arg.substr(1);
  for (auto& p : parts) {
    const size_t end = rest.find(d);
    if (end == std::string_view::npos) return Fail(BadArg("bad EPRT argument", arg));
    p = rest.substr(0, end);
    rest = rest.substr(end + 1);
  }
  if (!rest.empty()) return Fail(BadArg("bad EPRT argument", arg));
  int port = 0;
  if (!ParseSmall(parts[2], 65535, port)) return Fail(BadArg("bad EPRT port", arg));
  std::string host(parts[1]);
  if (parts[0] == "1") {
    if (!IsIPv4(host)) return Fail(BadArg("bad EPRT address", arg));
  } else if (parts[0] == "2") {
    const auto ip = ParseIP(host);
    if (!ip || !ip->Is6() || !ip->Zone().empty()) return Fail(BadArg("bad EPRT address", arg));
  } else {
    // SetActive distinguishes this kind from the syntax errors and answers 522 instead of 501.
    return Fail(Error(ErrorKind::kUnsupported, "network protocol not supported"));
  }
  return HostPort{std::move(host), static_cast<uint16_t>(port)};
}

std::string FormatPasvAddr(std::string_view ipv4, uint16_t port) {
  std::string out;
  for (char c : ipv4) out += c == '.' ? ',' : c;
  out += ',';
  // High byte first, the reverse of ParsePortArg: 1025 becomes "4,1".
  out += std::to_string(port >> 8);
  out += ',';
  out += std::to_string(port & 0xff);
  return out;
}

bool SameIP(std::string_view a, std::string_view b) {
  const auto x = ToBytes(a);
  const auto y = ToBytes(b);
  // Text that does not parse equals nothing, not even itself, so a check built on this refuses it.
  return x && y && *x == *y;
}

bool IsIPv4(std::string_view host) {
  const auto ip = ParseIP(host);
  return ip && ip->Is4();
}

}  // namespace tarnwick::ftpd::engine
