/*
 * Scores a series of values against a centre and a sigma and marks the points where a run rule is
 * broken. ChartOf settles those two numbers first, from the basis if there is one and from the
 * values otherwise, since the limits, the EWMA band and the run rules are derived from them.
 * RunRuleViolations then slides a window for each table row over the z scores, and the row's
 * function sees just that window, with the flagged point last. Too little data gives NaN instead
 * of an error, and a NaN sigma yields NaN limits and no violations.
 */
#include "history/control_charts.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coilfit::history {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// At least `count` of the window beyond `k` sigma on one side, the last point among them.
bool SameSideBeyond(std::span<const double> z, int count, double k) {
    for (double side : {1.0, -1.0}) {
        // The last point must itself be beyond, so a hit belongs to the point that completes it.
        // With count 2 and k 2, the window 2.5, 0.1, 2.2 hits, while 2.5, 2.2, 0.1 does not.
        if (!(side * z.back() > k)) continue;
        const auto n = std::count_if(z.begin(), z.end(), [&](double v) { return side * v > k; });
        if (n >= count) return true;
    }
    return false;
}

bool Beyond3(std::span<const double> z) { return std::fabs(z[0]) > 3.0; }
bool TwoOfThree(std::span<const double> z) { return SameSideBeyond(z, 2, 2.0); }
bool FourOfFive(std::span<const double> z) { return SameSideBeyond(z, 4, 1.0); }

// Both comparisons are strict, so a point exactly on the centre ends a run on either side.
bool OneSide(std::span<const double> z) {
    return std::all_of(z.begin(), z.end(), [](double v) { return v > 0.0; }) ||
           std::all_of(z.begin(), z.end(), [](double v) { return v < 0.0; });
}

bool Trending(std::span<const double> z) {
    bool rising = true, falling = true;
    for (std::size_t k = 1; k < z.size(); ++k) {
        // Equal neighbours clear both flags, so a plateau breaks the trend.
        rising = rising && z[k] > z[k - 1];
        falling = falling && z[k] < z[k - 1];
    }
    return rising || falling;
}

bool Alternating(std::span<const double> z) {
    for (std::size_t k = 2; k < z.size(); ++k) {
        const double before = z[k - 1] - z[k - 2], now = z[k] - z[k - 1];
        // Successive differences must have opposite signs; a repeated value makes the product 0
        // and fails.
        if (!(before * now < 0.0)) return false;
    }
    return true;
}

bool Within1(std::span<const double> z) {
    return std::all_of(z.begin(), z.end(), [](double v) { return std::fabs(v) < 1.0; });
}

bool Beyond1BothSides(std::span<const double> z) {
    return std::all_of(z.begin(), z.end(), [](double v) { return std::fabs(v) > 1.0; }) &&
           std::any_of(z.begin(), z.end(), [](double v) { return v > 1.0; }) &&
           std::any_of(z.begin(), z.end(), [](double v) { return v < -1.0; });
}

}  // namespace

// The length must suit the function beside it: Beyond3 reads only z[0], and the counts in
// TwoOfThree and FourOfFive assume windows of 3 and 5.
const std::array<RunRuleCheck, 8> RunRuleChecks{{
    {RunRule::Beyond3Sigma, "beyond-3-sigma", 1, "a point beyond 3 sigma", Beyond3},
    {RunRule::TwoOfThreeBeyond2Sigma, "2-of-3-beyond-2-sigma", 3,
     "2 of 3 points in a row beyond 2 sigma on one side", TwoOfThree},
    {RunRule::FourOfFiveBeyond1Sigma, "4-of-5-beyond-1-sigma", 5,
     "4 of 5 points in a row beyond 1 sigma on one side", FourOfFive},
    {RunRule::EightOnOneSide, "8-on-one-side", 8, "8 points in a row on one side of the centre", OneSide},
    {RunRule::SixTrending, "6-trending", 6, "6 points in a row steadily rising or falling", Trending},
    {RunRule::FourteenAlternating, "14-alternating", 14, "14 points in a row alternating up and down", Alternating},
    {RunRule::FifteenWithin1Sigma, "15-within-1-sigma", 15, "15 points in a row within 1 sigma of the centre",
     Within1},
    {RunRule::EightBeyond1SigmaBothSides, "8-beyond-1-sigma-both-sides", 8,
     "8 points in a row beyond 1 sigma, on both sides of the centre", Beyond1BothSides},
}};

