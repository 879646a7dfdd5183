/*
 * Checks MovingAverage and CenteredSlope against values worked out by hand, exactly where the
 * arithmetic allows it and within a tolerance where rounding enters. Many inputs come from Ramp,
 * whose sample k is k itself, so an expected value follows from the indices alone. Output buffers
 * are often filled with Untouched beforehand, and an entry that still holds it proves that the
 * filter left it alone. Inputs with NaN, infinity or a huge value show how far one sample reaches
 * into the output.
 */
#include "conditioning/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace coilfit {
namespace {

constexpr double Untouched = -777.0;  // sentinel: a buffer entry the filter must not write

std::vector<double> Ramp(int count) {
    std::vector<double> r(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) r[static_cast<std::size_t>(i)] = i;
    return r;
}

// Mean of the integers lo..hi: exact, so the filter's result on a ramp must
// match it to the bit (its sums of small integers are exact too).
double MeanOfIndices(int lo, int hi) { return static_cast<double>(lo + hi) / 2.0; }

// The half-width is window / 2 in whole numbers, so 10 and 11 both give 5 and an even window acts
// as the next odd one.
struct AverageCase {
    const char* name;
    int count;
    int window;
    int half;  // expected half-width
};

TEST(MovingAverage, RampAveragesTheShrinkingWindow) {
    const AverageCase cases[] = {
        {"count equals window 11", 11, 11, 5},
        {"window 11, one longer", 12, 11, 5},
        {"window 21", 300, 21, 10},
        {"window 41", 300, 41, 20},
        {"window 201 at its length", 201, 201, 100},
        {"window 201", 4000, 201, 100},
        {"even window 10 acts as 11", 40, 10, 5},
        {"even window 10 on 10 samples", 10, 10, 5},
    };
    for (const AverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> in = Ramp(c.count);
        // One entry more than count, to catch a write just past the end.
        std::vector<double> out(static_cast<std::size_t>(c.count) + 1, Untouched);
        MovingAverage(out.data(), in.data(), c.count, c.window);
        for (int k = 0; k < c.count; ++k) {
            // At the ends the window is cut off and the mean is taken over the samples left in it.
            // For count 12, half 5 and k = 2 these are samples 0 to 7, with mean 3.5.
            const double expected = MeanOfIndices(std::max(0, k - c.half), std::min(c.count - 1, k + c.half));
            ASSERT_EQ(out[static_cast<std::size_t>(k)], expected) << "k = " << k;
        }
        EXPECT_EQ(out.back(), Untouched);
    }
}

TEST(MovingAverage, CountEqualsWindowEndpoints) {
    const std::vector<double> in = Ramp(11);
    std::vector<double> out(11, Untouched);
    MovingAverage(out.data(), in.data(), 11, 11);
    EXPECT_EQ(out[0], 2.5);   // samples 0..5
    EXPECT_EQ(out[5], 5.0);   // all 11
    EXPECT_EQ(out[10], 7.5);  // samples 5..10
}

TEST(MovingAverage, RefusedInputsWriteNothing) {
    struct Refused {
        const char* name;
        int count;
        int window;
    };
    // A window of 11 on 10 samples is refused, while the even window 10 on 10 samples, which acts
    // as 11, is accepted in the ramp test: the given window is compared, not the widened one. The
    // most negative int is listed because negating it would overflow.
    const Refused cases[] = {
        {"count one below the window", 10, 11},
        {"window 201 on 200 samples", 200, 201},
        {"window 11 on 10 samples", 10, 11},
        {"zero count", 0, 1},
        {"negative count", -5, 1},
        {"negative window", 50, -3},
        {"most negative window", 50, std::numeric_limits<int>::min()},
    };
    const std::vector<double> in = Ramp(300);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        // All 300 entries are checked, far more than some counts, so a write anywhere in the
        // buffer shows.
        std::vector<double> out(300, Untouched);
        MovingAverage(out.data(), in.data(), c.count, c.window);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == Untouched; }));
    }
    std::vector<double> out(300, Untouched);
    MovingAverage(out.data(), nullptr, 300, 11);
    MovingAverage(nullptr, in.data(), 300, 11);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == Untouched; }));
}

// Half-width 0: each output is the difference of the two accumulators, which
// equals the input only up to their rounding.
TEST(MovingAverage, UnitAndZeroWindowReproduceTheInputUpToRounding) {
    std::vector<double> in(300);
    // The fractional parts of multiples of this number spread over 0 to 1 without a short period,
    // giving values from -100 to 900 that are not integers. Sums of them do round, unlike those of
    // a ramp.
    for (int i = 0; i < 300; ++i) in[static_cast<std::size_t>(i)] = -100.0 + 1000.0 * std::fmod(i * 0.618033988749895, 1.0);
    for (int window : {1, 0}) {
        SCOPED_TRACE(window);
        std::vector<double> out(300, Untouched);
        MovingAverage(out.data(), in.data(), 300, window);
        // The values average about 400, so the sums grow to about 120000, where neighbouring
        // doubles are some 1.5e-11 apart. That rules out exact equality, and 1e-9 leaves room for
        // the rounding.
        for (std::size_t k = 0; k < 300; ++k) EXPECT_NEAR(out[k], in[k], 1e-9) << "k = " << k;
    }
}

