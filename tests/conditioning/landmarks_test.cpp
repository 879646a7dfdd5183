/*
 * Checks the three landmark steps on small hand-made series: where the pulse begins, where its
 * first peak and the following trough lie, and where the fit window starts. Each test fills the
 * workspace fields one step reads, calls that step alone and reads the conditioning block back, so
 * no step relies on another having run. The cases of a test share one workspace, so inputs are
 * written afresh for each case. The first two steps must store zeros, not leave old values, when
 * they find nothing or refuse the input.
 */
#include "conditioning/landmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace coilfit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A record of `count` zeros with `values` placed from index `at`.
void PlaceRecord(double* buffer, int count, int at, const std::vector<double>& values) {
    for (int i = 0; i < count; ++i) buffer[i] = 0.0;
    // The fit is not checked, so at plus the number of values must stay within the buffer. Ten
    // values from index 91 fill 91 to 100, the last sample of a 101-sample record.
    for (std::size_t i = 0; i < values.size(); ++i) buffer[at + static_cast<int>(i)] = values[i];
}

struct OnsetCase {
    const char* name;
    int count;
    double chargeVoltage;  // level is a tenth of it
    int at;
    std::vector<double> values;
    // 0 stands for no onset found.
    int expectedOnset;
};

TEST(FindPulseOnset, FirstRisingRunOrRunAboveLevel) {
    const std::vector<double> rising = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // ends above level 10
    const std::vector<double> high(10, 10.5);
    // At 100 V the level is 10 and a run is ten samples long. In the third case samples 30 to 39
    // end at 10, which is not above the level, so the run 31 to 40, ending at 11, is the first to
    // qualify. Near the record end, start 90 uses samples 90 to 99 and is examined, while start 91
    // would need the last sample, 100, and is not.
    const OnsetCase cases[] = {
        {"rising run", 200, 100.0, 30, rising, 30},
        {"rising run ending at the level", 200, 100.0, 30, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
        {"run starting at zero begins one later", 200, 100.0, 30, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 31},
        {"equal neighbours break the rising run", 200, 100.0, 30, {2, 3, 4, 5, 5, 6, 7, 8, 9, 11}, 0},
        {"equal neighbours above level still count", 200, 100.0, 30, {11, 12, 12, 13, 14, 15, 16, 17, 18, 19}, 30},
        {"ten samples above level", 200, 100.0, 30, high, 30},
        {"nine samples above level", 200, 100.0, 30, std::vector<double>(9, 10.5), 0},
        {"ten samples at the level", 200, 100.0, 30, std::vector<double>(10, 10.0), 0},
        {"NaN inside the run", 200, 100.0, 30, {11, 12, 13, NaN, 15, 16, 17, 18, 19, 20}, 0},
        {"zero voltage: ten positive samples", 200, 0.0, 40, std::vector<double>(10, 1e-9), 40},
        {"negative voltage: no search", 200, -1.0, 30, rising, 0},
        {"100 samples: no search", 100, 100.0, 50, high, 0},
        {"101 samples: searched", 101, 100.0, 50, high, 50},
        {"101 samples: last start examined is 90", 101, 100.0, 90, high, 90},
        {"run reaching the last sample is not found", 101, 100.0, 91, high, 0},
        {"rising run reaching the last sample", 101, 100.0, 91, rising, 0},
        {"rising from index 0", 200, 100.0, 0, rising, 0},
        {"count beyond the buffers: no search", MaxSamples + 1, 100.0, 30, rising, 0},
    };
    AnalysisWorkspace w;
    for (const OnsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The write is limited to the buffer while sampleCount keeps the oversized count, so the
        // refusal is tested without writing out of bounds here.
        PlaceRecord(w.settings.samples, std::min(c.count, MaxSamples), c.at, c.values);
        w.settings.sampleCount = c.count;
        w.settings.chargeVoltage = c.chargeVoltage;
        // No case expects -1, so a case expecting 0 also proves that the 0 was stored.
        w.conditioning.onsetIndex = -1;
        FindPulseOnset(w);
        EXPECT_EQ(w.conditioning.onsetIndex, c.expectedOnset);
    }
}

struct PeakCase {
    const char* name;
    int count;
    int onset;
    double chargeVoltage;
    std::vector<double> smooth;  // smooth201 from index 0
    int peakIndex;
    double peakValue;
    int troughIndex;
    double troughValue;
};

TEST(FindPeakAndTrough, WalksRisingThenFallingPhase) {
    const std::vector<double> lobe = {9, 0, 1, 3, 2, 4, -1, -2, -1, 1, -5};
    // In lobe, 3 at index 3 is the highest value until 4 at index 5 replaces it and restarts the
    // trough, dropping the earlier 2 at index 4. The trough then falls to -2 at index 7, and the 1
    // at index 9 ends the walk.
    const PeakCase cases[] = {
        // y[0] = 9 lies before the onset; -5 lies after the first positive value after the first negative.
        {"new peak restarts the trough; stops at first positive after negative", 200, 1, 100.0, lobe, 5, 4.0, 7, -2.0},
        {"plateau keeps its first index", 200, 1, 100.0, {0, 1, 5, 5, 5, 2, -3, -3, 1}, 2, 5.0, 6, -3.0},
        {"negative before any positive", 200, 1, 100.0, {0, -2, -3, -1, 4}, 0, 0.0, 2, -3.0},
        {"a lower later maximum is no peak", 200, 1, 100.0, {0, 6, 2, 3, -1, 1}, 1, 6.0, 4, -1.0},
        {"NaN is never a peak, trough or phase change", 200, 1, 100.0, {0, 3, NaN, 2, -1, NaN, -4, 1}, 1, 3.0, 6, -4.0},
        {"runs to the end without a positive value", 101, 1, 100.0, {0, 2, -1}, 1, 2.0, 2, -1.0},
        {"onset n - 2 is searched", 101, 99, 100.0, std::vector<double>(101, 1.0), 99, 1.0, 99, 1.0},
        {"onset 0: no search", 200, 0, 100.0, lobe, 0, 0.0, 0, 0.0},
        {"onset n - 1: no search", 101, 100, 100.0, std::vector<double>(101, 1.0), 0, 0.0, 0, 0.0},
        {"negative voltage: no search", 200, 1, -1.0, lobe, 0, 0.0, 0, 0.0},
        {"100 samples: no search", 100, 1, 100.0, lobe, 0, 0.0, 0, 0.0},
        {"count beyond the buffers: no search", MaxSamples + 1, 1, 100.0, lobe, 0, 0.0, 0, 0.0},
    };
    AnalysisWorkspace w;
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole buffer is cleared whatever the count, so no value of an earlier case remains.
        // The zeros behind the values are not positive and do not end the walk.
        PlaceRecord(w.conditioning.smooth201, MaxSamples, 0, c.smooth);
        w.settings.sampleCount = c.count;
        w.settings.chargeVoltage = c.chargeVoltage;
        w.conditioning.onsetIndex = c.onset;
        w.conditioning.peakIndex = w.conditioning.troughIndex = -1;
        w.conditioning.peakValue = w.conditioning.troughValue = -1.0;
        FindPeakAndTrough(w);
        EXPECT_EQ(w.conditioning.peakIndex, c.peakIndex);
        EXPECT_EQ(w.conditioning.peakValue, c.peakValue);
        EXPECT_EQ(w.conditioning.troughIndex, c.troughIndex);
        EXPECT_EQ(w.conditioning.troughValue, c.troughValue);
    }
}

TEST(SetWindowStart, QuarterOfTheWayTruncatedTowardOnset) {
    struct Case {
        int onset, peak, expected;
    };
    // The two cases with opposite int limits need a difference wider than int: INT_MIN - INT_MAX
    // is -4294967295, a quarter of it truncates to -1073741823, and adding INT_MAX gives
    // 1073741824.
    const Case cases[] = {
        {100, 203, 125},  // 25.75 truncates to 25
        {40, 0, 30},      // no positive peak
        {0, 0, 0},
        {100, 103, 100},
        {100, 97, 100},   // -0.75 truncates toward zero
        {100, 96, 99},
        {INT_MAX, INT_MIN, 1073741824},
        {INT_MIN, INT_MAX, -1073741825},
        {INT_MAX, INT_MAX, INT_MAX},
    };
    AnalysisWorkspace w;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "onset " << c.onset << ", peak " << c.peak);
        w.conditioning.onsetIndex = c.onset;
        w.conditioning.peakIndex = c.peak;
        SetWindowStart(w);
        EXPECT_EQ(w.conditioning.windowStart, c.expected);
    }
}

}  // namespace
}  // namespace coilfit
