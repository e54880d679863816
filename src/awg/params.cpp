#include "awg/params.h"

#include "awg/cps.h"
#include "awg/text.h"

#include <array>

namespace kavro {

namespace {

constexpr std::int64_t kMaxField = 65535;
constexpr std::int64_t kMaxJunk = 1279;
constexpr std::int64_t kMaxUint32 = 4294967295LL;
constexpr std::int64_t kMinHeaderProtectedPrefix = 12;

// WireGuard message sizes: handshake initiation, handshake response, cookie reply.
constexpr std::int64_t kInitiationSize = 148;
constexpr std::int64_t kResponseSize = 92;
constexpr std::int64_t kCookieSize = 64;

struct HeaderRange {
    std::int64_t start;
    std::string key;
    std::int64_t end;
};

// "^(\d+)(?:-(\d+))?$": one number, or two joined by "-".
bool parseHeader(std::string_view value, std::int64_t& start, std::int64_t& end) {
    const std::size_t dash = value.find('-');
    const std::string_view first = value.substr(0, dash);
    if (!text::isDigits(first))
        return false;
    start = text::parseDigits(first);
    end = start;
    if (dash == std::string_view::npos)
        return true;
    const std::string_view second = value.substr(dash + 1);
    if (!text::isDigits(second))
        return false;
    end = text::parseDigits(second);
    return true;
}

void checkHeaders(const AwgParams& p, std::vector<AwgParamIssue>& issues) {
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 4> headers = {
        {{"H1", &p.h1}, {"H2", &p.h2}, {"H3", &p.h3}, {"H4", &p.h4}}};
    std::vector<HeaderRange> ranges;
    for (const auto& [name, field] : headers) {
        if (!*field)
            continue;
        const std::string_view value = text::trim(**field);
        if (value == "off" || value == "0" || value == "0-0")
            continue;
        const std::string key = name;
        std::int64_t start = 0;
        std::int64_t end = 0;
        if (!parseHeader(value, start, end)) {
            issues.push_back(
                {key, AwgParamIssueCode::format, key + " must be a number or a range \"a-b\""});
        } else if (start > kMaxUint32 || end > kMaxUint32) {
            issues.push_back(
                {key, AwgParamIssueCode::range, key + " must fit uint32 (0..4294967295)"});
        } else if (end < start) {
            issues.push_back(
                {key, AwgParamIssueCode::order, key + " range start must not exceed its end"});
        } else if (!(start > 4 || end < 1)) {
            issues.push_back({key, AwgParamIssueCode::range,
                              key + " must not include the standard WireGuard message types 1..4"});
        } else {
            ranges.push_back({start, key, end});
        }
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        for (std::size_t j = i + 1; j < ranges.size(); ++j) {
            const auto& a = ranges[i];
            const auto& b = ranges[j];
            if (b.end >= a.start && a.end >= b.start)
                issues.push_back({b.key, AwgParamIssueCode::overlap, b.key + " overlaps " + a.key});
        }
    }
}

} // namespace

std::string AwgParamIssue::toString() const {
    static constexpr const char* kCodeNames[] = {"range", "order", "overlap", "format", "cps"};
    return "AwgParamIssue(" + key + ", " + kCodeNames[static_cast<int>(code)] + "): " + message;
}

std::vector<AwgParamIssue> validateAwgParams(const AwgParams& p) {
    std::vector<AwgParamIssue> issues;

    // Integer ranges; a value that fails counts as absent in the later rules.
    struct Field {
        const char* name;
        std::optional<std::int64_t> value;
    };
    std::array<Field, 7> ints = {{{"Jc", p.jc},
                                  {"Jmin", p.jmin},
                                  {"Jmax", p.jmax},
                                  {"S1", p.s1},
                                  {"S2", p.s2},
                                  {"S3", p.s3},
                                  {"S4", p.s4}}};
    for (auto& field : ints) {
        if (field.value && (*field.value < 0 || *field.value > kMaxField)) {
            issues.push_back({field.name, AwgParamIssueCode::range,
                              std::string(field.name) + " must be in 0..65535"});
            field.value.reset();
        }
    }
    const auto& jmin = ints[1].value;
    const auto& jmax = ints[2].value;
    const auto& s1 = ints[3].value;
    const auto& s2 = ints[4].value;
    const auto& s3 = ints[5].value;
    const auto& s4 = ints[6].value;

    if (jmax && *jmax > kMaxJunk)
        issues.push_back(
            {"Jmax", AwgParamIssueCode::range,
             "Jmax must be below 1280 (default MTU), otherwise junk packets fragment"});
    if (jmin && jmax && *jmax < *jmin)
        issues.push_back({"Jmin", AwgParamIssueCode::order, "Jmin must not exceed Jmax"});

    // Junk prefixes must keep the three handshake messages distinguishable by size.
    struct Size {
        const char* name;
        std::optional<std::int64_t> size;
    };
    const std::array<Size, 3> sizes = {{
        {"S1", s1 ? std::optional(*s1 + kInitiationSize) : std::nullopt},
        {"S2", s2 ? std::optional(*s2 + kResponseSize) : std::nullopt},
        {"S3", s3 ? std::optional(*s3 + kCookieSize) : std::nullopt},
    }};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (std::size_t j = i + 1; j < sizes.size(); ++j) {
            if (sizes[i].size && sizes[j].size && *sizes[i].size == *sizes[j].size) {
                const std::string a = sizes[i].name;
                const std::string b = sizes[j].name;
                std::string text = a;
                text += " and " + b + " give equal handshake packet sizes (";
                text += std::to_string(*sizes[i].size) + "); receiver cannot tell them apart";
                issues.push_back({b, AwgParamIssueCode::overlap, std::move(text)});
            }
        }
    }

    checkHeaders(p, issues);

    for (auto& [key, message] : validateCpsSet({p.i1, p.i2, p.i3, p.i4, p.i5}))
        issues.push_back({std::move(key), AwgParamIssueCode::cps, std::move(message)});

    if (p.headerprotectionkey) {
        if (!text::isWgKey(*p.headerprotectionkey))
            issues.push_back({"HeaderProtectionKey", AwgParamIssueCode::format,
                              "HeaderProtectionKey must be a base64 key of 32 bytes"});
        const std::array<std::pair<const char*, std::optional<std::int64_t>>, 4> prefixes = {
            {{"S1", s1}, {"S2", s2}, {"S3", s3}, {"S4", s4}}};
        for (const auto& [name, value] : prefixes) {
            if (value && *value < kMinHeaderProtectedPrefix)
                issues.push_back(
                    {name, AwgParamIssueCode::range,
                     std::string(name) + " must be at least 12 with HeaderProtectionKey"});
        }
    }
    return issues;
}

} // namespace kavro
