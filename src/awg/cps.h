#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Templates of custom signature packets (the I1..I5 keys).
namespace kavro {

struct CpsTag {
    std::string name; // "b", "r", "rc", "rd" or "t"
    std::string hex;  // "b": the hex digits after 0x, lower case
    int size = 0;     // "r", "rc", "rd": 1..1000

    bool operator==(const CpsTag&) const = default;
    std::size_t hash() const;
};

class CpsFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<CpsTag> parseCps(std::string_view tmpl); // throws CpsFormatError
int cpsSize(const std::vector<CpsTag>& tags);
std::optional<std::string> validateCps(std::string_view tmpl);

// For the five values of i1..i5: (key "I1".."I5", message) for every rejected non-empty template.
std::vector<std::pair<std::string, std::string>>
validateCpsSet(const std::vector<std::optional<std::string>>& values);

} // namespace kavro
