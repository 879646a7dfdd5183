/*
 * Checks how samples with a steep slope are masked out of a record, and the spread calculation
 * that sets the threshold. The window from windowStart to troughIndex is split at its middle: the
 * later half supplies the spread, and slopes in the earlier half whose size exceeds spread times
 * factor get mask 0. The fixture gives the later half a spread of about 1 and plants slopes of 100
 * in the earlier one, so the cleared indices are known beforehand. Refused input must leave the
 * mask entries alone but still reset the count and the steep end.
 */
#include "conditioning/steep_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace coilfit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(WindowStdDev, PopulationSpreadOfTheRange) {
    struct Case {
        const char* name;
        int first, last;
        std::vector<double> values;  // placed at first
        double expected;
    };
    // For the eight values the mean is 5 and the squared deviations add up to 32; 32 / 8 = 4 gives
    // 2, where dividing by 7 would give about 2.14. A NaN or an infinity in the range yields 0
    // instead of spreading into the result.
    const Case cases[] = {
        {"single sample", 40, 40, {123.0}, 0.0},
        {"constant", 10, 19, std::vector<double>(10, -3.5), 0.0},
        {"divides by n, not n - 1", 0, 7, {2, 4, 4, 4, 5, 5, 7, 9}, 2.0},
        {"alternating signs", 100, 103, {1, -1, 1, -1}, 1.0},
        {"whole series", 0, 100, std::vector<double>(101, 7.0), 0.0},
        {"NaN in range", 20, 22, {1, NaN, 3}, 0.0},
        {"infinity in range", 20, 22, {1, Inf, 3}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> series(200, 1e6);  // outside the range: must not count
        std::copy(c.values.begin(), c.values.end(), series.begin() + c.first);
        double result = -1.0;
        // Non-finite samples still count as success here; -1 is kept for a range or series that
        // cannot be used at all.
        EXPECT_EQ(WindowStdDev(result, series.data(), 200, c.first, c.last), 0);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(WindowStdDev, RejectedRangeGivesZero) {
    struct Case {
        const char* name;
        int count, first, last;
    };
    // The array holds 200 values in every case, so a refusal comes from the arguments alone and
    // not from the data.
    const Case cases[] = {
        {"100 samples", 100, 0, 10},
        {"negative first", 200, -1, 10},
        {"last at count", 200, 10, 200},
        {"first after last", 200, 11, 10},
    };
    const std::vector<double> series(200, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double result = -1.0;
        EXPECT_EQ(WindowStdDev(result, series.data(), c.count, c.first, c.last), -1);
        EXPECT_EQ(result, 0.0);
    }
    double result = -1.0;
    EXPECT_EQ(WindowStdDev(result, nullptr, 200, 0, 10), -1);
    EXPECT_EQ(result, 0.0);
    // 101 is the smallest accepted count, and the last index may be count - 1.
    EXPECT_EQ(WindowStdDev(result, series.data(), 101, 0, 100), 0);
}

// A record of 300 samples whose later window half alternates +-1 (spread 1 when
// the half has an even length) and whose steep samples have slope 100.
class SteepMask : public ::testing::Test {
protected:
    // The window 50 to 250 has its middle at 150, so runs meant to be found must end below 150; a
    // steep sample from there on would raise the spread itself. Only the inputs and the mask are
    // reset, not quietMaskCount or steepEndIndex.
    void SetUp() override {
        w.settings.sampleCount = 300;
        w.settings.chargeVoltage = 1000.0;
        w.conditioning.slope11Count = 300;
        w.conditioning.windowStart = 50;
        w.conditioning.troughIndex = 250;
        std::fill(w.weight.quietMask, w.weight.quietMask + MaxSamples, Untouched);
        for (int k = 0; k < 300; ++k) w.conditioning.slope11[k] = k % 2 == 0 ? 1.0 : -1.0;
    }
    void MakeSteep(int first, int last) {
        // The sign alternates, so a run counts as unbroken only if the size of the slope is
        // compared and not its signed value.
        for (int k = first; k <= last; ++k) w.conditioning.slope11[k] = k % 2 == 0 ? 100.0 : -100.0;
    }
    std::vector<int> ClearedIndices() const {
        std::vector<int> cleared;
        // The scan covers the whole buffer, so an entry cleared beyond the record would show up as
        // well.
        for (int k = 0; k < MaxSamples; ++k)
            if (w.weight.quietMask[k] == 0) cleared.push_back(k);
        return cleared;
    }
    static std::vector<int> Range(int first, int last) {
        std::vector<int> r;
        for (int k = first; k <= last; ++k) r.push_back(k);
        return r;
    }

    // Must differ from 0 and 1, the values a built mask holds, so that unwritten entries can be
    // told apart.
    static constexpr int Untouched = 7;
    AnalysisWorkspace w;
};

TEST_F(SteepMask, MarksSteepRunsAndFindsTheEndOfTheUpperOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> runs;
        int steepEnd;
    };
    // The steep end is the second sample of the highest ten steep samples in a row, which is the
    // last index of the run minus 8: 75 gives 67 and 69 gives 61. Without ten in a row it stays at
    // the window start, 50, although shorter runs are still masked.
    const Case cases[] = {
        {"run of 16", {{60, 75}}, 67},
        {"run of 9 is not enough", {{60, 68}}, 50},
        {"run of exactly 10", {{60, 69}}, 61},
        {"upper of two runs", {{60, 70}, {120, 140}}, 132},
        {"run from the window start", {{50, 59}}, 51},
        {"run just below the middle", {{140, 149}}, 141},
        {"quiet sample breaks a run", {{60, 68}, {70, 78}}, 50},
        {"below the window start is not examined", {{30, 49}}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run this once before the test body; running it again removes
        // the steep runs and mask of the previous case.
        SetUp();
        std::vector<int> expectedCleared;
        for (auto [first, last] : c.runs) {
            MakeSteep(first, last);
            // Runs must be listed in ascending order without overlap, because ClearedIndices
            // returns ascending indices. The part of a run below 50 is left out, so 30 to 49 adds
            // nothing.
            for (int k : Range(std::max(first, 50), last)) expectedCleared.push_back(k);
        }
        EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
        EXPECT_EQ(ClearedIndices(), expectedCleared);
        EXPECT_EQ(w.weight.steepEndIndex, c.steepEnd);
        EXPECT_EQ(w.weight.quietMaskCount, 300);
        // Every other entry of the record is usable; beyond it the mask is not written.
        for (int k = 0; k < 300; ++k) ASSERT_TRUE(w.weight.quietMask[k] == 0 || w.weight.quietMask[k] == 1);
        EXPECT_EQ(w.weight.quietMask[300], Untouched);
    }
}

// With an even later half (150 .. 251) the spread is exactly 1, so the
// threshold is exactly the factor.
TEST_F(SteepMask, SteepMeansStrictlyAboveSpreadTimesFactor) {
    // (50 + 251) / 2 truncates to 150, and 150 to 251 holds 51 ones and 51 minus ones, so the mean
    // is 0. With the fixture's 250 the count is odd and the spread falls just short of 1.
    w.conditioning.troughIndex = 251;
    auto& slope = w.conditioning.slope11;
    slope[60] = 12.0;
    slope[61] = -12.0;
    // The smallest double above 12 is steep while 12 itself is not. NaN fails the comparison and
    // stays usable, whereas an infinite slope is steep.
    slope[62] = std::nextafter(12.0, 13.0);
    slope[63] = -13.0;
    slope[64] = NaN;
    slope[65] = -Inf;
    EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
    EXPECT_EQ(ClearedIndices(), (std::vector<int>{62, 63, 65}));
    // The mask is rebuilt on each call, so the lower factor can be tried without another SetUp.
    EXPECT_EQ(BuildSteepMask(w, 6.0), 0);
    EXPECT_EQ(ClearedIndices(), (std::vector<int>{60, 61, 62, 63, 65}));
}

// mid == windowStart == troughIndex: the spread is 0, so any non-zero slope
// there is steep.
TEST_F(SteepMask, SingleSampleWindow) {
    w.conditioning.windowStart = w.conditioning.troughIndex = 100;
    w.conditioning.slope11[100] = 1e-300;
    EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
    EXPECT_EQ(ClearedIndices(), std::vector<int>{100});
    EXPECT_EQ(w.weight.steepEndIndex, 100);
    // The index cleared by the first call has to become usable again, and a slope of 0 is not
    // above a threshold of 0.
    w.conditioning.slope11[100] = 0.0;
    EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
    EXPECT_TRUE(ClearedIndices().empty());
}

// A non-finite slope in the later half leaves the spread 0: every non-zero
// slope of the earlier half is then steep.
TEST_F(SteepMask, NonFiniteSpreadMasksTheEarlyHalf) {
    w.conditioning.slope11[200] = NaN;
    EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
    // The middle sample, 150, belongs to both halves: it is masked here and also counts towards
    // the spread.
    EXPECT_EQ(ClearedIndices(), Range(50, 150));
    EXPECT_EQ(w.weight.steepEndIndex, 142);
}

TEST_F(SteepMask, UnusableInputsLeaveTheMaskUntouched) {
    struct Case {
        const char* name;
        int sampleCount, slopeCount, windowStart, trough;
        double chargeVoltage, factor;
    };
    // In the case of 100 slopes, indices 50 to 99 do lie inside the series, but the spread needs
    // at least 101 samples, so the build is refused too.
    const Case cases[] = {
        {"100 samples", 100, 300, 50, 99, 1000.0, 12.0},
        {"zero charging voltage", 300, 300, 50, 250, 0.0, 12.0},
        {"charging voltage below epsilon", 300, 300, 50, 250, 1e-16, 12.0},
        {"negative window start", 300, 300, -1, 250, 1000.0, 12.0},
        {"trough at the record end", 300, 300, 50, 300, 1000.0, 12.0},
        {"start after trough", 300, 300, 251, 250, 1000.0, 12.0},
        {"zero factor", 300, 300, 50, 250, 1000.0, 0.0},
        {"slope series too short for its spread", 300, 100, 50, 99, 1000.0, 12.0},
        {"trough beyond the slope series", 300, 200, 50, 250, 1000.0, 12.0},
        {"record beyond the buffers", MaxSamples + 1, 300, 50, 250, 1000.0, 12.0},
        {"slope series beyond the buffers", 300, MaxSamples + 1, 50, 250, 1000.0, 12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A stale count shows that a refusal resets it; otherwise a reader could take the old mask
        // for a current one.
        w.weight.quietMaskCount = 55;
        w.settings.sampleCount = c.sampleCount;
        w.conditioning.slope11Count = c.slopeCount;
        w.conditioning.windowStart = c.windowStart;
        w.conditioning.troughIndex = c.trough;
        w.settings.chargeVoltage = c.chargeVoltage;
        EXPECT_EQ(BuildSteepMask(w, c.factor), -1);
        EXPECT_EQ(w.weight.quietMaskCount, 0);
        EXPECT_EQ(w.weight.steepEndIndex, c.windowStart);
        EXPECT_TRUE(std::all_of(w.weight.quietMask, w.weight.quietMask + MaxSamples,
                                [](int v) { return v == Untouched; }));
    }
    SetUp();
    w.settings.sampleCount = 101;
    w.conditioning.troughIndex = 100;
    EXPECT_EQ(BuildSteepMask(w, 12.0), 0);
    // The mask count follows slope11Count, 300, and not the record length of 101 set here. The
    // trough at 100 is the last index such a record allows.
    EXPECT_EQ(w.weight.quietMaskCount, 300);
}

}  // namespace
}  // namespace coilfit
