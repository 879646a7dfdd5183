/*
 * Derives outlier limits for a lot from the spread of its own units, then names the quantities in
 * which a unit falls outside them. For each entry of LotQuantities, ComputeLotLimits gathers the
 * values of the good fits, and PartAverageLimits turns their median and robust sigma into a band
 * that the tolerance can only narrow. OutlyingQuantities walks the same table, so limits have to
 * be computed for the lot before its units are judged. No state is kept between calls.
 */
#include "lot/lot_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coilfit::lot {

const char* RobustMethodCode(RobustMethod method) {
    switch (method) {
        case RobustMethod::InterquartileRange:
            return "iqr";
        case RobustMethod::MedianAbsoluteDeviation:
            return "mad";
    }
    return "unknown";
}

std::optional<RobustMethod> RobustMethodFromCode(std::string_view code) {
    if (code == "iqr") return RobustMethod::InterquartileRange;
    if (code == "mad") return RobustMethod::MedianAbsoluteDeviation;
    return std::nullopt;
}

const char* PatStatusCode(PatStatus status) {
    switch (status) {
        case PatStatus::Computed:
            return "computed";
        case PatStatus::TooFewValues:
            return "too-few-values";
    }
    return "unknown";
}

// `sorted` must be in ascending order; this is not checked. For {1, 2, 3, 4} and p = 0.25, h is
// 0.75, which gives 1 + 0.75 * (2 - 1) = 1.75.
double Quantile(std::span<const double> sorted, double p) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    // h = (n - 1) p; q = x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h])
    const double h = static_cast<double>(sorted.size() - 1) * std::clamp(p, 0.0, 1.0);
    const std::size_t below = static_cast<std::size_t>(h);
    const double fraction = h - static_cast<double>(below);
    // At p = 1, or with a single value, there is no next element to interpolate towards.
    if (below + 1 >= sorted.size() || fraction == 0.0) return sorted[below];
    return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

RobustSpread RobustSpreadOf(std::vector<double> values, RobustMethod method) {
    RobustSpread spread;
    spread.count = static_cast<int>(values.size());
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    spread.lowerQuartile = Quantile(values, 0.25);
    spread.upperQuartile = Quantile(values, 0.75);
    spread.median = Median(values);
    // The deviations overwrite the sorted values, so the quartiles and the median must be taken
    // before this loop.
    for (double& v : values) v = std::fabs(v - spread.median);
    spread.medianAbsoluteDeviation = Median(values);
    spread.sigma = method == RobustMethod::InterquartileRange
                       ? (spread.upperQuartile - spread.lowerQuartile) / InterquartileRangePerSigma
                       : SigmaPerMedianAbsoluteDeviation * spread.medianAbsoluteDeviation;
    return spread;
}

PatLimits PartAverageLimits(std::span<const double> values, const ToleranceLimits& tolerance,
                            const PatOptions& options) {
    PatLimits limits;
    limits.spread = RobustSpreadOf(std::vector<double>(values.begin(), values.end()), options.method);
    // The floor of 1 keeps an empty lot from being computed even if minimumValues is 0 or
    // negative. The spread and its count are still returned.
    if (limits.spread.count < std::max(options.minimumValues, 1)) return limits;
    limits.status = PatStatus::Computed;
    const double halfWidth = options.sigmas * limits.spread.sigma;
    limits.lower = limits.spread.median - halfWidth;
    limits.upper = limits.spread.median + halfWidth;
    // With median 10, sigma 0.5 and 6 sigmas the band is 7 to 13; a lower tolerance of 8 raises it
    // to 8 and sets the flag.
    if (tolerance.lower && *tolerance.lower > limits.lower) limits.lower = *tolerance.lower, limits.lowerClipped = true;
    if (tolerance.upper && *tolerance.upper < limits.upper) limits.upper = *tolerance.upper, limits.upperClipped = true;
    return limits;
}

LotLimits ComputeLotLimits(std::span<const UnitValues> units, const LotLimitsOptions& options) {
    LotLimits limits;
    limits.pat = options.pat;
    std::vector<double> values;
    values.reserve(units.size());
    for (const LotQuantity& quantity : LotQuantities) {
        values.clear();
        for (const UnitValues& unit : units) {
            // A failed fit's values would distort the median and spread.
            if (unit.goodFit) values.push_back(unit.*quantity.value);
        }
        limits.*quantity.limits = PartAverageLimits(values, options.*quantity.tolerance, options.pat);
    }
    return limits;
}

std::vector<std::string> OutlyingQuantities(const UnitValues& unit, const LotLimits& limits) {
    std::vector<std::string> outside;
    // An empty list therefore also comes back for a unit without a good fit, not only for one
    // within limits.
    if (!unit.goodFit) return outside;
    for (const LotQuantity& quantity : LotQuantities) {
        if ((limits.*quantity.limits).Outside(unit.*quantity.value)) outside.emplace_back(quantity.name);
    }
    return outside;
}

}  // namespace coilfit::lot
