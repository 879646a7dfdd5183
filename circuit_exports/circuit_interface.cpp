/*
 * Turns a plain C problem into a circuit fit and writes the answer, or the reason for refusing,
 * into a C result of fixed layout. The result must pass PrepareResult first, because the later
 * steps fill in only some of its fields and rely on the rest being zero. FitInto then checks the
 * problem, chooses between a start from the exported analysis and a fit on the bare conditions,
 * and stores the judged fit. Status numbers and their texts share one mapping, so a refusal and a
 * finished fit report alike.
 */
#include "circuit_exports/circuit_interface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "circuit/circuit_fit.h"
#include "circuit_exports/fixed_text.h"
#include "conditioning/run_analysis.h"
#include "toolkit/circuit_problem.h"
#include "toolkit/verdict.h"
#include "workspace/workspace_pool.h"

// exports/calc_l_r.h declares the process's workspace pool; only that is used here.
#include "exports/calc_l_r.h"

namespace coilfit::circuit_exports {
namespace {

static_assert(COILFIT_CIRCUIT_MAX_SAMPLES == MaxSamples, "the interface takes what the exported analysis takes");

// A gain of 0 in the problem stands for an exact voltage scale.
constexpr double UnitGain = 1.0;
// The capacitor code of the exported call for 30 nF: any code but 10.
constexpr int LargeCapacitorCode = 30;
constexpr int SmallCapacitorCode = 10;

// Returns the status it stores, so a check can refuse in one statement. A count of -5, for
// example, leaves the message "negative-count: sample count -5". The numeric fields stay as
// PrepareResult cleared them.
int Refuse(coilfit_circuit_result& result, int status, std::string_view why) {
    result.status = status;
    CopyText(result.verdict, StatusText(status));
    CopyText(result.message, std::string(StatusText(status)) + ": " + std::string(why));
    return status;
}

int StatusOf(circuit::CircuitStatus status) {
    using circuit::CircuitStatus;
    switch (status) {
        case CircuitStatus::Fitted: return COILFIT_CIRCUIT_FITTED;
        case CircuitStatus::InvalidConditions: return COILFIT_CIRCUIT_INVALID_CONDITIONS;
        case CircuitStatus::RecordTooShort: return COILFIT_CIRCUIT_RECORD_TOO_SHORT;
        case CircuitStatus::NoRinging: return COILFIT_CIRCUIT_NO_RINGING;
        case CircuitStatus::TooFewSamplesPerPeriod: return COILFIT_CIRCUIT_TOO_FEW_SAMPLES_PER_PERIOD;
        case CircuitStatus::NoConvergence: return COILFIT_CIRCUIT_NO_CONVERGENCE;
        case CircuitStatus::NonFiniteResult: return COILFIT_CIRCUIT_NON_FINITE_RESULT;
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler can warn when a new status lacks a case.
    return COILFIT_CIRCUIT_NON_FINITE_RESULT;
}

// The fit's statuses in the order of the C enumeration, for their codes.
constexpr circuit::CircuitStatus FitStatuses[] = {
    circuit::CircuitStatus::Fitted,          circuit::CircuitStatus::InvalidConditions,
    circuit::CircuitStatus::RecordTooShort,  circuit::CircuitStatus::NoRinging,
    circuit::CircuitStatus::TooFewSamplesPerPeriod, circuit::CircuitStatus::NoConvergence,
    circuit::CircuitStatus::NonFiniteResult,
};

// The exported call's rate and capacitor codes for the problem's conditions,
// when the exported analysis can run on them as the tool runs it.
struct ExportedCodes {
    int rateCode = 0;
    int capacitanceCode = 0;
};

// Empty when the rate, the capacitance or the voltage has no exact counterpart in the exported
// call; FitInto then fits without that analysis.
std::optional<ExportedCodes> ExportedCodesOf(const coilfit_circuit_problem& p) {
    ExportedCodes codes;
    // Codes are tried from 1 up to the first without a positive rate, so they must be contiguous.
    // The match is exact: a rate slightly off a listed one finds no code, and rateCode stays 0.
    for (int code = 1; SampleRateFromCode(code) > 0.0; ++code) {
        if (SampleRateFromCode(code) == p.sampleRate) codes.rateCode = code;
    }
    if (codes.rateCode == 0) return std::nullopt;
    if (p.sourceCapacitance == SourceCapacitanceFromCode(SmallCapacitorCode)) {
        codes.capacitanceCode = SmallCapacitorCode;
    } else if (p.sourceCapacitance == SourceCapacitanceFromCode(LargeCapacitorCode)) {
        codes.capacitanceCode = LargeCapacitorCode;
    } else {
        return std::nullopt;
    }
    // The exported call takes whole volts; it runs on the standard source
    // whatever the set-up, as in the tool, and only starts the fit.
    if (!(p.chargeVoltage > 0.0) || ChargeVoltageFromFactors(p.chargeVoltage, 1.0, 1.0) != p.chargeVoltage) {
        // The negated comparison also sends a NaN voltage here, along with zero and negative ones.
        return std::nullopt;
    }
    return codes;
}

// The conditions the verdict reads, where no exported analysis derived them.
AnalysisSettings SettingsOf(const coilfit_circuit_problem& p, double sourceResistance) {
    AnalysisSettings s{};
    s.sampleRate = p.sampleRate;
    s.chargeVoltage = p.chargeVoltage;
    s.sourceCapacitance = p.sourceCapacitance;
    s.sourceResistance = sourceResistance;
    s.dischargeIndex = p.dischargeIndex;
    s.sampleCount = p.sampleCount;
    return s;
}

// A fit that did not converge still hands over its last values, so a caller has to read the status
// before using the numbers.
bool HasValues(const circuit::CircuitResult& fit) {
    return fit.status == circuit::CircuitStatus::Fitted || fit.status == circuit::CircuitStatus::NoConvergence;
}

// For a status without values the numbers stay zero. The good flag and both texts come from the
// verdict, not from the status.
void StoreFit(const circuit::CircuitResult& fit, const toolkit::Verdict& verdict, coilfit_circuit_result& r) {
    r.status = StatusOf(fit.status);
    if (HasValues(fit)) {
        r.L = fit.L;
        r.R = fit.R;
        r.Cx = fit.Cx;
        r.V0 = fit.V0;
        r.sigmaL = fit.sigmaL;
        r.sigmaR = fit.sigmaR;
        r.sigmaCx = fit.sigmaCx;
        r.correlationLR = fit.correlationLR;
        r.fitQuality = fit.fitQuality;
        r.ringingFrequency = fit.ringingFrequency;
    }
    r.good = toolkit::IsGoodFit(verdict) ? 1 : 0;
    CopyText(r.verdict, toolkit::VerdictCode(verdict.kind));
    CopyText(r.message, verdict.text);
}

// Zero is allowed and means the held value adds no uncertainty; NaN, infinity and negative values
// are not.
bool UsableSigma(double sigma) { return std::isfinite(sigma) && sigma >= 0.0; }

}  // namespace

int PrepareResult(coilfit_circuit_result* result) {
    if (result == nullptr) return COILFIT_CIRCUIT_NULL_POINTER;
    // The caller sets size beforehand. Comparing it before the memset keeps a struct of another
    // layout from being written past its end.
    if (result->size != sizeof(coilfit_circuit_result)) return COILFIT_CIRCUIT_UNKNOWN_SIZE;
    std::memset(result, 0, sizeof *result);
    result->size = sizeof(coilfit_circuit_result);
    return 0;
}

int RefuseOutOfMemory(coilfit_circuit_result& result) {
    // Clears again, to drop whatever was stored before the allocation failed. The size was already
    // accepted, so the return value needs no check.
    PrepareResult(&result);
    return Refuse(result, COILFIT_CIRCUIT_OUT_OF_MEMORY, "the working storage could not be allocated");
}

int FitInto(const coilfit_circuit_problem* problem, coilfit_circuit_result& result) {
    if (problem == nullptr) return Refuse(result, COILFIT_CIRCUIT_NULL_POINTER, "no problem");
    // Checked before the other fields are read, since their offsets hold only for a struct of this
    // size.
    if (problem->size != sizeof(coilfit_circuit_problem)) {
        return Refuse(result, COILFIT_CIRCUIT_UNKNOWN_SIZE,
                      "problem size " + std::to_string(problem->size) + ", this library knows " +
                          std::to_string(sizeof(coilfit_circuit_problem)));
    }
    const coilfit_circuit_problem& p = *problem;
    // Has to come before the count is cast to size_t, where a negative one would become huge.
    if (p.sampleCount < 0) {
        return Refuse(result, COILFIT_CIRCUIT_NEGATIVE_COUNT, "sample count " + std::to_string(p.sampleCount));
    }
    if (p.sampleCount > COILFIT_CIRCUIT_MAX_SAMPLES) {
        return Refuse(result, COILFIT_CIRCUIT_TOO_MANY_SAMPLES,
                      std::to_string(p.sampleCount) + " samples, at most " +
                          std::to_string(COILFIT_CIRCUIT_MAX_SAMPLES));
    }
    // A null pointer with a count of 0 passes and leaves the verdict on an empty record to the
    // fit.
    if (p.samples == nullptr && p.sampleCount > 0) {
        return Refuse(result, COILFIT_CIRCUIT_NULL_POINTER, "no samples for a count of " + std::to_string(p.sampleCount));
    }
    // With the source resistance below treated the same way, a zero-filled set-up means unit gain
    // and the standard source.
    const double gain = p.gain == 0.0 ? UnitGain : p.gain;
    if (!(std::isfinite(gain) && gain > 0.0)) return Refuse(result, COILFIT_CIRCUIT_INVALID_CONDITIONS, "no usable gain");
    if (!UsableSigma(p.sigmaGain) || !UsableSigma(p.sigmaSourceResistance)) {
        return Refuse(result, COILFIT_CIRCUIT_INVALID_CONDITIONS, "a sigma of the conditions is negative or not a number");
    }
    // The set-up enters the model as the tool's --source-resistance and
    // --gain give it: the record stays as measured.
    const circuit::CircuitSetup setup{p.sourceResistance == 0.0 ? SourceResistance : p.sourceResistance,
                                      p.sigmaSourceResistance, gain, p.sigmaGain};
    // A view, not a copy: the caller's samples must stay valid and unchanged until the call
    // returns.
    const std::span<const double> samples(p.samples, static_cast<std::size_t>(p.sampleCount));

    circuit::CircuitProblem circuitProblem;
    circuit::CircuitResult fit;
    toolkit::Verdict verdict;
    if (const std::optional<ExportedCodes> codes = ExportedCodesOf(p)) {
        // The exported analysis first, as the tool runs it.
        WorkspacePool& pool = ProcessWorkspacePool();
        AnalysisWorkspace* workspace = TakeWorkspace(pool);
        if (workspace == nullptr) return RefuseOutOfMemory(result);
        RunAnalysis(*workspace, p.dischargeIndex, 0, 0, 0, codes->rateCode, 0.0, 0.0, 0.0, 0.0, p.chargeVoltage, 1.0,
                    1.0, codes->capacitanceCode, samples.data(), p.sampleCount, ToleranceDigits);
        // Reads what RunAnalysis left in the workspace, so it has to follow that call. ApplySetup
        // comes next, so that the fit sees the problem's own source and gain.
        circuitProblem = toolkit::CircuitProblemOf(*workspace, samples, p.dischargeIndex);
        toolkit::ApplySetup(circuitProblem, setup);
        fit = circuit::FitCircuit(circuitProblem);
        verdict = toolkit::JudgeCircuit(fit, workspace->settings);
        // Given back only after the verdict, which still reads the workspace's settings.
        GiveBackWorkspace(pool, workspace);
    } else {
        // No analysis ran here, so only the stated conditions are filled in; other members keep
        // their defaults.
        circuitProblem.samples = samples;
        circuitProblem.sampleRate = p.sampleRate;
        circuitProblem.chargeVoltage = p.chargeVoltage;
        circuitProblem.sourceCapacitance = p.sourceCapacitance;
        circuitProblem.dischargeIndex = p.dischargeIndex;
        toolkit::ApplySetup(circuitProblem, setup);
        fit = circuit::FitCircuit(circuitProblem);
        verdict = toolkit::JudgeCircuit(fit, SettingsOf(p, setup.sourceResistance));
    }
    StoreFit(fit, verdict, result);
    return result.status;
}

// Looks fit statuses up backwards through StatusOf, so their numbers are written down once. A new
// fit status must also join FitStatuses, or its number reads "unknown-status".
const char* StatusText(int status) {
    for (const circuit::CircuitStatus s : FitStatuses) {
        if (StatusOf(s) == status) return circuit::CircuitStatusCode(s);
    }
    switch (status) {
        case COILFIT_CIRCUIT_NULL_POINTER: return "null-pointer";
        case COILFIT_CIRCUIT_UNKNOWN_SIZE: return "unknown-size";
        case COILFIT_CIRCUIT_NEGATIVE_COUNT: return "negative-count";
        case COILFIT_CIRCUIT_TOO_MANY_SAMPLES: return "too-many-samples";
        case COILFIT_CIRCUIT_OUT_OF_MEMORY: return "out-of-memory";
        default: return "unknown-status";
    }
}

}  // namespace coilfit::circuit_exports
