/*
 * Checks the shot-to-shot statistics of L and R on short series whose results can be worked by
 * hand. One helper turns lists of values into fitted pulses with a common sigma. The tests then
 * follow the spread, its ratio to the sigma, the fitted trend and the conclusion drawn from them.
 */
#include "series/repeatability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace coilfit::series {
namespace {

std::vector<PulseValues> Shots(const std::vector<double>& L, double sigmaL, const std::vector<double>& R, double sigmaR) {
    std::vector<PulseValues> shots;
    // The length of L sets the number of shots, so R must hold at least as many values.
    for (std::size_t k = 0; k < L.size(); ++k) {
        PulseValues p;
        p.fitted = true;
        p.L = L[k], p.sigmaL = sigmaL, p.R = R[k], p.sigmaR = sigmaR;
        shots.push_back(p);
    }
    return shots;
}

TEST(Repeatability, SpreadAgainstSigmaByHand) {
    // L 1, 2, 3, 4 (sd sqrt(5/3)), R alternating 1, 2 (sd sqrt(1/3)), each sigma 1.
    const auto r = RepeatabilityOf(Shots({1, 2, 3, 4}, 1.0, {1, 2, 1, 2}, 1.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shots, 4);
    EXPECT_NEAR(r->sdL, std::sqrt(5.0 / 3.0), 1e-12);
    EXPECT_NEAR(r->sdR, std::sqrt(1.0 / 3.0), 1e-12);
    EXPECT_DOUBLE_EQ(r->meanSigmaL, 1.0);
    EXPECT_NEAR(r->ratioL, std::sqrt(5.0 / 3.0), 1e-12);
    // A spread of 1.29 sigma over four shots is not enough to be flagged.
    EXPECT_FALSE(r->flagged);
    // The slope of an exact ramp is exact: 1 per shot, sigma sqrt(1/5).
    EXPECT_NEAR(r->trendL.slope, 1.0, 1e-12);
    // The ramp leaves no residual, so the slope's sigma comes from the shots' own sigma of 1: the
    // squared distances from the middle shot sum to 5, giving 1 / sqrt(5).
    EXPECT_NEAR(r->trendL.sigmaSlope, std::sqrt(0.2), 1e-12);
    EXPECT_FALSE(r->trendL.significant);  // 2.2 sigma
}

TEST(Repeatability, FlagsSpreadAndNamesADrift) {
    const auto drift = RepeatabilityOf(Shots({100.0, 100.06, 100.12, 100.18, 100.24, 100.3}, 0.01,
                                             {1, 1, 1, 1, 1, 1}, 0.01));
    ASSERT_TRUE(drift);
    EXPECT_TRUE(drift->flagged);
    EXPECT_TRUE(drift->trendL.significant);
    // Five steps of 0.06 make 0.3 on a mean of 100.15, which is 0.2996 %, inside the tolerance.
    EXPECT_NEAR(drift->trendL.changePercent, 0.3, 1e-3);
    EXPECT_NE(drift->conclusion.find("L rises by 0.3 %"), std::string::npos) << drift->conclusion;
    // This scatter has a slope of about -0.034 per shot. Against the sigma of 0.01 alone that
    // would be some 14 sigma, but against the scatter itself only about half a sigma, so no trend
    // may be reported.
    const auto scatter = RepeatabilityOf(Shots({100.0, 100.3, 99.7, 100.3, 99.7, 100.0}, 0.01, {1, 1, 1, 1, 1, 1}, 0.01));
    ASSERT_TRUE(scatter);
    EXPECT_TRUE(scatter->flagged);
    EXPECT_FALSE(scatter->trendL.significant);
    EXPECT_NE(scatter->conclusion.find("no trend"), std::string::npos) << scatter->conclusion;
}

TEST(Repeatability, NeedsTwoFittedShots) {
    std::vector<PulseValues> shots = Shots({1, 2, 3}, 1.0, {1, 1, 1}, 1.0);
    // Shots that were not fitted do not count, which leaves one, and one shot has no spread.
    shots[1].fitted = shots[2].fitted = false;
    EXPECT_FALSE(RepeatabilityOf(shots));
    EXPECT_FALSE(RepeatabilityOf({}));
    // Identical shots: no spread, ratio 0 even with no sigma.
    const auto same = RepeatabilityOf(Shots({1, 1}, 0.0, {2, 2}, 0.0));
    ASSERT_TRUE(same);
    // Zero spread over zero sigma would be NaN if divided plainly, and NaN fails this comparison.
    EXPECT_EQ(same->ratioL, 0.0);
    EXPECT_FALSE(same->flagged);
}

}  // namespace
}  // namespace coilfit::series
