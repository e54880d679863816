#pragma once

#include "awg/types.h"

#include <string>
#include <vector>

namespace kavro {

enum class AwgParamIssueCode { range, order, overlap, format, cps };

struct AwgParamIssue {
    std::string key; // display name: "Jc", "S2", "H3", "I1", "HeaderProtectionKey"
    AwgParamIssueCode code;
    std::string message;

    bool operator==(const AwgParamIssue&) const = default;
    // "AwgParamIssue(Jmax, range): ..."
    std::string toString() const;
};

// Every issue of the set, in rule order; empty when a peer can use it.
std::vector<AwgParamIssue> validateAwgParams(const AwgParams& params);

} // namespace kavro
