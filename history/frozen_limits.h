// Frozen lot limits: estimated once from a reference lot in the results
// database (median +- k robust sigma of its good units, clipped to the
// tolerances), written into a limits file with a version that is the digest
// of their lines, and later lots judged against them instead of themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/records.h"
#include "lot/lot_limits.h"
#include "toolkit/batch.h"
#include "toolkit/lot_workflow.h"

namespace coilfit::history {

// Limits from fewer good units than this are provisional, and say so.
inline constexpr int ProvisionalBelowUnits = 30;

// Hex digits of the SHA-256 kept as the version.
inline constexpr std::size_t VersionDigits = 16;

// One quantity of the reference lot: its limits (not a number: no bound;
// V0 has none, it is charted only), its robust centre and spread, and the
// mean and moving-range sigma that its control charts take.
struct FrozenQuantity {
    std::string name;  // L, R, Cx, V0
    double lower = 0.0, upper = 0.0;
    double median = 0.0, robustSigma = 0.0;
    double mean = 0.0, movingRangeSigma = 0.0;
    int count = 0;
};

struct FrozenLimits {
    std::string version;
    std::string product, lot;
    int units = 0;  // good units of the reference lot
    bool provisional = false;
    double sigmas = 6.0;
    lot::RobustMethod method = lot::RobustMethod::InterquartileRange;
    // L, R, Cx, V0, and for a reference lot compared with a master its
    // ear, period, delta-L and delta-R (percent).
    std::vector<FrozenQuantity> quantities;
    const FrozenQuantity* Find(const std::string& name) const;
};

struct FreezeOptions {
    std::string product, lot;
    lot::LotLimitsOptions limits;  // sigmas, robust method, tolerances
};

// The frozen limits of the good units of `reference` (the lot's results in
// test order). Throws toolkit::InputError when the lot has too few good
// units for limits at all.
FrozenLimits FreezeLimits(const std::vector<StoredResult>& reference, const FreezeOptions& options);

// The limits file of `limits`, with `tolerances` as tolerance-* lines.
std::string FrozenLimitsFileText(const FrozenLimits& limits, const lot::LotLimitsOptions& tolerances);

// The frozen limits that a limits file holds, nullopt when it holds none.
// Throws toolkit::InputError for a malformed line, a missing version, or a
// version that is not the digest of the lines.
std::optional<FrozenLimits> FrozenLimitsOf(const toolkit::LimitsFile& file);

// The frozen limits as the lot limits of L, R and Cx.
lot::LotLimits AsLotLimits(const FrozenLimits& limits);

// Judges every good fit of `rows` against the frozen limits (never against
// the lot itself), as --lot-limits judges against the lot's; a row compared
// with a master is also judged by the frozen comparison values, which its
// `outlying` then names (ear, period, delta-L, delta-R).
lot::LotLimits JudgeByFrozenLimits(std::vector<toolkit::BatchRow>& rows, const FrozenLimits& limits,
                                   toolkit::JudgedFit fit);

// "the frozen limits 1a2b... are provisional: from 12 good units, fewer than 30".
std::string ProvisionalWarning(const FrozenLimits& limits);

}  // namespace coilfit::history
