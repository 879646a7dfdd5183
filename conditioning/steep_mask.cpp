#include "conditioning/steep_mask.h"

#include <algorithm>
#include <cmath>

namespace coilfit {
namespace {

constexpr int SteepRunLength = 10;     // consecutive steep samples that end the scan back

// The inputs the mask needs: a long enough record inside the buffers, a
// positive charging voltage and factor, and a fit window inside the record.
bool MaskInputsUsable(const AnalysisWorkspace& w, double factor) {
    const int n = w.settings.sampleCount;
    const ConditioningBlock& c = w.conditioning;
    return n >= MinimumSeriesSamples && !(w.settings.chargeVoltage < Epsilon) && c.windowStart >= 0 &&
           c.troughIndex < n && c.windowStart <= c.troughIndex && !(factor < Epsilon) && n <= MaxSamples &&
           c.slope11Count <= MaxSamples;
}

// Clears the mask at every k in first..last with |slope[k]| > threshold.
void MarkSteepSamples(int* mask, const double* slope, int first, int last, double threshold) {
    for (int k = first; k <= last; ++k)
        if (std::fabs(slope[k]) > threshold) mask[k] = 0;
}

// Scans back from `top` to `bottom`; on the 10th consecutive steep sample
// returns the index just above it, otherwise `bottom`.
int FindSteepEnd(const int* mask, int top, int bottom) {
    int end = bottom;
    int run = 0;
    for (int j = top; j >= bottom; --j) {
        if (mask[j] == 1) {
            run = 0;
        } else if (++run >= SteepRunLength) {
            break;
        }
        end = j;
    }
    return end;
}

}  // namespace

int WindowStdDev(double& result, const double* series, int count, int first, int last) {
    result = 0.0;
    if (series == nullptr || count < MinimumSeriesSamples || first < 0 || last >= count || first > last) return -1;
    const int n = last - first + 1;
    double sum = 0.0;
    for (int k = first; k <= last; ++k) sum += series[k];
    const double mean = sum / n;
    // Population variance: divided by n, not n - 1.
    double squares = 0.0;
    for (int k = first; k <= last; ++k) {
        const double d = series[k] - mean;
        squares += d * d;
    }
    const double variance = squares / n;
    // Only a non-finite input fails this test; its spread stays 0.0.
    if (variance >= 0) result = std::sqrt(variance);
    return 0;
}

int BuildSteepMask(AnalysisWorkspace& workspace, double factor) {
    const ConditioningBlock& c = workspace.conditioning;
    WeightBlock& g = workspace.weight;
    g.quietMaskCount = 0;
    g.steepEndIndex = c.windowStart;
    if (!MaskInputsUsable(workspace, factor)) return -1;
    // Both ends are non-negative here, so this is (windowStart + troughIndex) / 2.
    const int mid = c.windowStart + (c.troughIndex - c.windowStart) / 2;
    double spread = 0.0;
    if (WindowStdDev(spread, c.slope11, c.slope11Count, mid, c.troughIndex) != 0) return -1;
    std::fill(g.quietMask, g.quietMask + c.slope11Count, 1);
    g.quietMaskCount = c.slope11Count;
    MarkSteepSamples(g.quietMask, c.slope11, c.windowStart, mid, spread * factor);
    g.steepEndIndex = FindSteepEnd(g.quietMask, mid, c.windowStart);
    return 0;
}

}  // namespace coilfit
