#include "awg/text.h"

namespace kavro::text {

namespace {

unsigned char byteAt(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

} // namespace

std::size_t spaceAt(std::string_view s, std::size_t i) {
    if (i >= s.size())
        return 0;
    const unsigned char b0 = byteAt(s, i);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D))
        return 1;
    if (b0 < 0xC2)
        return 0;
    const std::size_t left = s.size() - i;
    if (b0 == 0xC2)
        return left >= 2 && byteAt(s, i + 1) == 0xA0 ? 2 : 0;
    if (left < 3)
        return 0;
    const unsigned char b1 = byteAt(s, i + 1);
    const unsigned char b2 = byteAt(s, i + 2);
    switch (b0) {
    case 0xE1: // U+1680
        return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:
        if (b1 == 0x80) // U+2000..U+200A, U+2028, U+2029, U+202F
            return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0; // U+205F
    case 0xE3:                                   // U+3000
        return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    case 0xEF: // U+FEFF
        return b1 == 0xBB && b2 == 0xBF ? 3 : 0;
    default:
        return 0;
    }
}

std::size_t spaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (spaceAt(s, end - len) == len)
            return len;
    }
    return 0;
}

bool hasSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (spaceAt(s, i) != 0)
            return true;
    }
    return false;
}

std::string_view trimStart(std::string_view s) {
    std::size_t begin = 0;
    while (std::size_t n = spaceAt(s, begin))
        begin += n;
    return s.substr(begin);
}

std::string_view trim(std::string_view s) {
    s = trimStart(s);
    std::size_t end = s.size();
    while (std::size_t n = spaceBefore(s, end))
        end -= n;
    return s.substr(0, end);
}

std::string toLowerKey(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, kKelvin.size()) == kKelvin) {
            out += 'k';
            i += kKelvin.size() - 1;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lower[i])
            return false;
    }
    return true;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view lower) {
    return s.size() >= lower.size() && equalsIgnoreCase(s.substr(0, lower.size()), lower);
}

bool containsIgnoreCase(std::string_view s, std::string_view lower) {
    if (lower.empty())
        return true;
    // The needle is short and fixed, so the naive scan stays linear in the haystack.
    for (std::size_t i = 0; i + lower.size() <= s.size(); ++i) {
        if (lowerAscii(s[i]) == lower[0] && equalsIgnoreCase(s.substr(i, lower.size()), lower))
            return true;
    }
    return false;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (!isDigit(c))
            return false;
    }
    return true;
}

std::int64_t parseDigits(std::string_view digits) {
    constexpr std::int64_t kMax = INT64_MAX;
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value > (kMax - d) / 10)
            return kHugeNumber;
        value = value * 10 + d;
    }
    return value;
}

bool isWgKey(std::string_view s) {
    if (s.size() != 44 || s[43] != '=')
        return false;
    for (std::size_t i = 0; i < 42; ++i) {
        const char c = s[i];
        const bool b64 =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/';
        if (!b64)
            return false;
    }
    // The 43rd character ends byte 32; its two low bits fall past the data and must be zero.
    return std::string_view("AEIMQUYcgkosw048").find(s[42]) != std::string_view::npos;
}

std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Skip one run of separators, then take everything up to the next separator.
        while (i < s.size()) {
            if (s[i] == ',') {
                ++i;
            } else if (std::size_t n = spaceAt(s, i)) {
                i += n;
            } else {
                break;
            }
        }
        const std::size_t begin = i;
        while (i < s.size() && s[i] != ',' && spaceAt(s, i) == 0)
            ++i;
        if (i > begin)
            out.emplace_back(s.substr(begin, i - begin));
    }
    return out;
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t n = spaceAt(s, i)) {
            out.push_back(s.substr(begin, i - begin));
            i += n;
            while (std::size_t m = spaceAt(s, i))
                i += m;
            begin = i;
        } else {
            ++i;
        }
    }
    out.push_back(s.substr(begin));
    return out;
}

std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r' && s[i] != '\n')
            continue;
        out.push_back(s.substr(begin, i - begin));
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            ++i;
        begin = i + 1;
    }
    out.push_back(s.substr(begin));
    return out;
}

namespace {
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

std::size_t codePointCount(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if (!isContinuation(c))
            ++n;
    }
    return n;
}

std::string_view firstCodePoints(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!isContinuation(s[i]) && seen++ == n)
            return s.substr(0, i);
    }
    return s;
}

std::string sanitizeUtf8(std::string_view bytes) {
    // The WHATWG decoder: one U+FFFD per maximal invalid subpart.
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b0 = byteAt(bytes, i);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint32_t cp = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                lower = 0xA0;
            if (b0 == 0xED)
                upper = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                lower = 0x90;
            if (b0 == 0xF4)
                upper = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= bytes.size()) {
                ok = false;
                break;
            }
            const unsigned char b = byteAt(bytes, j);
            if (b < lower || b > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            appendUtf8(out, cp);
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

} // namespace kavro::text
