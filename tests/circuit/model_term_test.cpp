// The model terms' arithmetic on uncertainties known by hand: the misfit
// term's threshold and slope, the front-end term's noise allowance, and the
// cap on all of them together.
#include "circuit/model_term.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace coilfit::circuit {
namespace {

// An uncertainty of L and R alone, with the variances given.
Uncertainty OfLR(double varianceL, double varianceR) {
    Uncertainty un;
    un.parameters = {FitParameter::LogInductance, FitParameter::LoopResistance};
    un.covariance = Eigen::Matrix2d{{varianceL, 0.0}, {0.0, varianceR}};
    return un;
}

TEST(ModelTerm, MisfitGrowsWithTheExcessOfTheFitQuality) {
    const Uncertainty un = OfLR(4e-18, 1e-6);
    struct Case {
        std::string name;
        double quality, perVariance;  // added variance in units of the variance
    };
    const Case cases[] = {
        {"at the noise", 1.0, 0.0},
        {"at the threshold", MisfitQuality, 0.0},
        {"above it", 1.1, 10.0 * (1.21 - MisfitQuality * MisfitQuality)},
        {"far above it", 2.0, 10.0 * (4.0 - MisfitQuality * MisfitQuality)},
    };
    for (const Case& c : cases) {
        const ModelTerm t = MisfitTerm(c.quality, un);
        EXPECT_NEAR(t.varianceL, c.perVariance * 4e-18, 1e-12 * 4e-18) << c.name;
        EXPECT_NEAR(t.varianceR, c.perVariance * 1e-6, 1e-12 * 1e-6) << c.name;
    }
    // A fit quality that is not a number adds nothing (the fit is refused on it).
    EXPECT_EQ(MisfitTerm(NAN, un).varianceL, 0.0);
    EXPECT_EQ(MisfitTerm(NAN, un).varianceR, 0.0);
}

TEST(ModelTerm, FrontEndCountsOnlyWhatTheNoiseCannotMove) {
    const Uncertainty one = OfLR(1e-18, 1e-6), two = OfLR(2e-18, 3e-6);
    CircuitParameters a, b;
    a.L = 1e-4 + 3e-9;  // d_L^2 = 9e-18 against 1e-18 allowed
    a.R = 1.0 + 1e-3;   // d_R^2 = 1e-6 within the 2e-6 allowed
    b.L = 1e-4;
    b.R = 1.0;
    // Two poles in force or one: the allowance is the two-pole fit's variance
    // less the one-pole fit's either way, and the difference keeps its sign.
    for (const bool twoInForce : {true, false}) {
        const ModelTerm t = twoInForce ? FrontEndTerm({a, two}, {b, one}, true)
                                       : FrontEndTerm({a, one}, {b, two}, false);
        EXPECT_NEAR(t.dL, 3e-9, 1e-6 * 3e-9);
        EXPECT_NEAR(t.varianceL, 4.0 * (9e-18 - 1e-18), 1e-6 * 3.2e-17) << twoInForce;
        EXPECT_EQ(t.varianceR, 0.0) << twoInForce;
    }
}

TEST(ModelTerm, TheTermsTogetherAreCapped) {
    const Uncertainty un = OfLR(1e-18, 1e-6);
    ModelTerm half, frontEnd, misfit;
    half.varianceL = 1e-18;
    frontEnd.varianceL = 2e-18;
    misfit.varianceL = 1e-18;  // 4 sigma^2 together: under the cap
    half.varianceR = 3e-6;
    misfit.varianceR = 3e-6;   // 6 sigma^2: over it
    const ModelTerm t = CombinedTerm(half, frontEnd, misfit, un);
    EXPECT_NEAR(t.varianceL, 4e-18, 1e-30);
    EXPECT_NEAR(t.varianceR, 5e-6, 1e-18);
}

}  // namespace
}  // namespace coilfit::circuit
