// Scoring points ahead changes how many passes a simplex search takes and
// nothing else: every step of a search that scores ahead (the points it
// asks for, their errors, the sorted simplex and the collapse counter after
// every iteration) has the bits of the same step of the search that scores
// only what it asks for, one request a pass, on the searches of many records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conditioning/run_analysis.h"
#include "estimation/final_stage.h"
#include "estimation/simplex_search.h"
#include "model/fit_error.h"
#include "support/synthetic_record.h"
#include "windows/calc_l_r_cases.h"

namespace coilfit {
namespace {

using Trace = std::vector<std::uint64_t>;

void Append(Trace& t, double v) { t.push_back(std::bit_cast<std::uint64_t>(v)); }

// The search only compares errors, so every NaN error is the same to it;
// its sign bit is the compiler's choice (see EvaluateFitErrorBatch).
void AppendError(Trace& t, double error) {
    Append(t, std::isnan(error) ? std::numeric_limits<double>::quiet_NaN() : error);
}

void Record(void* context, const SimplexTraceStep& step) {
    Trace& t = *static_cast<Trace*>(context);
    t.push_back(static_cast<std::uint64_t>(step.kind));
    t.push_back(static_cast<std::uint64_t>(step.iteration));
    t.push_back(static_cast<std::uint64_t>(step.collapseCount));
    t.push_back(static_cast<std::uint64_t>(step.count));
    for (int k = 0; k < step.count; ++k) {
        const SimplexVertex& v = step.vertices[static_cast<std::size_t>(k)];
        for (double x : {v.V0, v.L, v.R}) Append(t, x);
        AppendError(t, v.error);
    }
}

// The trace and the outputs of the search of start `start` on the analysed
// record in `w`, with `passLanes` lanes a pass.
Trace Search(const AnalysisWorkspace& w, int start, int passLanes) {
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    const auto& m = StartMultipliers[static_cast<std::size_t>(start)];
    Trace t;
    SimplexSearchControl control;
    control.passLanes = passLanes;
    control.trace = &Record;
    control.traceContext = &t;
    double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
    int iterations = 0;
    std::vector<double> waveform(MaxSamples, 0.0);
    SimplexFit(V0, L, R, Cx, error, iterations, waveform.data(), c.smooth11, w.weight.weights,
               std::min(c.smooth11Count, MaxSamples), s.dischargeIndex, c.windowStart, w.weight.steepEndIndex,
               c.troughIndex, s.decimationStep, s.simplexIterationLimit, w.weight.weightSum, s.sampleRate,
               s.chargeVoltage, s.sourceCapacitance, s.sourceResistance, w.estimate.refinedV0, w.estimate.refinedL,
               w.estimate.refinedR, m[0], m[1], m[2], 0.8, 0.5, 0.5, 32.5, 32.5, 32.5, s.volumeExponent, control);
    for (double x : {V0, L, R, Cx, error}) Append(t, x);
    t.push_back(static_cast<std::uint64_t>(iterations));
    for (double x : waveform) Append(t, x);
    return t;
}

TEST(SearchAhead, EveryStepHasTheBitsOfTheSearchThatScoresOnlyWhatItAsks) {
    std::vector<testing::CalcLRCase> cases = testing::ComparisonCases();
    for (testing::CalcLRCase& c : testing::SweepCases(24)) cases.push_back(c);
    int searched = 0;
    for (const testing::CalcLRCase& c : cases) {
        const testing::CalcLRArguments& a = c.arguments;
        AnalysisWorkspace w;
        RunAnalysis(w, a.dischargeIndex, a.auxInt[0], a.auxInt[1], a.auxInt[2], a.rateCode, a.auxReal[0],
                    a.auxReal[1], a.auxReal[2], a.auxReal[3], a.voltageFactor[0], a.voltageFactor[1],
                    a.voltageFactor[2], a.capacitanceCode, a.samples.data(), a.sampleCount, ToleranceDigits);
        if (w.multiStart.bestIterations <= 0) continue;
        ++searched;
        // Three starts of the eight, so that the searches start from different simplices.
        for (int start : {0, 3, 6}) {
            SCOPED_TRACE(c.name + ", start " + std::to_string(start));
            const Trace serial = Search(w, start, 1);
            for (int lanes : {3, 6, 8, 12, MaxFitErrorBatch}) {
                const Trace ahead = Search(w, start, lanes);
                ASSERT_EQ(ahead.size(), serial.size()) << lanes << " lanes";
                std::size_t first = 0;
                while (first < serial.size() && ahead[first] == serial[first]) ++first;
                EXPECT_EQ(first, serial.size()) << lanes << " lanes: the traces part at entry " << first;
            }
        }
    }
    EXPECT_GT(searched, 20) << "too few records reach the search";
}

}  // namespace
}  // namespace coilfit
