#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the configuration parsers. Everything works on UTF-8 bytes in one
// pass: the parsers take untrusted text, so nothing here may be worse than linear.
namespace kavro::text {

// Value a digit string takes when it does not fit a signed 64-bit integer.
inline constexpr std::int64_t kHugeNumber = std::int64_t{1} << 62;

// Byte length of the white-space character (ECMAScript \s) starting at s[i], 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t i);

// Byte length of the white-space character ending just before s[end], 0 if none.
std::size_t spaceBefore(std::string_view s, std::size_t end);

bool hasSpace(std::string_view s);

// Strips ECMAScript white space from both ends.
std::string_view trim(std::string_view s);
std::string_view trimStart(std::string_view s);

// ASCII lower case; U+212A KELVIN SIGN also folds to "k", as full Unicode lower-casing does.
std::string toLowerKey(std::string_view s);

bool equalsIgnoreCase(std::string_view a, std::string_view lowerAscii);
bool startsWithIgnoreCase(std::string_view s, std::string_view lowerAscii);
bool containsIgnoreCase(std::string_view s, std::string_view lowerAscii);

bool isDigit(char c);
// One or more ASCII digits and nothing else.
bool isDigits(std::string_view s);
// Value of a digit string; kHugeNumber when it does not fit a signed 64-bit integer.
std::int64_t parseDigits(std::string_view digits);

// "^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$": standard Base64 of exactly 32 bytes.
bool isWgKey(std::string_view s);

// Splits on runs of commas and white space, dropping empty pieces.
std::vector<std::string> splitList(std::string_view s);

// Splits on runs of white space; the input is expected to be trimmed.
std::vector<std::string_view> splitSpaces(std::string_view s);

// Lines separated by "\r\n", "\r" or "\n".
std::vector<std::string_view> splitLines(std::string_view s);

// Number of code points (continuation bytes of broken sequences are not counted).
std::size_t codePointCount(std::string_view s);
// The first n code points, never cutting a UTF-8 sequence.
std::string_view firstCodePoints(std::string_view s, std::size_t n);

// Decodes bytes as UTF-8, replacing each malformed subsequence with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

} // namespace kavro::text