const char* RunRuleCode(RunRule rule) {
    for (const RunRuleCheck& check : RunRuleChecks) {
        if (check.rule == rule) return check.code;
    }
    return "";
}

const char* ChartPhaseCode(ChartPhase phase) { return phase == ChartPhase::Reference ? "reference" : "selection"; }

std::vector<Violation> RunRuleViolations(std::span<const double> values, double centre, double sigma) {
    std::vector<Violation> violations;
    // The negated comparison also turns away a NaN sigma, which a plain sigma <= 0 would let
    // through.
    if (!(sigma > 0.0) || !std::isfinite(sigma) || !std::isfinite(centre)) return violations;
    std::vector<double> z(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) z[k] = (values[k] - centre) / sigma;
    for (std::size_t k = 0; k < z.size(); ++k) {
        for (const RunRuleCheck& check : RunRuleChecks) {
            const auto length = static_cast<std::size_t>(check.length);
            // A rule stays silent until its window is full: with length 8 it is first tried at k =
            // 7, on points 0 to 7.
            if (k + 1 < length) continue;
            if (check.hit(std::span<const double>(z).subspan(k + 1 - length, length))) {
                // A run that goes on is flagged again at each further point: nine points above the
                // centre give EightOnOneSide at indices 7 and 8.
                violations.push_back({k, check.rule});
            }
        }
    }
    return violations;
}

double MovingRangeSigma(std::span<const double> values) {
    if (values.size() < 2) return NaN;
    double sum = 0.0;
    for (std::size_t k = 1; k < values.size(); ++k) sum += std::fabs(values[k] - values[k - 1]);
    // n values have n - 1 ranges: 10, 12, 11 give 2 and 1, mean 1.5, sigma about 1.33.
    return sum / static_cast<double>(values.size() - 1) / MovingRangeD2;
}

double Cpk(double mean, double sigma, std::optional<double> lower, std::optional<double> upper) {
    if (!(sigma > 0.0) || !std::isfinite(sigma) || (!lower && !upper)) return NaN;
    double nearest = std::numeric_limits<double>::infinity();
    if (upper) nearest = std::min(nearest, *upper - mean);
    if (lower) nearest = std::min(nearest, mean - *lower);
    // For mean 10, sigma 0.5 and bounds 8.5 and 12 the nearer distance is 1.5, so the result is 1.
    // A mean outside a bound makes it negative.
    return nearest / (ControlLimitSigmas * sigma);
}

ControlChart ChartOf(std::vector<double> values, const std::optional<ChartBasis>& basis) {
    ControlChart chart;
    chart.values = std::move(values);
    const std::vector<double>& x = chart.values;
    if (basis) {
        chart.phase = ChartPhase::Reference;
        chart.centre = basis->centre;
        chart.sigma = basis->sigma;
    } else {
        double sum = 0.0;
        for (double v : x) sum += v;
        chart.centre = x.empty() ? NaN : sum / static_cast<double>(x.size());
        chart.sigma = MovingRangeSigma(x);
    }
    chart.ucl = chart.centre + ControlLimitSigmas * chart.sigma;
    chart.lcl = chart.centre - ControlLimitSigmas * chart.sigma;
    chart.movingRangeCentre = MovingRangeD2 * chart.sigma;
    chart.movingRangeUcl = MovingRangeD4 * chart.movingRangeCentre;
    // One entry fewer than the values: movingRanges[k - 1] belongs to x[k].
    for (std::size_t k = 1; k < x.size(); ++k) chart.movingRanges.push_back(std::fabs(x[k] - x[k - 1]));
    // z[k] = lambda x[k] + (1 - lambda) z[k-1] from the centre; the limits widen to their asymptote.
    double z = chart.centre, decay = 1.0;
    for (double v : x) {
        z = EwmaLambda * v + (1.0 - EwmaLambda) * z;
        // After the first point decay is 0.64, so the half width is 0.6 sigma; it grows towards 1
        // sigma as decay nears 0.
        decay *= (1.0 - EwmaLambda) * (1.0 - EwmaLambda);
        const double half = EwmaWidth * chart.sigma * std::sqrt(EwmaLambda / (2.0 - EwmaLambda) * (1.0 - decay));
        chart.ewma.push_back(z);
        chart.ewmaUcl.push_back(chart.centre + half);
        chart.ewmaLcl.push_back(chart.centre - half);
    }
    chart.violations = RunRuleViolations(x, chart.centre, chart.sigma);
    return chart;
}

}  // namespace coilfit::history
