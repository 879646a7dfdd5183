/*
 * Turns a record file and the command line's conditions into one argument set, and runs it either
 * in the caller's workspace or through the exported function, which returns its outputs directly.
 * The first way leaves its results in the workspace, where the exported values, the residual, the
 * verdict and the circuit problem are then read, so RunCall has to come before all of these.
 * AnalyseRecord keeps that order for a whole record and adds the circuit fit.
 */
#include "toolkit/analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "conditioning/run_analysis.h"
#include "exports/calc_l_r.h"
#include "toolkit/circuit_problem.h"

namespace coilfit::toolkit {

AnalysisCall PrepareCall(RecordFile record, const TestConditions& options) {
    const TestConditions c = Overlay(record.conditions, options);
    // The optionals below are dereferenced without a further test, so a condition added there must
    // be covered by this check too.
    if (const std::string missing = MissingConditions(c); !missing.empty()) {
        std::string why;
        for (const std::string& note : record.conditionNotes) why += "; " + note;
        throw InputError(record.path + ": " + missing + why + "; give them as options");
    }
    AnalysisCall call;
    call.dischargeIndex = *c.dischargeIndex;
    call.auxInt2 = record.auxInt2;
    call.auxInt3 = record.auxInt3;
    call.auxInt4 = record.auxInt4;
    call.rateCode = *c.rateCode;
    call.auxReal1 = record.auxReal1;
    call.auxReal2 = record.auxReal2;
    call.auxReal3 = record.auxReal3;
    call.auxReal4 = record.auxReal4;
    call.voltageFactor1 = *c.voltageFactor1;
    call.voltageFactor2 = *c.voltageFactor2;
    call.voltageFactor3 = *c.voltageFactor3;
    call.capacitanceCode = *c.capacitanceCode;
    call.samples = std::move(record.samples);
    return call;
}

namespace {

// The count handed over: never more than the samples there are.
int CountOf(const AnalysisCall& call) {
    // The size is capped before the cast so that it fits an int. With 500 samples, a sampleCount
    // of 800 gives 500 and one of 200 gives 200; a negative one is passed on as it is.
    const int available = static_cast<int>(std::min<std::size_t>(call.samples.size(), INT_MAX));
    return call.sampleCount ? std::min(*call.sampleCount, available) : available;
}

}  // namespace

void RunCall(AnalysisWorkspace& workspace, const AnalysisCall& call) {
    // The reader refuses longer records, so the count always fits the buffers.
    const int count = std::min(CountOf(call), MaxRecordSamples);
    RunAnalysis(workspace, call.dischargeIndex, call.auxInt2, call.auxInt3, call.auxInt4, call.rateCode,
                call.auxReal1, call.auxReal2, call.auxReal3, call.auxReal4, call.voltageFactor1,
                call.voltageFactor2, call.voltageFactor3, call.capacitanceCode, call.samples.data(), count,
                ToleranceDigits);
}

ExportedResult CallExported(const AnalysisCall& call) {
    const int count = CountOf(call);
    ExportedResult r;
    // CalcLR gets only a pointer to this buffer, so it is sized beforehand, one value per sample
    // handed over. A negative count gives an empty buffer but still reaches CalcLR unchanged.
    r.waveform.resize(static_cast<std::size_t>(std::max(count, 0)));
    if (!CalcLR(DefaultBufferAllocator(), call.dischargeIndex, call.auxInt2, call.auxInt3, call.auxInt4,
                call.rateCode, call.auxReal1, call.auxReal2, call.auxReal3, call.auxReal4, call.voltageFactor1,
                call.voltageFactor2, call.voltageFactor3, call.capacitanceCode, call.samples.data(), count, &r.V0,
                &r.L, &r.R, &r.Cx, &r.error, &r.iterations, r.waveform.data())) {
        throw std::bad_alloc();
    }
    return r;
}

int StartsRun(const AnalysisWorkspace& workspace) {
    return std::clamp(workspace.settings.startCount, 1, MaxStarts);
}

ExportedResult ExportedResultOf(const AnalysisWorkspace& workspace) {
    const MultiStartBlock& m = workspace.multiStart;
    ExportedResult r;
    r.L = m.bestL;
    r.R = m.bestR;
    r.V0 = m.bestV0;
    r.Cx = m.bestCx;
    r.error = m.bestError;
    r.iterations = m.bestIterations;
    return r;
}

circuit::CircuitProblem CircuitProblemOf(const AnalysisWorkspace& workspace, const AnalysisCall& call) {
    return CircuitProblemOf(workspace, call.samples, call.dischargeIndex);
}

AnalysedRecord AnalyseRecord(AnalysisWorkspace& workspace, AnalysisCall call, const circuit::CircuitOptions& options,
                             const Setup& setup) {
    AnalysedRecord record;
    record.call = std::move(call);
    record.setup = setup;
    // Fills the workspace that the steps below read; a run for another record in between would mix
    // two records' results.
    RunCall(workspace, record.call);
    record.exported = ExportedResultOf(workspace);
    record.relativeResidual = RelativeResidual(workspace);
    circuit::CircuitProblem problem = CircuitProblemOf(workspace, record.call);
    ApplySetup(problem, setup);
    record.physical = circuit::FitCircuit(problem, options);
    record.verdict = JudgeAnalysis(workspace, record.physical);
    record.physicalVerdict = JudgeCircuit(record.physical, workspace.settings);
    return record;
}

// The result refers to the verdict passed in and does not copy it, so that verdict must outlive
// the FitInForce; the three values are copies.
FitInForce InForce(const ExportedResult& exported, const Verdict& verdict, const circuit::CircuitResult& physical,
                   const Verdict& physicalVerdict, JudgedFit fit) {
    if (fit == JudgedFit::Exported) return {verdict, exported.L, exported.R, exported.Cx};
    return {physicalVerdict, physical.L, physical.R, physical.Cx};
}

}  // namespace coilfit::toolkit
