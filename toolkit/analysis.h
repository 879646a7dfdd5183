// The coilfit toolkit: one analysis through the library's core, the verdict
// read off its workspace, and the circuit fit run after it.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "toolkit/verdict.h"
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
    Verdict physicalVerdict;
};

// Runs the exported analysis into `workspace` (which keeps every stage's
// results for the trace and the plot), then the circuit fit.
AnalysedRecord AnalyseRecord(AnalysisWorkspace& workspace, AnalysisCall call,
                             const circuit::CircuitOptions& options = {});

// The verdict a lot, a master or an exit status judges by, and the values
// that go with it: the circuit fit's, or the exported analysis'.
struct FitInForce {
    const Verdict& verdict;
    double L = 0.0, R = 0.0, Cx = 0.0;
};

FitInForce InForce(const ExportedResult& exported, const Verdict& verdict, const circuit::CircuitResult& physical,
                   const Verdict& physicalVerdict, JudgedFit fit);

inline FitInForce InForce(const AnalysedRecord& record, JudgedFit fit) {
    return InForce(record.exported, record.verdict, record.physical, record.physicalVerdict, fit);
}

}  // namespace coilfit::toolkit
