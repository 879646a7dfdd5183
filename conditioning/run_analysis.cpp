/*
 * Takes one record from raw samples to a final status through a fixed sequence of stages that
 * communicate only through the workspace. Settings and samples go in first; landmarks, filtered
 * series, mask and weights follow, and the estimation stages come last. A refusal by the mask,
 * linear or refinement stage is recorded as a status but does not stop the run, and the return
 * value is FinalStage's alone.
 */
#include "conditioning/run_analysis.h"

#include "conditioning/filters.h"
#include "conditioning/fit_weights.h"
#include "conditioning/landmarks.h"
#include "conditioning/steep_mask.h"
#include "estimation/coordinate_refinement.h"
#include "estimation/final_stage.h"
#include "estimation/linear_estimate.h"

namespace coilfit {
namespace {

constexpr double SmallSourceCapacitance = 1.0e-8;  // F, capacitor code 10
constexpr double LargeSourceCapacitance = 3.0e-8;  // F, every other code
// Multiplies the standard deviation of slope11 over the later half of the fit window: a spread of
// 1e6 V/s masks slopes steeper than 1.2e7 V/s.
constexpr double SteepFactor = 12.0;

// Fixed estimation settings of every analysis.
constexpr int FitModeSimplex = 3;
constexpr int RefineRounds = 20;
constexpr int SimplexIterationLimit = 500;
// With a step of 1, BuildFitWeights visits each sample from the later of dischargeIndex and
// windowStart up to troughIndex.
constexpr int DecimationStep = 1;
constexpr int StartCount = 1;

void StoreSettings(AnalysisSettings& s, int dischargeIndex, int rateCode, double voltageFactor1,
                   double voltageFactor2, double voltageFactor3, int capacitanceCode, double toleranceDigits) {
    s.fitMode = FitModeSimplex;
    s.refineRounds = RefineRounds;
    s.simplexIterationLimit = SimplexIterationLimit;
    s.volumeExponent = toleranceDigits * -1.0;
    s.decimationStep = DecimationStep;
    s.startCount = StartCount;
    s.dischargeIndex = dischargeIndex;
    s.sampleRate = SampleRateFromCode(rateCode);
    s.chargeVoltage = ChargeVoltageFromFactors(voltageFactor1, voltageFactor2, voltageFactor3);
    s.sourceCapacitance = SourceCapacitanceFromCode(capacitanceCode);
    s.sourceResistance = SourceResistance;
}

// A record the buffers cannot hold, or one that is absent, is analysed as an
// empty record rather than read or written out of bounds.
void CopyRecord(AnalysisSettings& s, const double* samples, int sampleCount) {
    // A negative count passes this test, copies nothing and is stored unchanged; the filters write
    // nothing for it.
    if (sampleCount > MaxSamples || (samples == nullptr && sampleCount > 0)) {
        s.sampleCount = 0;
        return;
    }
    for (int i = 0; i < sampleCount; ++i) s.samples[i] = samples[i];
    s.sampleCount = sampleCount;
}

// Each average starts from the raw samples, not from another average, while each slope needs its
// own average finished first. FindPeakAndTrough later reads smooth201, and BuildSteepMask reads
// slope11.
void RunFilterChain(AnalysisWorkspace& w) {
    AnalysisSettings& s = w.settings;
    ConditioningBlock& c = w.conditioning;
    const int n = s.sampleCount;
    MovingAverage(c.smooth11, s.samples, n, 11);
    c.smooth11Count = n;
    CenteredSlope(c.slope11, c.smooth11, c.smooth11Count, s.sampleRate);
    c.slope11Count = c.smooth11Count;
    MovingAverage(c.smooth21, s.samples, n, 21);
    c.smooth21Count = n;
    MovingAverage(c.smooth41, s.samples, n, 41);
    c.smooth41Count = n;
    CenteredSlope(c.slope41, c.smooth41, c.smooth41Count, s.sampleRate);
    c.slope41Count = c.smooth41Count;
    MovingAverage(c.smooth201, s.samples, n, 201);
    c.smooth201Count = n;
}

// The stages return 0 when they ran and -1 when they refused their inputs.
StageStatus FromReturn(int status) { return status == 0 ? StageStatus::Done : StageStatus::Refused; }

}  // namespace

double SourceCapacitanceFromCode(int capacitanceCode) {
    return capacitanceCode == 10 ? SmallSourceCapacitance : LargeSourceCapacitance;
}

double SampleRateFromCode(int rateCode) {
    switch (rateCode) {
        case 1: return 1.0e7;
        case 2: return 2.0e7;
        case 3: return 5.0e7;
        case 4: return 1.0e8;
        case 5: return 2.0e8;
        // A zero rate makes the slopes zero too, since CenteredSlope multiplies by it.
        default: return 0.0;
    }
}

double ChargeVoltageFromFactors(double voltageFactor1, double voltageFactor2, double voltageFactor3) {
    const double p = (voltageFactor1 * voltageFactor2) * voltageFactor3;
    // Halves round away from zero; the addition happens before truncating.
    const bool negative = p < 0;
    // -2.5 gives 0.5 + 2.5 = 3 and so -3, while 2.4 gives 2.9 and so 2.
    const double magnitude = negative ? 0.5 - p : p + 0.5;
    // Not a number, or a magnitude no 32-bit int holds: no usable voltage.
    if (!(magnitude < 2147483648.0)) return 0.0;
    const int whole = static_cast<int>(magnitude);
    // Negating the int rather than the double means that -0.3 yields plain 0, not a negative zero.
    return static_cast<double>(negative ? -whole : whole);
}

int RunAnalysis(AnalysisWorkspace& workspace, int dischargeIndex, int /*auxInt2*/, int /*auxInt3*/,
                int /*auxInt4*/, int rateCode, double /*auxReal1*/, double /*auxReal2*/, double /*auxReal3*/,
                double /*auxReal4*/, double voltageFactor1, double voltageFactor2, double voltageFactor3,
                int capacitanceCode, const double* samples, int sampleCount, double toleranceDigits) {
    // Must come first: BuildFitWeights can return without writing, and its outputs then have to
    // hold reset values, not an earlier record's weights.
    ResetUsed(workspace);
    StoreSettings(workspace.settings, dischargeIndex, rateCode, voltageFactor1, voltageFactor2, voltageFactor3,
                  capacitanceCode, toleranceDigits);
    CopyRecord(workspace.settings, samples, sampleCount);
    // Reads only raw samples and the charging voltage, so it can precede the filters; the peak
    // search needs both its onset and smooth201.
    FindPulseOnset(workspace);
    RunFilterChain(workspace);
    FindPeakAndTrough(workspace);
    // Needs onset and peak: with 100 and 300 the window starts at 150.
    SetWindowStart(workspace);
    // If the mask is refused, quietMaskCount stays 0 and BuildFitWeights leaves the weights
    // untouched.
    workspace.weight.steepMaskStatus = FromReturn(BuildSteepMask(workspace, SteepFactor));
    BuildFitWeights(workspace);
    workspace.estimate.linearStatus = FromReturn(EstimateLinear(workspace));
    workspace.estimate.refinedStatus = FromReturn(RefineCoordinates(workspace));
    return FinalStage(workspace);
}

}  // namespace coilfit
