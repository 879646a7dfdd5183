// The coilfit toolkit: one analysis through the library's core, the verdict
// read off its workspace, and the circuit fit run after it.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

// The leading arguments of the exported call, complete.
struct AnalysisCall {
    int dischargeIndex = 0;
    int auxInt2 = 0;
    int auxInt3 = 0;
    int auxInt4 = 0;
    int rateCode = 0;
    double auxReal1 = 0.0;
    double auxReal2 = 0.0;
    double auxReal3 = 0.0;
    double auxReal4 = 0.0;
    double voltageFactor1 = 0.0;
    double voltageFactor2 = 0.0;
    double voltageFactor3 = 0.0;
    int capacitanceCode = 0;
    std::vector<double> samples;  // sampleCount = samples.size(), at most MaxRecordSamples
};

// The record's own conditions overlaid by the command line's; throws
// InputError naming the option for a condition that neither gives.
AnalysisCall PrepareCall(RecordFile record, const TestConditions& options);

// Runs the analysis exactly as the exported call does, leaving every stage's
// results in `workspace`.
void RunCall(AnalysisWorkspace& workspace, const AnalysisCall& call);

// Whether the result can be trusted, and if not, why.
enum class VerdictKind {
    GoodFit,
    PoorFit,
    RecordTooShort,
    UnknownRate,
    NoChargeVoltage,
    NoPulse,
    NoTrough,
    WindowTooShort,
    NoWeights,
    SimplexRefused,
    ErrorNotANumber,
};

struct Verdict {
    VerdictKind kind = VerdictKind::GoodFit;
    std::string text;  // one line for people, e.g. "no trough: ..."
};

// Largest rms residual, relative to the charging voltage, that still counts
// as a good fit.
inline constexpr double GoodFitRelativeResidual = 0.02;

// Samples the fit window needs at least, as the estimation stages do.
inline constexpr int MinimumWindowSamples = 101;

// Reads the verdict off a workspace that RunCall has filled.
Verdict JudgeAnalysis(const AnalysisWorkspace& workspace);

// Short stable name of a verdict for programs: "good-fit", "no-trough", ...
const char* VerdictCode(VerdictKind kind);

// sqrt(bestError) / chargeVoltage: the rms weighted residual over the fit
// window relative to the test's voltage scale (a fitted V0 can collapse
// towards 0 on a failed fit); not a number without a fit.
double RelativeResidual(const AnalysisWorkspace& workspace);

// Number of simplex starts the final stage ran (startCount within 1..MaxStarts).
int StartsRun(const AnalysisWorkspace& workspace);

// ---- the circuit fit after the exported analysis ----------------------------

// What the exported analysis returned, as the exported call hands it back.
struct ExportedResult {
    double L = 0.0;   // H
    double R = 0.0;   // ohm
    double V0 = 0.0;  // V
    double Cx = 0.0;  // F
    double error = 0.0;
    int iterations = 0;
    double relativeResidual = 0.0;  // RelativeResidual()
};

ExportedResult ExportedResultOf(const AnalysisWorkspace& workspace);

// Largest fit quality (rms residual over the noise) that still counts as a
// good circuit fit: about 1 for a record the circuit describes, 9 for a
// record analysed with the wrong capacitor.
inline constexpr double GoodCircuitFitQuality = 3.0;

// Whether the circuit fit can be trusted: "good-fit", "poor-fit", or the
// code of the status that kept it from a result.
struct CircuitVerdict {
    bool good = false;
    std::string code;
    std::string text;  // one line for people
};

CircuitVerdict JudgeCircuit(const circuit::CircuitResult& result);

// The circuit-fit problem of a record the exported analysis has run on: its
// conditions as the workspace derived them, the exported L and R as a
// fallback start and the detected onset. The samples are the call's.
circuit::CircuitProblem CircuitProblemOf(const AnalysisWorkspace& workspace, const AnalysisCall& call);

// One record analysed: its call, the exported analysis' result and verdict,
// and the circuit fit with its verdict.
struct AnalysedRecord {
    AnalysisCall call;
    ExportedResult exported;
    Verdict verdict;
    circuit::CircuitResult physical;
    CircuitVerdict physicalVerdict;
};

// Runs the exported analysis into `workspace` (which keeps every stage's
// results for the trace and the plot), then the circuit fit.
AnalysedRecord AnalyseRecord(AnalysisWorkspace& workspace, AnalysisCall call,
                             const circuit::CircuitOptions& options = {});

}  // namespace coilfit::toolkit
