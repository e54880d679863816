#include "awg/cps.h"

#include "awg/text.h"

#include <climits>
#include <functional>

namespace kavro {

namespace {

constexpr int kMaxPacket = 1279;
constexpr std::int64_t kMaxCount = 1000;

struct TagSpan {
    std::size_t open;  // index of "<"
    std::size_t close; // index of ">"
};

// Every match of "<([^<>]*)>", left to right, in one pass: a match is a ">" together with the
// nearest "<" before it, provided no other bracket stands between them.
std::vector<TagSpan> findTags(std::string_view s) {
    std::vector<TagSpan> tags;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t open = kNone;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<') {
            open = i;
        } else if (s[i] == '>' && open != kNone) {
            tags.push_back({open, i});
            open = kNone;
        }
    }
    return tags;
}

void requireBlank(std::string_view stretch) {
    const std::string_view rest = text::trim(stretch);
    if (rest.empty())
        return;
    std::string message = "unexpected text \"";
    message.reserve(message.size() + rest.size() + 16);
    message.append(rest).append("\" outside tags");
    throw CpsFormatError(message);
}

bool isHexArg(std::string_view arg) {
    if (arg.size() < 4 || arg.substr(0, 2) != "0x" || arg.size() % 2 != 0)
        return false;
    for (char c : arg.substr(2)) {
        const bool hex = text::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

CpsTag parseTag(std::string_view inner) {
    const auto pieces = text::splitSpaces(text::trim(inner));
    const std::string_view name = pieces.front();
    if (name == "b") {
        if (pieces.size() != 2 || !isHexArg(pieces[1]))
            throw CpsFormatError("tag <b> needs 0x followed by an even number of hex digits");
        std::string hex(pieces[1].substr(2));
        for (char& c : hex) {
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return CpsTag{"b", std::move(hex), 0};
    }
    if (name == "r" || name == "rc" || name == "rd") {
        const std::string message = "tag <" + std::string(name) + "> needs an integer size 1..1000";
        if (pieces.size() != 2 || !text::isDigits(pieces[1]))
            throw CpsFormatError(message);
        const std::int64_t n = text::parseDigits(pieces[1]);
        if (n < 1 || n > kMaxCount)
            throw CpsFormatError(message);
        return CpsTag{std::string(name), {}, static_cast<int>(n)};
    }
    if (name == "t") {
        if (pieces.size() != 1)
            throw CpsFormatError("tag <t> takes no arguments");
        return CpsTag{"t", {}, 0};
    }
    if (name.empty())
        throw CpsFormatError("empty tag");
    throw CpsFormatError("unknown tag <" + std::string(name) + ">");
}

} // namespace

std::size_t CpsTag::hash() const {
    std::size_t seed = std::hash<std::string>{}(name);
    seed ^= std::hash<std::string>{}(hex) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<int>{}(size) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

std::vector<CpsTag> parseCps(std::string_view tmpl) {
    const auto spans = findTags(tmpl);
    std::size_t from = 0;
    for (const auto& span : spans) {
        requireBlank(tmpl.substr(from, span.open - from));
        from = span.close + 1;
    }
    requireBlank(tmpl.substr(from));
    if (spans.empty())
        throw CpsFormatError("no tags");

    std::vector<CpsTag> tags;
    tags.reserve(spans.size());
    for (const auto& span : spans)
        tags.push_back(parseTag(tmpl.substr(span.open + 1, span.close - span.open - 1)));
    return tags;
}

int cpsSize(const std::vector<CpsTag>& tags) {
    std::int64_t size = 0;
    for (const auto& tag : tags) {
        if (tag.name == "b")
            size += static_cast<std::int64_t>(tag.hex.size() / 2);
        else if (tag.name == "t")
            size += 4;
        else
            size += tag.size;
        if (size > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(size);
}

std::optional<std::string> validateCps(std::string_view tmpl) {
    try {
        const int size = cpsSize(parseCps(tmpl));
        if (size > kMaxPacket)
            return "packet size " + std::to_string(size) +
                   " must be below 1280 (MTU), otherwise it fragments";
    } catch (const CpsFormatError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>>
validateCpsSet(const std::vector<std::optional<std::string>>& values) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < values.size() && i < 5; ++i) {
        const auto& value = values[i];
        if (!value || value->empty())
            continue;
        if (auto message = validateCps(*value))
            out.emplace_back("I" + std::to_string(i + 1), std::move(*message));
    }
    return out;
}

} // namespace kavro
