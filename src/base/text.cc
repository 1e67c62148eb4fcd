/*
 * Decodes and encodes UTF-8 and builds the text helpers on top of that. DecodeRune is the core:
 * validation, counting, quoting and trimming all walk a string by calling it and stepping on by
 * the size it reports. They tell a bad byte from a genuine U+FFFD by that size, 1 against 3. The
 * case and number helpers work on plain bytes instead. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <charconv>

namespace tarnwick {

char32_t DecodeRune(std::string_view s, size_t& size) {
  if (s.empty()) {
    size = 0;
    return kReplacementChar;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Set before any check, so each failing return below reports one byte and the caller resumes at
  // the very next one.
  size = 1;
  if (b0 < 0x80) return b0;
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. `min` is the
  // smallest value that needs this length; anything below it is an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  // Must come before the loop, which reads s[1] to s[need] without further bounds checks.
  if (s.size() < static_cast<size_t>(need) + 1) return kReplacementChar;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC, the euro sign.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 is overlong, ED A0 80 is the surrogate
  // U+D800, and F4 90 80 80 lies above U+10FFFF.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the output is well-formed UTF-8 for any `r`.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    // U+FFFD written properly as EF BF BD has size 3 and is valid; only size 1 marks a bad byte.
    if (DecodeRune(s.substr(i), n) == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s.substr(i), n);
    // The rest is never empty here, so `n` is at least 1 and the loop ends.
    i += n;
  }
  return count;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // controls
  if (r < 0x7F) return true;
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space (a separator), soft hyphen (format)
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;  // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, bidi controls
  if (r >= 0x205F && r <= 0x206F) return false;  // math space, invisible operators, bidi
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation controls
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE and U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                // supplementary private use
  return r <= 0x10FFFF;
}

bool IsSpace(char32_t r) {
  // U+200B, the zero-width space, is not in the set: the range in the default case stops at
  // U+200A.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    const char32_t r = DecodeRune(s.substr(i), n);
    // Must be caught before the printable test, since U+FFFD is printable and the original byte
    // would be lost.
    if (r == kReplacementChar && n == 1) {  // a byte of invalid UTF-8
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      // Quotes and backslashes have left through the switch, so what is copied here cannot end the
      // quoted string early.
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // One forward pass: invalid bytes are not space, so they end the trimming.
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const char32_t r = DecodeRune(s.substr(i), n);
    const bool space = IsSpace(r) && !(r == kReplacementChar && n == 1);
    if (!space) {
      if (start == std::string_view::npos) start = i;
      // Moves on at every non-space, so inner spaces are kept. For "  a b " start is 2 and end is
      // 5, which leaves "a b".
      end = i + n;
    }
    i += n;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or higher, so the range test never touches
    // them.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  // Reading an unsigned value accepts no sign, so "+-5" fails here. Overflow shows in `ec`, and
  // trailing characters in `p`.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (negative) {
    // The negative side reaches one further: a magnitude of 2^63 is allowed and 0 - magnitude
    // turns it into INT64_MIN. `out` is written only on success.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace tarnwick
