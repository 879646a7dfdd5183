// The run rules on hand-made series about centre 0 and sigma 1, each hit and
// just missed; the moving-range sigma, Cpk and EWMA against values worked
// out here independently.
#include "history/control_charts.h"

#include "toolkit/gaussian_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace coilfit::history {
namespace {

// Only the named rule at the last point is judged; other rules, or the same rule at earlier
// points, may fire without affecting the case.
struct RuleCase {
    const char* name;
    std::vector<double> values;  // z, about centre 0 and sigma 1
    const char* rule;            // the rule whose hit is asked about
    bool hitAtLast;              // whether it flags the last point
};

// The parentheses matter: with braces, the count and the value would become a list of two
// elements.
std::vector<double> Repeat(double v, int n) { return std::vector<double>(static_cast<std::size_t>(n), v); }

// The first series is taken by value and extended, so the caller's own vector stays as it was.
std::vector<double> Then(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starts on the positive side: Alternate(3, 0.5) gives 0.5, -0.5, 0.5.
std::vector<double> Alternate(int n, double amplitude) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(k % 2 == 0 ? amplitude : -amplitude);
    return v;
}

// Each point is computed from its index and not by repeated adding, so rounding errors do not pile
// up. Ramp(6, -0.5, 0.2) climbs from -0.5 to 0.5 and crosses the centre, which keeps the one-side
// rule out of it.
std::vector<double> Ramp(int n, double from, double step) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(from + step * k);
    return v;
}

// Many near misses are padded to the full length of the rule, so that they fail on a value and not
// for want of points. For example, 14 within 1 sigma has 15 points, but the first lies exactly on
// 1.0, which does not count as within; 13 alternating has 14 points, but its first two are equal.
// The limits are strict: 3.0 is no hit, 3.01 is.
const RuleCase RuleCases[] = {
    {"point just beyond 3 sigma", {0.0, 3.01}, "beyond-3-sigma", true},
    {"point on 3 sigma", {0.0, 3.0}, "beyond-3-sigma", false},
    {"point below -3 sigma", {0.0, -3.5}, "beyond-3-sigma", true},
    {"2 of 3 beyond 2 sigma", {2.1, 0.0, 2.2}, "2-of-3-beyond-2-sigma", true},
    {"2 of 3 beyond 2 sigma on opposite sides", {-2.1, 0.0, 2.2}, "2-of-3-beyond-2-sigma", false},
    {"1 of 3 beyond 2 sigma", {1.9, 0.0, 2.2}, "2-of-3-beyond-2-sigma", false},
    {"2 beyond 2 sigma 3 apart", {2.1, 0.0, 0.0, 2.2}, "2-of-3-beyond-2-sigma", false},
    {"4 of 5 beyond 1 sigma", {1.1, 1.2, 0.0, 1.3, 1.4}, "4-of-5-beyond-1-sigma", true},
    {"4 of 5 beyond -1 sigma", {-1.1, -1.2, -1.3, 0.0, -1.4}, "4-of-5-beyond-1-sigma", true},
    {"3 of 5 beyond 1 sigma", {1.1, 0.9, 0.0, 1.3, 1.4}, "4-of-5-beyond-1-sigma", false},
    {"8 above the centre", Repeat(0.1, 8), "8-on-one-side", true},
    {"7 above the centre", Then({-0.1}, Repeat(0.1, 7)), "8-on-one-side", false},
    {"8 below the centre", Repeat(-0.1, 8), "8-on-one-side", true},
    {"one of 8 on the centre", Then(Repeat(0.1, 7), {0.0}), "8-on-one-side", false},
    {"6 rising", Ramp(6, -0.5, 0.2), "6-trending", true},
    {"6 falling", Ramp(6, 0.5, -0.2), "6-trending", true},
    {"5 rising after a fall", Then({0.0}, Ramp(5, -1.0, 0.2)), "6-trending", false},
    {"6 with a tie", {0.0, 0.1, 0.2, 0.2, 0.3, 0.4}, "6-trending", false},
    {"14 alternating", Alternate(14, 0.5), "14-alternating", true},
    {"13 alternating", Then({0.5}, Alternate(13, 0.5)), "14-alternating", false},
    {"15 within 1 sigma", Alternate(15, 0.9), "15-within-1-sigma", true},
    {"14 within 1 sigma", Then({1.0}, Repeat(0.5, 14)), "15-within-1-sigma", false},
    {"8 beyond 1 sigma on both sides", Then(Repeat(1.5, 4), Repeat(-1.5, 4)), "8-beyond-1-sigma-both-sides", true},
    {"8 beyond 1 sigma on one side", Repeat(1.5, 8), "8-beyond-1-sigma-both-sides", false},
    {"7 beyond 1 sigma on both sides", Then({0.5}, Then(Repeat(1.5, 4), Repeat(-1.5, 3))),
     "8-beyond-1-sigma-both-sides", false},
};

