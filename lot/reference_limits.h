// Comparison limits from two reference coils: a good one, which is the
// master, and one with a shorted turn. Each limit lies midway between the
// good coil's value (zero against itself) and the shorted coil's.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lot/comparison.h"

namespace coilfit::lot {

enum class ReferenceStatus {
    Computed,
    NotCompared,  // the shorted coil gave neither an error area nor a difference of L or R
};

// One limit: the shorted coil's value against the good one, and the side on
// which it lies, where coils fail.
struct ReferenceLimit {
    const char* name = "";     // EarLimitName, LLimitName, RLimitName
    double shortedPercent = 0.0;  // the shorted coil's EAR, delta L or delta R
    double limitPercent = 0.0;    // half its magnitude
    bool failsAbove = true;       // the shorted coil lies above the good one
};

struct ReferenceLimits {
    ReferenceStatus status = ReferenceStatus::NotCompared;
    std::string message;  // why, when not computed
    double windowPeriods = 0.0;
    ComparisonLimits limits;            // as a limits file gives them
    std::vector<ReferenceLimit> rows;   // in the order ear, L, R; one per limit computed
    std::vector<std::string> notComputed;  // the names of the others, with the comparison's status
};

ReferenceLimits LimitsFromReference(const ComparedRecord& good, const ComparedRecord& shorted,
                                    const ComparisonOptions& options = {});

// The limits file: one setting a line with comments saying where each limit
// comes from and which side fails.
void WriteReferenceLimits(std::ostream& out, const ReferenceLimits& limits, const std::string& good,
                          const std::string& shorted);

// The same for people.
void WriteReferenceSummary(std::ostream& out, const ReferenceLimits& limits);

}  // namespace coilfit::lot
