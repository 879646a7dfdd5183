// Control charts over time of one quantity: individuals, moving range and
// EWMA, with the run rules that name a process leaving control, and the
// capability index against the tolerances.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace coilfit::history {

// d2 for ranges of two: the mean moving range of normal values is 1.128 sigma.
inline constexpr double MovingRangeD2 = 1.128;
// D4 for ranges of two: the moving-range chart's upper limit over its centre.
inline constexpr double MovingRangeD4 = 3.267;
inline constexpr double ControlLimitSigmas = 3.0;
inline constexpr double EwmaLambda = 0.2;
inline constexpr double EwmaWidth = 3.0;

enum class RunRule {
    Beyond3Sigma,
    TwoOfThreeBeyond2Sigma,
    FourOfFiveBeyond1Sigma,
    EightOnOneSide,
    SixTrending,
    FourteenAlternating,
    FifteenWithin1Sigma,
    EightBeyond1SigmaBothSides,
};

// A rule looks at the `length` points that end at the point it flags, each
// as z = (x - centre) / sigma, and at their order.
struct RunRuleCheck {
    RunRule rule;
    const char* code;
    int length;
    const char* meaning;  // for people and the documentation
    bool (*hit)(std::span<const double> z);
};

// The one table of the run rules, tried in this order at every point.
extern const std::array<RunRuleCheck, 8> RunRuleChecks;

const char* RunRuleCode(RunRule rule);

struct Violation {
    std::size_t index;  // of the point in the values charted
    RunRule rule;
};

// Every rule's hits over `values` about `centre` and `sigma` (positive and
// finite; none otherwise), by point, then by the table's order.
std::vector<Violation> RunRuleViolations(std::span<const double> values, double centre, double sigma);

// Mean moving range of neighbours over d2; not a number below two values.
double MovingRangeSigma(std::span<const double> values);

// min(upper - mean, mean - lower) / (3 sigma), over the bounds given; not a
// number without either bound or without a positive sigma.
double Cpk(double mean, double sigma, std::optional<double> lower, std::optional<double> upper);

// Where a chart's centre and sigma come from: the frozen limits' reference
// lot (phase II) or the values charted themselves (phase I).
enum class ChartPhase { Reference, Selection };
const char* ChartPhaseCode(ChartPhase phase);  // "reference", "selection"

struct ChartBasis {
    double centre = 0.0;
    double sigma = 0.0;
};

struct ControlChart {
    ChartPhase phase = ChartPhase::Selection;
    double centre = 0.0, sigma = 0.0, ucl = 0.0, lcl = 0.0;
    double movingRangeCentre = 0.0, movingRangeUcl = 0.0;
    std::vector<double> values;
    std::vector<double> movingRanges;  // |x[k] - x[k-1]|, none for the first point
    std::vector<double> ewma, ewmaUcl, ewmaLcl;
    std::vector<Violation> violations;
};

// The charts of `values` in test order: about `basis` when given (phase
// II), otherwise about their own mean and moving-range sigma.
ControlChart ChartOf(std::vector<double> values, const std::optional<ChartBasis>& basis);

}  // namespace coilfit::history