TEST(RunRules, EachRuleHitAndJustMissed) {
    for (const RuleCase& c : RuleCases) {
        // Centre 0 and sigma 1 make the values their own z scores.
        const std::vector<Violation> violations = RunRuleViolations(c.values, 0.0, 1.0);
        bool hit = false;
        for (const Violation& v : violations) {
            // Both index and rule must match. Wrapping the code in a std::string compares the
            // text; two plain char pointers would compare addresses.
            hit = hit || (v.index == c.values.size() - 1 && std::string(RunRuleCode(v.rule)) == c.rule);
        }
        EXPECT_EQ(hit, c.hitAtLast) << c.name;
    }
}

// A series of 23 points is run once as z and once as 100e-6 + 1e-7 z, and must give the same
// violations in the same order.
TEST(RunRules, ScaledAndShiftedSeriesGiveTheSameViolations) {
    // The rules see (x - centre) / sigma only.
    const std::vector<double> z = Then(Then(Ramp(6, -0.5, 0.2), Repeat(2.5, 3)), Alternate(14, 0.5));
    std::vector<double> x;
    // None of the z values lies on 0, 1, 2 or 3, so the rounding of this shift cannot carry one
    // across a limit. Equal z give equal x, so ties stay ties.
    for (double v : z) x.push_back(100e-6 + 1e-7 * v);
    const std::vector<Violation> a = RunRuleViolations(z, 0.0, 1.0), b = RunRuleViolations(x, 100e-6, 1e-7);
    // Stops the test on unequal sizes, since the loop below indexes both lists.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].index, b[k].index);
        EXPECT_EQ(a[k].rule, b[k].rule);
    }
}

// Twenty points at 5 would break several rules if sigma were 1, so an empty result shows that an
// unusable sigma switches the rules off.
TEST(RunRules, NoSigmaNoViolations) {
    for (double sigma : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(RunRuleViolations(Repeat(5.0, 20), 0.0, sigma).empty()) << sigma;
    }
}

TEST(ControlChart, MovingRangeSigmaAndLimitsAsWorkedByHand) {
    // Moving ranges 2, 1, 3, 2: mean 2, sigma 2 / 1.128; mean of the values 3.
    const std::vector<double> x = {2.0, 4.0, 3.0, 6.0, 4.0};
    // About 1.773, which puts the limits at 3.8 +/- 5.319, or roughly 9.119 and -1.519.
    const double sigma = 2.0 / 1.128;
    EXPECT_DOUBLE_EQ(MovingRangeSigma(x), sigma);
    // Without a basis the chart takes centre and sigma from the series itself: the centre is 19 /
    // 5 = 3.8, and the phase is Selection.
    const ControlChart c = ChartOf(x, std::nullopt);
    EXPECT_EQ(c.phase, ChartPhase::Selection);
    EXPECT_DOUBLE_EQ(c.centre, 3.8);
    EXPECT_DOUBLE_EQ(c.ucl, 3.8 + 3.0 * sigma);
    EXPECT_DOUBLE_EQ(c.lcl, 3.8 - 3.0 * sigma);
    EXPECT_DOUBLE_EQ(c.movingRangeCentre, 2.0);
    EXPECT_DOUBLE_EQ(c.movingRangeUcl, 3.267 * 2.0);
    EXPECT_EQ(c.movingRanges, (std::vector<double>{2.0, 1.0, 3.0, 2.0}));
    // A single value has no neighbour to form a moving range with, so its sigma is NaN and not 0.
    EXPECT_TRUE(std::isnan(MovingRangeSigma(std::vector<double>{1.0})));
}

