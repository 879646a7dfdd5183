#include "toolkit/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "conditioning/run_analysis.h"

namespace coilfit::toolkit {
namespace {

// The onset search looks for a rise above this fraction of the charging voltage.
constexpr double OnsetLevelPercent = 10.0;

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Samples(int first, int last) { return "samples " + std::to_string(first) + " to " + std::to_string(last); }

Verdict Make(VerdictKind kind, std::string text) { return Verdict{kind, std::move(text)}; }

// Why the simplex search took no step: the first of its input checks that
// the analysis fails, in terms of the record.
std::string SimplexRefusal(const AnalysisWorkspace& w) {
    const int discharge = w.settings.dischargeIndex;
    const ConditioningBlock& c = w.conditioning;
    if (discharge < 0 || discharge >= w.settings.sampleCount) {
        return "the discharge index " + std::to_string(discharge) + " lies outside the record";
    }
    if (discharge > c.windowStart) {
        return "the discharge index " + std::to_string(discharge) + " lies after the fit window start " +
               std::to_string(c.windowStart);
    }
    const int steepEnd = w.weight.steepEndIndex;
    if (steepEnd < c.windowStart || steepEnd > c.troughIndex) {
        return "the end of the steep samples " + std::to_string(steepEnd) + " lies outside the fit window";
    }
    return "its settings were refused";
}

// The record and the settings that the arguments gave.
std::optional<Verdict> JudgeSettings(const AnalysisWorkspace& w) {
    const AnalysisSettings& s = w.settings;
    if (s.sampleCount < MinimumWindowSamples) {
        return Make(VerdictKind::RecordTooShort, "record too short: " + std::to_string(s.sampleCount) +
                                                     " samples, at least " +
                                                     std::to_string(MinimumWindowSamples) + " needed");
    }
    if (!(s.sampleRate > 0.0)) {
        return Make(VerdictKind::UnknownRate, "unknown sampling rate: the rate code is not 1 to 5");
    }
    if (!(s.chargeVoltage > 0.0)) {
        return Make(VerdictKind::NoChargeVoltage,
                    "no usable charging voltage: the voltage factors give " + Format("%.6g", s.chargeVoltage) + " V");
    }
    return std::nullopt;
}

// Onset, peak, trough and the fit window between them.
std::optional<Verdict> JudgeLandmarks(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    if (c.onsetIndex <= 0) {
        return Make(VerdictKind::NoPulse, "no pulse found: no rising edge above " +
                                              Format("%g", OnsetLevelPercent) +
                                              " % of the charging voltage after the first sample");
    }
    if (!(c.peakValue > 0.0)) {
        return Make(VerdictKind::NoPulse,
                    "no pulse found: no positive peak after the onset at sample " + std::to_string(c.onsetIndex));
    }
    if (c.troughIndex <= c.peakIndex || !(c.troughValue < 0.0)) {
        return Make(VerdictKind::NoTrough, "no trough: the smoothed record does not swing below zero after the peak "
                                           "at sample " + std::to_string(c.peakIndex));
    }
    if (c.troughIndex - c.windowStart + 1 < MinimumWindowSamples) {
        return Make(VerdictKind::WindowTooShort,
                    "fit window too short: " + Samples(c.windowStart, c.troughIndex) + ", at least " +
                        std::to_string(MinimumWindowSamples) + " needed");
    }
    return std::nullopt;
}

// The checks of a result the search produced: finite, physical, close.
Verdict JudgeFit(const AnalysisWorkspace& w) {
    const MultiStartBlock& m = w.multiStart;
    if (!std::isfinite(m.bestV0) || !std::isfinite(m.bestL) || !std::isfinite(m.bestR) || !std::isfinite(m.bestCx) ||
        !std::isfinite(m.bestError)) {
        return Make(VerdictKind::PoorFit, "poor fit: the result is not finite");
    }
    if (m.bestL <= 0.0 || m.bestR <= 0.0 || m.bestV0 <= 0.0) {
        return Make(VerdictKind::PoorFit, "poor fit: non-physical result (L, R and V0 must be positive)");
    }
    if (m.bestV0 > w.settings.chargeVoltage) {
        return Make(VerdictKind::PoorFit, "poor fit: V0 lies above the charging voltage (negative Cx)");
    }
    const double relative = RelativeResidual(w);
    if (!(relative <= GoodFitRelativeResidual)) {
        // Without a linear estimate the search started from its fixed defaults.
        const bool noStart = !(w.estimate.linearL > 0.0);
        return Make(VerdictKind::PoorFit, "poor fit: rms residual " + Format("%.3g", 100.0 * relative) +
                                              " % of the charging voltage, more than " +
                                              Format("%.3g", 100.0 * GoodFitRelativeResidual) + " %" +
                                              (noStart ? "; the linear estimate found no usable window" : ""));
    }
    return Make(VerdictKind::GoodFit, "good fit");
}

}  // namespace

AnalysisCall PrepareCall(RecordFile record, const TestConditions& options) {
    const TestConditions c = Overlay(record.conditions, options);
    const auto missing = [&](const char* what, const char* option) {
        return InputError(record.path + ": no " + what + "; give " + option);
    };
    if (!c.rateCode) throw missing("sampling rate", "--rate");
    if (!c.voltageFactor1 || !c.voltageFactor2 || !c.voltageFactor3) {
        throw missing("charging voltage", "--voltage or --voltage-factors");
    }
    if (!c.capacitanceCode) throw missing("source capacitor", "--capacitor");
    if (!c.dischargeIndex) throw missing("discharge index", "--discharge-index");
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

void RunCall(AnalysisWorkspace& workspace, const AnalysisCall& call) {
    // The reader refuses longer records, so the count always fits the buffers.
    const int count = static_cast<int>(std::min<std::size_t>(call.samples.size(), MaxRecordSamples));
    RunAnalysis(workspace, call.dischargeIndex, call.auxInt2, call.auxInt3, call.auxInt4, call.rateCode,
                call.auxReal1, call.auxReal2, call.auxReal3, call.auxReal4, call.voltageFactor1,
                call.voltageFactor2, call.voltageFactor3, call.capacitanceCode, call.samples.data(), count,
                ToleranceDigits);
}

Verdict JudgeAnalysis(const AnalysisWorkspace& w) {
    if (std::optional<Verdict> verdict = JudgeSettings(w)) return *verdict;
    if (std::optional<Verdict> verdict = JudgeLandmarks(w)) return *verdict;
    if (!(w.weight.weightSum > 0.0)) {
        const ConditioningBlock& c = w.conditioning;
        return Make(VerdictKind::NoWeights,
                    w.weight.quietMaskCount == 0
                        ? "no fit weights: the steep-sample mask could not be built"
                        : "no fit weights over " + Samples(c.windowStart, c.troughIndex) + " (discharge index " +
                              std::to_string(w.settings.dischargeIndex) + ")");
    }
    if (w.multiStart.bestIterations <= 0) {
        return Make(VerdictKind::SimplexRefused, "simplex refused its inputs: " + SimplexRefusal(w));
    }
    if (std::isnan(w.multiStart.bestError)) {
        return Make(VerdictKind::ErrorNotANumber, "fit error is not a number");
    }
    return JudgeFit(w);
}

const char* VerdictCode(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::GoodFit: return "good-fit";
        case VerdictKind::PoorFit: return "poor-fit";
        case VerdictKind::RecordTooShort: return "record-too-short";
        case VerdictKind::UnknownRate: return "unknown-rate";
        case VerdictKind::NoChargeVoltage: return "no-charge-voltage";
        case VerdictKind::NoPulse: return "no-pulse";
        case VerdictKind::NoTrough: return "no-trough";
        case VerdictKind::WindowTooShort: return "window-too-short";
        case VerdictKind::NoWeights: return "no-weights";
        case VerdictKind::SimplexRefused: return "simplex-refused";
        case VerdictKind::ErrorNotANumber: return "error-not-a-number";
    }
    return "unknown";
}

double RelativeResidual(const AnalysisWorkspace& workspace) {
    const MultiStartBlock& m = workspace.multiStart;
    const double scale = workspace.settings.chargeVoltage;
    if (m.bestIterations <= 0 || !(scale > 0.0) || !(m.bestError >= 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return std::sqrt(m.bestError) / scale;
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
    r.relativeResidual = RelativeResidual(workspace);
    return r;
}

CircuitVerdict JudgeCircuit(const circuit::CircuitResult& result) {
    using circuit::CircuitStatus;
    if (result.status != CircuitStatus::Fitted) {
        return CircuitVerdict{false, circuit::CircuitStatusCode(result.status),
                              std::string(circuit::CircuitStatusCode(result.status)) + ": " + result.message};
    }
    if (!(result.fitQuality <= GoodCircuitFitQuality)) {
        return CircuitVerdict{false, "poor-fit",
                              "poor fit: the rms residual is " + Format("%.3g", result.fitQuality) +
                                  " times the noise, more than " + Format("%g", GoodCircuitFitQuality)};
    }
    return CircuitVerdict{true, "good-fit", "good fit"};
}

circuit::CircuitProblem CircuitProblemOf(const AnalysisWorkspace& workspace, const AnalysisCall& call) {
    const AnalysisSettings& s = workspace.settings;
    circuit::CircuitProblem problem;
    problem.samples = call.samples;
    problem.sampleRate = s.sampleRate;
    problem.chargeVoltage = s.chargeVoltage;
    problem.sourceCapacitance = s.sourceCapacitance;
    problem.sourceResistance = s.sourceResistance;
    problem.dischargeIndex = call.dischargeIndex;
    const MultiStartBlock& m = workspace.multiStart;
    if (m.bestIterations > 0) {
        problem.exportedL = m.bestL;
        problem.exportedR = m.bestR;
    }
    problem.onsetIndex = workspace.conditioning.onsetIndex > 0 ? workspace.conditioning.onsetIndex : -1;
    return problem;
}

AnalysedRecord AnalyseRecord(AnalysisWorkspace& workspace, AnalysisCall call, const circuit::CircuitOptions& options) {
    AnalysedRecord record;
    record.call = std::move(call);
    RunCall(workspace, record.call);
    record.exported = ExportedResultOf(workspace);
    record.verdict = JudgeAnalysis(workspace);
    record.physical = circuit::FitCircuit(CircuitProblemOf(workspace, record.call), options);
    record.physicalVerdict = JudgeCircuit(record.physical);
    return record;
}

}  // namespace coilfit::toolkit
