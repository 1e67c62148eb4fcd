// Text helpers: UTF-8 decoding, quoting (%q), trimming and letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// The replacement character U+FFFD.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and sets `size` to the
// number of bytes it used. Invalid or truncated input, overlong forms and surrogates give
// kReplacementChar with size 1 (size 0 for empty input).
char32_t DecodeRune(std::string_view s, size_t& size);

// Appends the UTF-8 encoding of `r` (invalid code points become U+FFFD).
void AppendRune(std::string& out, char32_t r);

// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Number of code points, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// True for a printable code point: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Controls, format characters, separators other than U+0020, private use, surrogates and
// non-characters are not printable.
bool IsPrint(char32_t r);

// True for Unicode white space (the set of Go's unicode.IsSpace).
bool IsSpace(char32_t r);

// `s` as a double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v, bytes of
// invalid UTF-8 as \xNN, other non-printable code points as \uNNNN or \UNNNNNNNN; printable
// Unicode is kept as is. This is the "%q" of messages.
std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ASCII lower or upper case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when `s` is empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Reads a decimal integer: an optional sign, then one or more digits, nothing else, within the
// range of int64. Returns false on anything else.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace tarnwick
