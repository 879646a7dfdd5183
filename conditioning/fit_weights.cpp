#include "conditioning/fit_weights.h"

#include <algorithm>
#include <cstdint>

namespace coilfit {
namespace {

constexpr int MaxWeightStride = 50;

// Weights need a window of at least two samples inside the built mask. A
// single-sample window (windowStart == troughIndex) would make its ramp 0/0.
bool WeightWindowUsable(const ConditioningBlock& c, const WeightBlock& g) {
    return c.windowStart >= 0 && c.troughIndex >= 0 && c.windowStart < c.troughIndex &&
           c.windowStart < g.quietMaskCount && c.troughIndex < g.quietMaskCount && g.quietMaskCount <= MaxSamples;
}

// The first index of the grid dischargeIndex + j * stride (j >= 0) that is at
// or after windowStart. Indices of the grid below windowStart get no weight,
// so starting here gives the same weights however far below it the grid starts.
std::int64_t FirstGridIndex(int dischargeIndex, int windowStart, int stride) {
    const std::int64_t start = dischargeIndex;
    if (start >= windowStart) return start;
    const std::int64_t steps = (windowStart - start + stride - 1) / stride;
    return start + steps * stride;
}

}  // namespace

void BuildFitWeights(AnalysisWorkspace& workspace) {
    const AnalysisSettings& s = workspace.settings;
    const ConditioningBlock& c = workspace.conditioning;
    WeightBlock& g = workspace.weight;
    if (!WeightWindowUsable(c, g)) return;
    // A non-positive step would never reach the trough: compare every sample.
    const int stride = std::clamp(s.decimationStep, 1, MaxWeightStride);
    g.weightCount = g.quietMaskCount;
    const double span = static_cast<double>(c.troughIndex - c.windowStart);
    double sum = 0.0;
    // w[i] = mask[i] * r^2 with r = (i - windowStart) / (troughIndex - windowStart).
    for (std::int64_t i = FirstGridIndex(s.dischargeIndex, c.windowStart, stride); i <= c.troughIndex; i += stride) {
        const double r = static_cast<double>(i - c.windowStart) / span;
        const double w = static_cast<double>(g.quietMask[i]) * (r * r);
        g.weights[i] = w;
        sum += w;
    }
    g.weightSum = sum;
}

}  // namespace coilfit
