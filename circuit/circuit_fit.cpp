#include "circuit/circuit_fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <vector>

#include "circuit/circuit_model.h"
#include "circuit/circuit_residual.h"
#include "circuit/classic_estimate.h"
#include "circuit/covariance.h"
#include "circuit/prefit.h"
#include "circuit/record_survey.h"
#include "circuit/ringing_frequency.h"
#include "circuit/setup_calibration.h"
#include "circuit/setup_uncertainty.h"
#include "circuit/switch_search.h"

namespace coilfit::circuit {
namespace {

// Samples the fit needs after the switch, and per period of the ringing.
constexpr int MinimumSamplesAfterSwitch = 32;
constexpr double MinimumSamplesPerPeriod = 8.0;
// The ringing must swing at least this fraction of its largest swing beyond
// the baseline to count as a crossing.
constexpr double CrossingSwingFraction = 0.01;
// A fitted front end below this many samples sits on its floor; the fit is
// then started again from this front end.
constexpr double FrontEndFloorSamples = 0.05;
constexpr double RetryFrontEndSamples[] = {1.0};
// Iterations of that second start at most: where it finds the better
// minimum it does within about 15.
constexpr int RetryIterations = 30;
// Start of the front end, in samples, when nothing else gives one.
constexpr double StartFrontEndSamples = 0.5;
// Iterations of the prefit, and the residual scale it needs at least,
// relative to the charge.
constexpr int PrefitIterations = 50;
constexpr double PrefitScaleFraction = 1e-4;
// A ringing that still swings this fraction of its largest swing at the
// end of the record was cut off, not damped out.
constexpr double CutOffSwingFraction = 0.1;
// Samples between the end of the baseline the noise is read from and the
// switch index.
constexpr int SwitchMargin = 3;

std::string Text(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

CircuitResult Refuse(CircuitResult result, CircuitStatus status, std::string message) {
    result.status = status;
    result.message = std::move(message);
    result.waveform.clear();
    return result;
}

double FrontEndSamples(const CircuitParameters& p, double rate) { return p.tau * rate; }

bool Finite(const CircuitParameters& p) {
    return std::isfinite(p.L) && std::isfinite(p.R) && std::isfinite(p.Cx) && std::isfinite(p.tau) &&
           std::isfinite(p.offset) && std::isfinite(p.delay) && std::isfinite(p.gain);
}

// What one fit's stages hand on to the next.
struct FitState {
    std::span<const double> y;
    int n = 0;
    int declared = 0;    // the declared switch index
    int preTrigger = 0;  // pre-trigger samples compared at most
    CircuitSetting setting;
    std::vector<unsigned char> excluded;  // one flag per sample
    Baseline rough;                       // before the declared index
    CircuitParameters shape;              // the start before the prefit
    double period = 0.0;                  // s, of the ringing
    int switchIndex = 0;
    int preFirst = 0;    // first sample compared
    double noise = 0.0;  // V, the scale of the residuals
};

// Why the problem cannot be fitted at all; empty when it can.
std::string RefusedConditions(const CircuitProblem& problem) {
    const double rate = problem.sampleRate, Vc = problem.chargeVoltage;
    const double Cs = problem.sourceCapacitance, R0 = problem.sourceResistance;
    if (!(std::isfinite(rate) && rate > 0.0)) return "no usable sampling rate";
    if (!(std::isfinite(Vc) && Vc > 0.0)) return "no usable charging voltage";
    if (!(std::isfinite(Cs) && Cs > 0.0)) return "no usable source capacitor";
    if (!(std::isfinite(R0) && R0 > 0.0)) return "no usable source resistance";
    if (problem.samples.size() > static_cast<std::size_t>(INT_MAX / ShapeParameterCount)) return "record too long";
    const int n = static_cast<int>(problem.samples.size());
    const int declared = problem.dischargeIndex;
    if (declared < 1 || declared >= n) {
        return "the discharge index " + std::to_string(declared) + " lies outside the record of " +
               std::to_string(n) + " samples";
    }
    return {};
}

// The samples left out and why, the rough baseline before the declared
// index, and the setting of the test.
FitState MeasureRecord(const CircuitProblem& problem, const CircuitOptions& options, CircuitResult& result) {
    FitState f;
    f.y = problem.samples;
    f.n = static_cast<int>(f.y.size());
    f.declared = problem.dischargeIndex;
    f.preTrigger = std::max(options.preTriggerSamples, 0);
    const double Vc = problem.chargeVoltage;
    f.rough = RobustBaselineOf(f.y, UnusableSamples(f.y, Vc), f.declared - std::max(f.preTrigger, 1), f.declared);
    LeftOut leftOut = MarkLeftOut(f.y, f.rough.mean, Vc, problem.excludedSamples);
    f.excluded = std::move(leftOut.flags);
    result.saturatedSamples = leftOut.saturated;
    result.excludedSpans = std::move(leftOut.spans);
    for (unsigned char e : f.excluded) result.excludedSamples += e;
    f.setting.sampleInterval = 1.0 / problem.sampleRate;
    f.setting.chargeVoltage = Vc;
    f.setting.sourceCapacitance = problem.sourceCapacitance;
    f.setting.sourceResistance = problem.sourceResistance;
    f.setting.switchIndex = f.declared;
    return f;
}

// Largest swing off the rough baseline after the declared index.
double SwingAfterSwitch(const FitState& f) {
    double swing = 0.0;
    for (int k = f.declared; k < f.n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (!f.excluded[i]) swing = std::max(swing, std::abs(f.y[i] - f.rough.mean));
    }
    return swing;
}

// The refusal of a record without a start: cut off before its crossings, or
// not ringing at all.
CircuitResult NothingToStartFrom(const FitState& f, const ClassicEstimate& classic, double swing,
                                 CircuitResult result) {
    int end = f.n - 1;
    while (end > f.declared && f.excluded[static_cast<std::size_t>(end)]) --end;
    const double tail = std::abs(f.y[static_cast<std::size_t>(end)] - f.rough.mean);
    if (tail > CutOffSwingFraction * swing) {
        return Refuse(result, CircuitStatus::RecordTooShort,
                      "record too short after the switch: it ends with the ringing still at " +
                          Text("%.3g", 100.0 * tail / swing) + " % of its largest swing, before " +
                          (classic.crossings == 0 ? "its first" : "its second") + " zero crossing");
    }
    return Refuse(result, CircuitStatus::NoRinging,
                  "no ringing to fit: " + std::to_string(classic.crossings) +
                      " zero crossings after the discharge index, at least 2 needed");
}

// The start: the classic reading of the ringing after the declared switch,
// else the exported analysis' L and R, else a loss-free coil of the period.
std::optional<CircuitResult> Start(const CircuitProblem& problem, FitState& f, const CircuitResult& result) {
    const double rate = problem.sampleRate, Cs = problem.sourceCapacitance;
    const double swing = SwingAfterSwitch(f);
    const double hysteresis = std::max(CrossingNoiseFactor * f.rough.rms, CrossingSwingFraction * swing);
    const ClassicEstimate classic = EstimateClassic(f.y, f.excluded, f.declared, f.n, f.rough.mean, hysteresis, rate,
                                                    Cs, problem.sourceResistance);
    f.shape.Cx = LoadFloorFraction * Cs;
    f.shape.tau = StartFrontEndSamples / rate;
    f.shape.offset = f.rough.mean;
    f.shape.gain = problem.gain;
    f.period = classic.period;
    const bool exportedUsable =
        std::isfinite(problem.exportedL) && problem.exportedL > 0.0 && std::isfinite(problem.exportedR);
    if (classic.usable) {
        f.shape.L = classic.L;
        f.shape.R = std::max(classic.R, 0.0);  // a start with a loss-free coil at least
    } else if (exportedUsable) {
        f.shape.L = problem.exportedL;
        f.shape.R = std::max(problem.exportedR, 0.0);
        if (!(f.period > 0.0)) f.period = 2.0 * std::numbers::pi * std::sqrt(f.shape.L * Cs);
    } else if (classic.crossings >= 2) {
        // A period without a decay: start from a loss-free coil.
        f.shape.L = 1.0 / (Cs * classic.omega * classic.omega);
        f.shape.R = 0.0;
    } else {
        return NothingToStartFrom(f, classic, swing, result);
    }
    if (!(f.period * rate >= MinimumSamplesPerPeriod)) {
        return Refuse(result, CircuitStatus::TooFewSamplesPerPeriod,
                      "too few samples per period: " + Text("%.3g", f.period * rate) + ", at least " +
                          Text("%g", MinimumSamplesPerPeriod) + " needed");
    }
    return std::nullopt;
}

// The switch instant, where the rising edge is near the declared index and
// the onsets; the noise of the samples before it; and whether enough of the
// record follows it.
std::optional<CircuitResult> FindSwitch(const CircuitProblem& problem, const CircuitOptions& options, FitState& f,
                                        const CircuitResult& result) {
    const double rate = problem.sampleRate;
    f.switchIndex = f.declared;
    if (options.searchSwitchInstant) {
        const int onset = OnsetOf(f.y, f.excluded, 0, f.rough.mean, f.rough.rms);
        const int found =
            SearchSwitch(f.setting, f.shape, f.y, f.excluded, f.declared, {onset, problem.onsetIndex}, f.period);
        if (std::abs(found - f.declared) > 1) f.switchIndex = found;
    }
    f.setting.switchIndex = f.switchIndex;
    // The switch sample itself lies between the two states; it is left out.
    f.excluded[static_cast<std::size_t>(f.switchIndex)] = 1;
    f.preFirst = std::max(f.switchIndex - f.preTrigger, 0);
    // The search may place the switch index a sample or two past the true
    // instant: the noise comes from the samples before that margin.
    const Baseline pre = BaselineOf(f.y, f.excluded, f.preFirst, f.switchIndex - SwitchMargin);
    f.noise = NoiseOf(pre, f.y, f.excluded, problem.chargeVoltage);
    f.shape.offset = pre.count > 0 ? pre.mean : f.rough.mean;

    int after = 0;
    for (int k = f.switchIndex + 1; k < f.n; ++k) after += f.excluded[static_cast<std::size_t>(k)] ? 0 : 1;
    if (after < MinimumSamplesAfterSwitch || (f.n - 1 - f.switchIndex) < 0.5 * f.period * rate) {
        return Refuse(result, CircuitStatus::RecordTooShort,
                      "record too short after the switch: " + std::to_string(after) + " samples, at least " +
                          std::to_string(std::max(MinimumSamplesAfterSwitch,
                                                  SampleSpan(std::ceil(0.5 * f.period * rate)))) +
                          " (half a period) needed");
    }
    return std::nullopt;
}

// The start of the complete fit from the prefit of the ideal loop over the
// first periods. The ideal loop misses the load and the front end by far
// more than the noise of a clean record; it needs no finer scale than that.
CircuitParameters PrefitStart(const FitState& f, double rate, CircuitResult& result) {
    const FitSamples early{f.y, f.excluded, f.preFirst,
                           std::min(f.n - 1, f.switchIndex + SampleSpan(PrefitPeriods * f.period * rate) + 1),
                           std::max(f.noise, PrefitScaleFraction * f.setting.chargeVoltage)};
    const PrefitResult prefit = Prefit(f.setting, early, f.shape, PrefitIterations);
    result.prefitIterations = prefit.iterations;
    return prefit.usable ? prefit.start : f.shape;
}

// The complete circuit over the whole record. Charge sharing and front-end
// lag both round the leading edge: a fit whose front end ends on its floor
// may have traded one for the other and gets a second start with a front end
// of its own. (A fit still going at its limit is no describable record to
// begin with.)
BoundedFit SolveWithRetry(const FitState& f, const CircuitParameters& start, const CircuitOptions& options,
                          double rate) {
    const std::vector<FitParameter> free = FreeParameters(options);
    const FitSamples whole{f.y, f.excluded, f.preFirst, f.n - 1, f.noise};
    BoundedFit fit = SolveBounded(f.setting, whole, start, free, options.maxIterations);
    int iterations = fit.summary.iterations;
    if (FrontEndSamples(fit.parameters, rate) < FrontEndFloorSamples && !fit.summary.iterationLimitReached) {
        for (const double frontEnd : RetryFrontEndSamples) {
            CircuitParameters retry = start;
            retry.tau = frontEnd / rate;
            BoundedFit other =
                SolveBounded(f.setting, whole, retry, free, std::min(options.maxIterations, RetryIterations));
            iterations += other.summary.iterations;
            if (other.summary.cost < fit.summary.cost) fit = std::move(other);
            if (FrontEndSamples(fit.parameters, rate) >= FrontEndFloorSamples) break;
        }
    }
    fit.summary.iterations = iterations;
    return fit;
}

// The fitted values as the result gives them.
void TakeValues(const CircuitProblem& problem, const CircuitOptions& options, const FitState& f, const BoundedFit& fit,
                CircuitResult& result) {
    const CircuitParameters& p = fit.parameters;
    const double Vc = problem.chargeVoltage, Cs = problem.sourceCapacitance;
    result.iterations = fit.summary.iterations;
    result.iterationLimitReached = fit.summary.iterationLimitReached;
    result.L = p.L;
    result.R = p.R;
    result.Cx = p.Cx;
    result.gain = p.gain;
    // At the coil: the set-up's gain taken out.
    result.V0 = p.gain / problem.gain * Vc * Cs / (Cs + p.Cx);
    result.setup = SetupOf(problem, options, fit);
    result.frontEndTimeConstant = p.tau;
    result.offset = p.offset;
    result.switchDelay = static_cast<double>(f.switchIndex - f.declared) + p.delay;
    result.firstSample = f.preFirst;
    result.lastSample = f.n - 1;
    result.samplesUsed = fit.residual.NumResiduals();
}

// The fitted record, its rms residual after the switch, the noise once more
// (from every sample before the fitted switch instant) and the fit quality.
void Residuals(const FitState& f, const CircuitParameters& p, CircuitResult& result) {
    result.waveform.resize(f.y.size());
    SampleCircuit(f.setting, p, 0, f.n - 1, result.waveform.data(), nullptr);
    double squares = 0.0;
    int count = 0;
    for (int k = f.switchIndex + 1; k < f.n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (f.excluded[i]) continue;
        const double d = result.waveform[i] - f.y[i];
        squares += d * d;
        ++count;
    }
    result.residualRms = count > 0 ? std::sqrt(squares / count) : 0.0;
    const double switchAt = std::floor(static_cast<double>(f.switchIndex) + p.delay);
    const int baselineEnd = switchAt < static_cast<double>(f.switchIndex) ? static_cast<int>(std::max(switchAt, 0.0))
                                                                          : f.switchIndex;
    result.noiseRms =
        NoiseOf(BaselineOf(f.y, f.excluded, f.preFirst, baselineEnd), f.y, f.excluded, f.setting.chargeVoltage);
    result.fitQuality = result.residualRms / result.noiseRms;
    result.ringingFrequency = RingingFrequency(f.setting, p);
}

// Uncertainties: s from all residuals, floored, and the voltage scale's
// accuracy, which moves L by about eps L and R by about (R0 - R) eps.
void Uncertainties(const CircuitProblem& problem, const CircuitOptions& options, const FitState& f,
                   const BoundedFit& fit, CircuitResult& result) {
    const CircuitResidual& residual = fit.residual;
    const int dof = std::max(residual.NumResiduals() - residual.NumParameters(), 1);
    const double s = std::sqrt(2.0 * fit.summary.cost / dof) * f.noise;
    const Uncertainty un = Covariance(residual, fit.u, s, NoiseFloorShare * problem.chargeVoltage, f.noise);
    double varL = un.sigmaL * un.sigmaL, varR = un.sigmaR * un.sigmaR;
    double covLR = un.correlationLR * un.sigmaL * un.sigmaR;
    // What the fit holds fixed, the set-up or the reference coil, and its uncertainty.
    const std::vector<HeldParameter> held = HeldParameters(problem, options);
    const HeldVariance heldVariance =
        HeldVarianceOf(f.setting, {f.y, f.excluded, f.preFirst, f.n - 1, f.noise}, fit.parameters,
                       residual.Free(), held);
    varL += heldVariance.L;
    varR += heldVariance.R;
    covLR += heldVariance.covarianceLR;
    if (options.knownCoil) {
        result.setup.sigmaGain = std::sqrt(un.sigmaGain * un.sigmaGain + heldVariance.gain);
        result.setup.sigmaSourceResistance =
            std::sqrt(un.sigmaSourceResistance * un.sigmaSourceResistance + heldVariance.sourceResistance);
    }
    const double eps = std::max(options.voltageAccuracy, 0.0);
    if (eps > 0.0) {
        const double dL = eps * fit.parameters.L, dR = eps * (problem.sourceResistance - fit.parameters.R);
        varL += dL * dL;
        varR += dR * dR;
        covLR += dL * dR;
    }
    result.sigmaL = std::sqrt(varL);
    result.sigmaR = std::sqrt(varR);
    result.sigmaCx = heldVariance.Cx > 0.0 ? std::sqrt(un.sigmaCx * un.sigmaCx + heldVariance.Cx) : un.sigmaCx;
    result.correlationLR = result.sigmaL > 0.0 && result.sigmaR > 0.0 ? covLR / (result.sigmaL * result.sigmaR) : 0.0;
}

// The status of a fit that has its values and uncertainties.
CircuitResult Judged(CircuitResult result, const CircuitOptions& options) {
    if (!std::isfinite(result.fitQuality) || !std::isfinite(result.sigmaL) || !std::isfinite(result.sigmaR) ||
        !std::isfinite(result.sigmaCx) || !std::isfinite(result.correlationLR) || !std::isfinite(result.V0)) {
        return Refuse(std::move(result), CircuitStatus::NonFiniteResult,
                      "the fit ended on a residual or an uncertainty that is not finite");
    }
    if (result.iterationLimitReached) {
        result.status = CircuitStatus::NoConvergence;
        result.message = "the solver stopped at its limit of " + std::to_string(options.maxIterations) + " iterations";
        return result;
    }
    result.status = CircuitStatus::Fitted;
    return result;
}

}  // namespace

const char* CircuitStatusCode(CircuitStatus status) {
    switch (status) {
        case CircuitStatus::Fitted: return "fitted";
        case CircuitStatus::InvalidConditions: return "invalid-conditions";
        case CircuitStatus::RecordTooShort: return "record-too-short";
        case CircuitStatus::NoRinging: return "no-ringing";
        case CircuitStatus::TooFewSamplesPerPeriod: return "too-few-samples-per-period";
        case CircuitStatus::NoConvergence: return "no-convergence";
        case CircuitStatus::NonFiniteResult: return "non-finite-result";
    }
    return "unknown";
}

const char* ExclusionReasonCode(ExclusionReason reason) {
    switch (reason) {
        case ExclusionReason::NotUsable: return "not-usable";
        case ExclusionReason::Saturated: return "saturated";
        case ExclusionReason::Requested: return "requested";
    }
    return "unknown";
}

CircuitResult FitCircuit(const CircuitProblem& problem, const CircuitOptions& options) {
    CircuitResult result;
    if (std::string why = RefusedConditions(problem); !why.empty()) {
        return Refuse(result, CircuitStatus::InvalidConditions, std::move(why));
    }
    if (std::string why = RefusedSetup(problem, options); !why.empty()) {
        return Refuse(result, CircuitStatus::InvalidConditions, std::move(why));
    }
    FitState state = MeasureRecord(problem, options, result);
    if (std::optional<CircuitResult> refused = Start(problem, state, result)) return *refused;
    if (std::optional<CircuitResult> refused = FindSwitch(problem, options, state, result)) return *refused;

    const CircuitParameters start = StartOfMode(PrefitStart(state, problem.sampleRate, result), options);
    const BoundedFit fit = SolveWithRetry(state, start, options, problem.sampleRate);
    state.setting = fit.setting;  // the source resistance found where it was free
    TakeValues(problem, options, state, fit, result);
    if (!Finite(fit.parameters) || !(fit.parameters.L > 0.0)) {
        return Refuse(result, CircuitStatus::NonFiniteResult, "the fit ended on a result that is not finite");
    }
    Residuals(state, fit.parameters, result);
    Uncertainties(problem, options, state, fit, result);
    return Judged(std::move(result), options);
}

}  // namespace coilfit::circuit
