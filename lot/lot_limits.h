// Limits of a lot from the lot itself (Part Average Testing): the median of
// the good units plus and minus a number of robust standard deviations,
// never wider than the tolerance limits; units outside are outliers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"

namespace coilfit::lot {

// The standard deviation of a normal distribution from a robust spread:
// IQR = 2 z(0.75) sigma and MAD = z(0.75) sigma, z the standard normal quantile.
inline constexpr double InterquartileRangePerSigma = 1.3489795003921634;

enum class RobustMethod { InterquartileRange, MedianAbsoluteDeviation };

// "iqr", "mad"; and back (empty for any other text).
const char* RobustMethodCode(RobustMethod method);
std::optional<RobustMethod> RobustMethodFromCode(std::string_view code);

// The p-quantile of ascending `sorted` values, interpolated linearly between
// the order statistics at (n - 1) p; not a number for no values.
double Quantile(std::span<const double> sorted, double p);

struct RobustSpread {
    int count = 0;
    double median = 0.0;
    double lowerQuartile = 0.0, upperQuartile = 0.0;
    double medianAbsoluteDeviation = 0.0;
    double sigma = 0.0;  // by the method asked for
};

RobustSpread RobustSpreadOf(std::vector<double> values, RobustMethod method);

// Bounds that the lot limits may not pass; empty: none.
struct ToleranceLimits {
    std::optional<double> lower;
    std::optional<double> upper;
};

struct PatOptions {
    RobustMethod method = RobustMethod::InterquartileRange;
    double sigmas = 6.0;     // half-width of the limits in robust standard deviations
    int minimumValues = 10;  // fewer good units give no limits
};

enum class PatStatus {
    Computed,
    TooFewValues,  // no limits, so no outliers
};

const char* PatStatusCode(PatStatus status);

struct PatLimits {
    PatStatus status = PatStatus::TooFewValues;
    RobustSpread spread;
    double lower = 0.0, upper = 0.0;  // median -/+ sigmas * sigma, clipped to the tolerance limits
    bool lowerClipped = false, upperClipped = false;
    // Whether `value` lies outside computed limits (never for limits not computed).
    bool Outside(double value) const { return status == PatStatus::Computed && !(value >= lower && value <= upper); }
};

PatLimits PartAverageLimits(std::span<const double> values, const ToleranceLimits& tolerance,
                            const PatOptions& options);

// The fitted values of one unit; only good fits enter the statistics.
struct UnitValues {
    bool goodFit = false;
    double L = 0.0;   // H
    double R = 0.0;   // ohm
    double Cx = 0.0;  // F
};

struct LotLimitsOptions {
    PatOptions pat;
    ToleranceLimits toleranceL, toleranceR, toleranceCx;
};

struct LotLimits {
    PatOptions pat;
    PatLimits L, R, Cx;
};

// One quantity that the lot limits watch: its name and where it lives in the
// records above. The one table of what --lot-limits checks.
struct LotQuantity {
    const char* name;
    const char* unit;     // for people
    double displayScale;  // units above per SI unit
    double UnitValues::*value;
    ToleranceLimits LotLimitsOptions::*tolerance;
    PatLimits LotLimits::*limits;
};
inline constexpr LotQuantity LotQuantities[] = {
    {"L", "\u00b5H", 1e6, &UnitValues::L, &LotLimitsOptions::toleranceL, &LotLimits::L},
    {"R", "\u03a9", 1.0, &UnitValues::R, &LotLimitsOptions::toleranceR, &LotLimits::R},
    {"Cx", "pF", 1e12, &UnitValues::Cx, &LotLimitsOptions::toleranceCx, &LotLimits::Cx},
};

LotLimits ComputeLotLimits(std::span<const UnitValues> units, const LotLimitsOptions& options);

// The names of the quantities of a good fit that lie outside `limits`
// (empty: not an outlier). A unit without a good fit is judged by its
// verdict, not here.
std::vector<std::string> OutlyingQuantities(const UnitValues& unit, const LotLimits& limits);

}  // namespace coilfit::lot