// The sums only grow: once 2^54 has entered, each later 1 is lost in sumIn, so
// the outputs after it are 0, not 1 as a running window sum would give.
TEST(MovingAverage, AverageIsTheDifferenceOfGrowingSums) {
    // From 2^54 on, neighbouring doubles are 4 apart, so 2^54 + 1 rounds back to 2^54. Both sums
    // then stand at 2^54 and their difference is 0.
    const double in[] = {0x1.0p54, 1.0, 1.0, 1.0, 1.0};
    double out[5];
    MovingAverage(out, in, 5, 1);
    EXPECT_EQ(out[0], 0x1.0p54);
    for (int k = 1; k < 5; ++k) EXPECT_EQ(out[k], 0.0) << "k = " << k;
}

TEST(MovingAverage, NaNSpreadsOnlyOverTheWindowsHoldingIt) {
    std::vector<double> in = Ramp(100);
    // With half-width 5 the first window to hold sample 50 is that of k = 45.
    in[50] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(100);
    MovingAverage(out.data(), in.data(), 100, 11);
    // Once the NaN has entered sumIn every later difference is NaN as well.
    for (int k = 0; k < 45; ++k) EXPECT_FALSE(std::isnan(out[static_cast<std::size_t>(k)])) << "k = " << k;
    for (int k = 45; k < 100; ++k) EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(k)])) << "k = " << k;
}

// The samples ten before and ten after k differ by 20 on a ramp, and the difference is divided by
// 21 and multiplied by the rate. The first and last ten outputs lack one of the two partners and
// are 0, which leaves 10 to 89 of 100.
TEST(CenteredSlope, RampGivesTwentyTwentyFirstsOfItsSlope) {
    for (double rate : {1.0, 2.0e8}) {
        SCOPED_TRACE(rate);
        const std::vector<double> in = Ramp(100);
        std::vector<double> out(100, Untouched);
        EXPECT_EQ(CenteredSlope(out.data(), in.data(), 100, rate), 0);
        for (int k = 0; k < 100; ++k) {
            const bool computed = k >= 10 && k <= 89;
            EXPECT_EQ(out[static_cast<std::size_t>(k)], computed ? (20.0 / 21.0) * rate : 0.0) << "k = " << k;
        }
    }
}

TEST(CenteredSlope, ShortestAcceptedRecord) {
    std::vector<double> in(21);
    // Squares, so that the result depends on the position: at k = 10 the partners are 20 and 0,
    // and (400 - 0) / 21 is expected. With 21 samples no other k has both partners.
    for (int i = 0; i < 21; ++i) in[static_cast<std::size_t>(i)] = i * i;
    std::vector<double> out(22, Untouched);
    EXPECT_EQ(CenteredSlope(out.data(), in.data(), 21, 5.0e7), 0);
    for (int k = 0; k < 21; ++k)
        EXPECT_EQ(out[static_cast<std::size_t>(k)], k == 10 ? (400.0 / 21.0) * 5.0e7 : 0.0) << "k = " << k;
    EXPECT_EQ(out[21], Untouched);
}

// One sample below the minimum of 21: the call fails, but unlike a refused null or count it still
// clears the count entries of the output, and no more.
TEST(CenteredSlope, TooShortRecordIsZeroedAndRefused) {
    const std::vector<double> in = Ramp(20);
    std::vector<double> out(21, Untouched);
    EXPECT_EQ(CenteredSlope(out.data(), in.data(), 20, 1.0), -1);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k)], 0.0);
    EXPECT_EQ(out[20], Untouched);
}

TEST(CenteredSlope, NonPositiveCountOrNullLeavesOutputUntouched) {
    const std::vector<double> in = Ramp(30);
    std::vector<double> out(30, Untouched);
    EXPECT_EQ(CenteredSlope(out.data(), in.data(), 0, 1.0), -1);
    EXPECT_EQ(CenteredSlope(out.data(), in.data(), -1, 1.0), -1);
    EXPECT_EQ(CenteredSlope(out.data(), nullptr, 30, 1.0), -1);
    EXPECT_EQ(CenteredSlope(nullptr, in.data(), 30, 1.0), -1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == Untouched; }));
}

TEST(CenteredSlope, NonFiniteInputReachesOnlyItsTwoPartners) {
    std::vector<double> in = Ramp(100);
    // Sample 50 is a partner of k = 40 and k = 60, sample 70 of k = 60 and k = 80. At 60 infinity
    // minus NaN is NaN; at 80 the infinity is subtracted, hence the minus sign. Outputs 50 and 70
    // stay finite, as a sample has no part in its own slope.
    in[50] = std::numeric_limits<double>::quiet_NaN();
    in[70] = std::numeric_limits<double>::infinity();
    std::vector<double> out(100);
    EXPECT_EQ(CenteredSlope(out.data(), in.data(), 100, 1.0), 0);
    for (int k = 10; k <= 89; ++k) {
        const double v = out[static_cast<std::size_t>(k)];
        if (k == 40 || k == 60) {
            EXPECT_TRUE(std::isnan(v)) << "k = " << k;
        } else if (k == 80) {
            EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
        } else {
            EXPECT_EQ(v, 20.0 / 21.0) << "k = " << k;
        }
    }
}

}  // namespace
}  // namespace coilfit
