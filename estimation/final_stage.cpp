#include "estimation/final_stage.h"

#include <algorithm>
#include <cstddef>

#include "estimation/simplex_search.h"
#include "model/discharge_model.h"

namespace coilfit {
namespace {

constexpr int FitModeLinear = 0;
constexpr int FitModeRefined = 1;
// The mode of every exported analysis: the multi-start search, and only on a
// fit window that the earlier stages would accept.
constexpr int FitModeSearchOnAcceptedWindow = 3;

// Search coefficients of every start.
constexpr double ReflectionCoefficient = 0.8;
constexpr double ContractionCoefficient = 0.5;
constexpr double ShrinkCoefficient = 0.5;
constexpr double StepLimit = 32.5;  // relative, for each of V0, L and R

// Highest decimationStep fitted against smooth11, smooth21 and smooth41; above
// the last the stride is capped and smooth11 is fitted again.
constexpr int Smooth11LastStep = 2;
constexpr int Smooth21LastStep = 5;
constexpr int Smooth41LastStep = 50;

// A count as a number of entries of a MaxSamples buffer.
int WithinCapacity(int count) { return std::clamp(count, 0, MaxSamples); }

struct MeasuredSeries {
    const double* values;
    int count;
};

// Coarser strides compare fewer samples, so they fit a more strongly smoothed series.
MeasuredSeries SeriesForStride(const ConditioningBlock& c, int decimationStep) {
    if (decimationStep <= Smooth11LastStep) return {c.smooth11, c.smooth11Count};
    if (decimationStep <= Smooth21LastStep) return {c.smooth21, c.smooth21Count};
    if (decimationStep <= Smooth41LastStep) return {c.smooth41, c.smooth41Count};
    return {c.smooth11, c.smooth11Count};
}

// Simulates one of the earlier estimates into bestWaveform and scores it against smooth11.
void ReportEstimate(AnalysisWorkspace& w, double V0, double L, double R, double Cx) {
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    MultiStartBlock& b = w.multiStart;
    const int count = WithinCapacity(c.smooth11Count);
    SimulateDischarge(b.bestWaveform, count, s.dischargeIndex, s.sourceCapacitance, s.sourceResistance, V0, L, R,
                      s.sampleRate);
    b.bestWaveformCount = count;
    // A window reaching past the series cannot be scored; it gets the residual's own refusal value.
    b.bestError = 0.0;
    if (c.troughIndex < count) {
        WeightedResidual(b.bestError, c.smooth11, b.bestWaveform, w.weight.weights, c.windowStart, c.troughIndex,
                         w.weight.weightSum);
    }
    b.bestV0 = V0;
    b.bestL = L;
    b.bestR = R;
    b.bestCx = Cx;
    b.bestIterations = 0;
}

// A window from windowStart to troughIndex shorter than the stages accept
// carries too little of the ring-down to pin L and R: in that mode the search
// refuses it instead of fitting the step or the fragment that is there.
bool WindowRefused(const AnalysisWorkspace& w) {
    const long long span = static_cast<long long>(w.conditioning.troughIndex) - w.conditioning.windowStart;
    return w.settings.fitMode == FitModeSearchOnAcceptedWindow && span < MinimumSeriesSamples - 1;
}

// What a refused search leaves in start slot k: the refined estimate as it is,
// Cx 0, error 0, iterations 0, and the waveform slice as it was.
void RefuseStart(AnalysisWorkspace& w, int k) {
    const EstimateBlock& e = w.estimate;
    MultiStartBlock& b = w.multiStart;
    b.startV0[k] = e.refinedV0;
    b.startL[k] = e.refinedL;
    b.startR[k] = e.refinedR;
    b.startCx[k] = 0.0;
    b.startError[k] = 0.0;
    b.startIterations[k] = 0;
    b.startWaveformCounts[k] = w.conditioning.smooth11Count;
    b.startStatus[k] = SearchStatus::WindowTooShort;
}

// One simplex search from the refined estimate with row k of StartMultipliers, into start slot k.
void RunStart(AnalysisWorkspace& w, int k, const MeasuredSeries& series) {
    if (WindowRefused(w)) {
        RefuseStart(w, k);
        return;
    }
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    const WeightBlock& g = w.weight;
    const EstimateBlock& e = w.estimate;
    MultiStartBlock& b = w.multiStart;
    const auto& multipliers = StartMultipliers[k];
    b.startStatus[k] = SimplexFit(b.startV0[k], b.startL[k], b.startR[k], b.startCx[k], b.startError[k], b.startIterations[k],
               b.startWaveforms + static_cast<std::size_t>(k) * MaxSamples, series.values, g.weights,
               WithinCapacity(series.count), s.dischargeIndex, c.windowStart, g.steepEndIndex, c.troughIndex,
               s.decimationStep, s.simplexIterationLimit, g.weightSum, s.sampleRate, s.chargeVoltage,
               s.sourceCapacitance, s.sourceResistance, e.refinedV0, e.refinedL, e.refinedR, multipliers[0],
               multipliers[1], multipliers[2], ReflectionCoefficient, ContractionCoefficient, ShrinkCoefficient,
               StepLimit, StepLimit, StepLimit, s.volumeExponent);
    b.startWaveformCounts[k] = c.smooth11Count;
}

// Copies start k's results and waveform into the result block.
void TakeStart(MultiStartBlock& b, int k) {
    b.bestV0 = b.startV0[k];
    b.bestL = b.startL[k];
    b.bestR = b.startR[k];
    b.bestCx = b.startCx[k];
    b.bestError = b.startError[k];
    b.bestIterations = b.startIterations[k];
    const int count = WithinCapacity(b.startWaveformCounts[k]);
    const double* slice = b.startWaveforms + static_cast<std::size_t>(k) * MaxSamples;
    std::copy(slice, slice + count, b.bestWaveform);
    b.bestWaveformCount = count;
    b.bestStart = k;
}

// Every start from the same refined estimate; the first, then any strictly better one, is kept.
void RunMultiStart(AnalysisWorkspace& w) {
    const int starts = std::clamp(w.settings.startCount, 1, MaxStarts);
    const MeasuredSeries series = SeriesForStride(w.conditioning, w.settings.decimationStep);
    for (int k = 0; k < starts; ++k) RunStart(w, k, series);
    MultiStartBlock& b = w.multiStart;
    for (int k = 0; k < starts; ++k) {
        if (k == 0 || b.startError[k] < b.bestError) TakeStart(b, k);
    }
}

}  // namespace

int FinalStage(AnalysisWorkspace& workspace) {
    const EstimateBlock& e = workspace.estimate;
    switch (workspace.settings.fitMode) {
        case FitModeLinear:
            ReportEstimate(workspace, e.linearV0, e.linearL, e.linearR, e.linearCx);
            break;
        case FitModeRefined:
            ReportEstimate(workspace, e.refinedV0, e.refinedL, e.refinedR, e.refinedCx);
            break;
        default:
            RunMultiStart(workspace);
            break;
    }
    return 0;
}

}  // namespace coilfit