TEST(ControlChart, EwmaFromTheReferenceCentre) {
    // z1 = 0.2 * 10 + 0.8 * 0 = 2, z2 = 0.2 * 10 + 0.8 * 2 = 3.6; limits
    // 3 sigma sqrt(0.2 / 1.8 (1 - 0.8^(2i))).
    const ControlChart c = ChartOf({10.0, 10.0}, ChartBasis{0.0, 1.0});
    EXPECT_EQ(c.phase, ChartPhase::Reference);
    ASSERT_EQ(c.ewma.size(), 2u);
    EXPECT_DOUBLE_EQ(c.ewma[0], 2.0);
    EXPECT_DOUBLE_EQ(c.ewma[1], 3.6);
    // The first limit is 3 * sqrt(0.2 / 1.8 * 0.36) = 0.6 and the second about 0.768: the limits
    // widen as the average takes in more points. The tolerance allows for the formula being
    // evaluated in another order.
    EXPECT_NEAR(c.ewmaUcl[0], 3.0 * std::sqrt(0.2 / 1.8 * (1.0 - 0.64)), 1e-12);
    EXPECT_NEAR(c.ewmaUcl[1], 3.0 * std::sqrt(0.2 / 1.8 * (1.0 - std::pow(0.8, 4))), 1e-12);
    // The limits mirror each other only because the centre is 0.
    EXPECT_DOUBLE_EQ(c.ewmaLcl[1], -c.ewmaUcl[1]);
}

// Cpk is the smaller distance from the mean to a given tolerance, divided by 3 sigma. Between 7
// and 12 the distances are 3 and 2, so the result is 2 / 1.5. A mean outside the tolerances gives
// a negative value: (10 - 11) / 1.5.
TEST(ControlChart, CpkAgainstOneOrBothTolerances) {
    struct Case {
        const char* name;
        std::optional<double> lower, upper;
        double expected;
    };
    // mean 10, sigma 0.5: 3 sigma = 1.5.
    const Case cases[] = {
        {"both, nearer the upper", 7.0, 12.0, 2.0 / 1.5},
        {"both, nearer the lower", 9.0, 14.0, 1.0 / 1.5},
        {"upper only", std::nullopt, 11.0, 1.0 / 1.5},
        {"lower only", 4.0, std::nullopt, 6.0 / 1.5},
        {"mean outside", 11.0, 20.0, -1.0 / 1.5},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Cpk(10.0, 0.5, c.lower, c.upper), c.expected) << c.name;
    // With no tolerance, or with a sigma of 0, there is no ratio to give, and NaN says so.
    EXPECT_TRUE(std::isnan(Cpk(10.0, 0.5, std::nullopt, std::nullopt)));
    EXPECT_TRUE(std::isnan(Cpk(10.0, 0.0, 9.0, 11.0)));
}

TEST(ControlChart, DriftOfHalfASigmaPerLotIsNamedBeforeTheLimitsFail) {
    // Six lots of 30 units whose L rises by 0.5 sigma a lot, charted about the
    // reference lot (the first, sigma 1); the frozen limits are 6 sigma wide.
    // Over twenty series of normal scatter, a rule names the drift by the
    // third lot (a shift of 1 sigma), long before a unit leaves the limits.
    constexpr int UnitsPerLot = 30, Lots = 6;
    constexpr double Limit = 6.0;
    // Fixed seeds make the twenty series the same on each run, so a failing seed can be replayed.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        toolkit::GaussianNoise noise(seed);
        std::vector<double> series;
        for (int lot = 0; lot < Lots; ++lot) {
            // The lot means are 0, 0.5, 1.0 and so on up to 2.5, with noise added to each unit.
            for (int u = 0; u < UnitsPerLot; ++u) series.push_back(0.5 * lot + noise.Next());
        }
        const ControlChart c = ChartOf(series, ChartBasis{0.0, 1.0});
        // Stays at 6 when no rule fires after the reference lot, which fails the first expectation
        // below.
        int firstNamed = Lots;  // after the reference lot
        for (const Violation& v : c.violations) {
            // Hits among the first 30 points are chance alarms in the undrifted lot and do not
            // count as naming the drift. Index 75 would give 75 / 30 = lot 2.
            if (v.index >= static_cast<std::size_t>(UnitsPerLot)) {
                firstNamed = static_cast<int>(v.index) / UnitsPerLot;
                break;
            }
        }
        int firstFailing = Lots + 2;  // as if the seventh lot failed, at the earliest
        for (std::size_t k = 0; k < series.size(); ++k) {
            if (std::fabs(series[k]) > Limit) {
                firstFailing = static_cast<int>(k) / UnitsPerLot;
                break;
            }
        }
        EXPECT_LE(firstNamed, 2) << "seed " << seed;
        // A drift named in lot 2 requires that no unit leaves the limits before lot 4. Even in the
        // last lot, with mean 2.5, a unit needs noise above 3.5 to pass 6.
        EXPECT_LE(firstNamed + 2, firstFailing) << "seed " << seed;
    }
}

}  // namespace
}  // namespace coilfit::history
