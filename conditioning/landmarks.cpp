#include "conditioning/landmarks.h"

#include <cstdint>

namespace coilfit {
namespace {

constexpr int OnsetRunLength = 10;     // samples of the rising-run and above-level tests
constexpr double OnsetLevelFraction = 0.1;
constexpr double WindowStartFraction = -0.25;

// A record the landmark searches may read: long enough, and within the buffers
// (a count beyond MaxSamples is refused rather than read out of bounds).
bool SearchableCount(int n) { return n >= MinimumSeriesSamples && n <= MaxSamples; }

// Ten samples from j, each strictly above the previous, the first positive and
// the last above the level.
bool IsRisingRun(const double* s, int j, double level) {
    if (!(s[j] > 0)) return false;
    for (int i = 1; i < OnsetRunLength; ++i)
        if (!(s[j + i] > s[j + i - 1])) return false;
    return s[j + OnsetRunLength - 1] > level;
}

bool IsAboveLevel(const double* s, int j, double level) {
    for (int i = 0; i < OnsetRunLength; ++i)
        if (!(s[j + i] > level)) return false;
    return true;
}

}  // namespace

void FindPulseOnset(AnalysisWorkspace& workspace) {
    const AnalysisSettings& s = workspace.settings;
    ConditioningBlock& c = workspace.conditioning;
    c.onsetIndex = 0;
    const double v = s.chargeVoltage;
    const double level = v * OnsetLevelFraction;
    const int n = s.sampleCount;
    if (v < 0 || !SearchableCount(n)) return;
    // j < n - 10, so the last sample is never examined.
    for (int j = 0; j < n - OnsetRunLength; ++j) {
        if (IsRisingRun(s.samples, j, level) || IsAboveLevel(s.samples, j, level)) {
            c.onsetIndex = j;
            return;
        }
    }
}

// Rising phase: track the peak, restart the trough at every new peak, and go
// on to the falling phase after the first negative value. Falling phase: track
// the trough until the first positive value.
void FindPeakAndTrough(AnalysisWorkspace& workspace) {
    const AnalysisSettings& s = workspace.settings;
    ConditioningBlock& c = workspace.conditioning;
    c.peakValue = 0.0;
    c.peakIndex = 0;
    c.troughValue = 0.0;
    c.troughIndex = 0;
    const int n = s.sampleCount;
    const int onset = c.onsetIndex;
    if (!SearchableCount(n) || onset < 1 || onset >= n - 1 || s.chargeVoltage < 0) return;
    const double* y = c.smooth201;
    int j = onset;
    for (; j < n; ++j) {
        if (y[j] > c.peakValue) {
            c.peakValue = y[j];
            c.peakIndex = j;
            c.troughValue = y[j];
            c.troughIndex = j;
        }
        if (y[j] < c.troughValue) {
            c.troughValue = y[j];
            c.troughIndex = j;
        }
        if (y[j] < 0) break;
    }
    for (++j; j < n; ++j) {
        if (y[j] < c.troughValue) {
            c.troughValue = y[j];
            c.troughIndex = j;
        }
        if (y[j] > 0) return;
    }
}

// windowStart = onset - t(-0.25 * (peak - onset)). The difference is formed in
// double (exact for any two ints) and the result lies between onset and peak,
// so no step can overflow.
void SetWindowStart(AnalysisWorkspace& workspace) {
    ConditioningBlock& c = workspace.conditioning;
    const double span = static_cast<double>(c.peakIndex) - static_cast<double>(c.onsetIndex);
    const auto quarter = static_cast<std::int64_t>(WindowStartFraction * span);
    c.windowStart = static_cast<int>(static_cast<std::int64_t>(c.onsetIndex) - quarter);
}

}  // namespace coilfit
