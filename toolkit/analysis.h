// The coilfit toolkit: one analysis through the library's core, the verdict
// read off its workspace, and the circuit fit run after it.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "toolkit/conditions.h"
#include "toolkit/exported_call.h"
#include "toolkit/record_file.h"
#include "toolkit/setup_file.h"
#include "toolkit/verdict.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

// The record's own conditions overlaid by the command line's; throws
// InputError naming the option for a condition that neither gives.
AnalysisCall PrepareCall(RecordFile record, const TestConditions& options);

// Runs the analysis exactly as the exported call does, leaving every stage's
// results in `workspace` (at most MaxRecordSamples samples, as the reader
// gives them).
void RunCall(AnalysisWorkspace& workspace, const AnalysisCall& call);

// CALC_L_R itself on `call`, in a workspace of its own: the seven outputs,
// bit for bit. Throws std::bad_alloc when no workspace could be had.
ExportedResult CallExported(const AnalysisCall& call);

// Number of simplex starts the final stage ran (startCount within 1..MaxStarts).
int StartsRun(const AnalysisWorkspace& workspace);

// ---- the circuit fit after the exported analysis ----------------------------

// What the exported analysis left in `workspace`, as the exported call hands
// it back, without the waveform (which stays in the workspace).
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
    double relativeResidual = 0.0;  // RelativeResidual()
    Verdict verdict;
    circuit::CircuitResult physical;
    Verdict physicalVerdict;
    Setup setup;  // the set-up the circuit fit used
};

// Runs the exported analysis into `workspace` (which keeps every stage's
// results for the trace and the plot), then the circuit fit with `setup`.
AnalysedRecord AnalyseRecord(AnalysisWorkspace& workspace, AnalysisCall call,
                             const circuit::CircuitOptions& options = {}, const Setup& setup = {});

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
