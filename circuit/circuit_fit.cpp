#include "circuit/circuit_fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <vector>

#include "circuit/amplitude_check.h"
#include "circuit/circuit_model.h"
#include "circuit/circuit_residual.h"
#include "circuit/classic_estimate.h"
#include "circuit/covariance.h"
#include "circuit/front_end_choice.h"
#include "circuit/model_term.h"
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
// then started again from this front end, unless its residuals are as small
// as the noise says they can be: a wrong minimum that traded charge sharing
// for front-end lag leaves residual variance well above the noise's (a
// quarter and more where it matters), while the noise read off the
// pre-trigger samples is itself uncertain by some 10 %.
constexpr double FrontEndFloorSamples = 0.05;
constexpr double SecondStartVarianceRatio = 1.25;
constexpr double RetryFrontEndSamples[] = {1.0};
// A front end below this many samples is held there for the covariance: the
// switch instant then carries the edge alone, and their trade-off (the first
// order of the front end) is below a hundredth of a sample.
constexpr double FrontEndHeldSamples = 0.01;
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
// Iterations of the fit with a second front-end pole, from the one-pole
// solution.
constexpr int SecondPoleIterations = 30;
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
           std::isfinite(p.tau2) && std::isfinite(p.offset) && std::isfinite(p.delay) && std::isfinite(p.gain);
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

// The whole record as the fit compares it.
FitSamples WholeRecord(const FitState& f) { return FitSamples{f.y, f.excluded, f.preFirst, f.n - 1, f.noise}; }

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
// may have traded one for the other and, where its residuals are above the
// noise, gets a second start with a front end of its own. (A fit still going at its limit is no describable record to
// begin with.)
BoundedFit SolveWithRetry(const FitState& f, const CircuitParameters& start, const CircuitOptions& options,
                          double rate) {
    const std::vector<FitParameter> free = FreeParameters(options);
    const FitSamples whole = WholeRecord(f);
    BoundedFit fit = SolveBounded(f.setting, whole, start, free, options.maxIterations);
    int iterations = fit.summary.iterations;
    const int dof = std::max(fit.residual.NumResiduals() - fit.residual.NumParameters(), 1);
    const bool aboveNoise = 2.0 * fit.summary.cost > SecondStartVarianceRatio * dof;
    if (FrontEndSamples(fit.parameters, rate) < FrontEndFloorSamples && !fit.summary.iterationLimitReached &&
        aboveNoise) {
        for (const double frontEnd : RetryFrontEndSamples) {
            CircuitParameters retry = start;
            retry.tau = frontEnd / rate;
            BoundedFit other =
                SolveBounded(f.setting, whole, retry, free, std::min(options.maxIterations, RetryIterations));
            iterations += other.summary.iterations;
            // A second start still going at its limit has found no minimum.
            if (other.summary.cost < fit.summary.cost && !other.summary.iterationLimitReached) fit = std::move(other);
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
    result.frontEndTimeConstant2 = p.tau2;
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

// Residuals per block of the sandwich: half a period of the fitted ringing
// (of the classic reading where the fit has none), so that misfit as slow as
// the ringing itself counts as correlated.
int BlockSamples(const FitState& f, const CircuitResult& result, double rate) {
    const double period = result.ringingFrequency > 0.0 ? 1.0 / result.ringingFrequency : f.period;
    return std::max(SampleSpan(0.5 * period * rate), 1);
}

// Scales parameter p's row and column of the covariance so that its variance
// grows by `extra`, keeping its correlations.
void AddVariance(Uncertainty& un, FitParameter p, double extra) {
    const int i = un.IndexOf(p);
    if (i < 0 || !(extra > 0.0)) return;
    const double variance = un.covariance(i, i);
    if (!(variance > 0.0)) {
        un.covariance(i, i) = extra;
        return;
    }
    const double widen = std::sqrt((variance + extra) / variance);
    un.covariance.row(i) *= widen;
    un.covariance.col(i) *= widen;
}

// Adds a variance of its own to parameter p, not correlated with the others.
void AddIndependent(Uncertainty& un, FitParameter p, double extra) {
    const int i = un.IndexOf(p);
    if (i >= 0) un.covariance(i, i) += extra;
}

// Adds the outer product of a shift of L and of R that move together.
void AddCorrelated(Uncertainty& un, double dL, double dR) {
    const int iL = un.IndexOf(FitParameter::LogInductance), iR = un.IndexOf(FitParameter::LoopResistance);
    if (iL >= 0) un.covariance(iL, iL) += dL * dL;
    if (iR >= 0) un.covariance(iR, iR) += dR * dR;
    if (iL >= 0 && iR >= 0) {
        un.covariance(iL, iR) += dL * dR;
        un.covariance(iR, iL) += dL * dR;
    }
}

// The result's name of a fitted parameter.
const char* ResultName(FitParameter p) {
    switch (p) {
        case FitParameter::LogInductance: return "L";
        case FitParameter::LoopResistance: return "R";
        case FitParameter::LoadCapacitance: return "Cx";
        case FitParameter::FrontEnd: return "frontEndTimeConstant";
        case FitParameter::FrontEnd2: return "frontEndTimeConstant2";
        case FitParameter::Offset: return "offset";
        case FitParameter::Delay: return "switchDelay";
        case FitParameter::Gain: return "gain";
        case FitParameter::SourceResistance: return "sourceResistance";
    }
    return "unknown";
}

// The covariance and the sigmas as the result gives them.
void TakeUncertainty(const CircuitProblem& problem, const CircuitParameters& p, const Uncertainty& un,
                     CircuitResult& result) {
    const auto sigma = [&](FitParameter q) { return std::sqrt(std::max(un.Variance(q), 0.0)); };
    result.sigmaL = sigma(FitParameter::LogInductance);
    result.sigmaR = sigma(FitParameter::LoopResistance);
    result.sigmaCx = sigma(FitParameter::LoadCapacitance);
    result.sigmaFrontEnd = sigma(FitParameter::FrontEnd);
    result.sigmaFrontEnd2 = sigma(FitParameter::FrontEnd2);
    result.sigmaOffset = sigma(FitParameter::Offset);
    result.sigmaSwitchDelay = sigma(FitParameter::Delay);
    result.sigmaGain = sigma(FitParameter::Gain);
    result.correlationLR =
        result.sigmaL > 0.0 && result.sigmaR > 0.0
            ? un.Covariance(FitParameter::LogInductance, FitParameter::LoopResistance) / (result.sigmaL * result.sigmaR)
            : 0.0;
    // V0 = g Vc Cs / (Cs + Cx): its gradient in Cx and the gain.
    const double Vc = problem.chargeVoltage, Cs = problem.sourceCapacitance;
    const double byCx = -p.gain * Vc * Cs / ((Cs + p.Cx) * (Cs + p.Cx)), byGain = Vc * Cs / (Cs + p.Cx);
    const double varianceV0 = byCx * byCx * un.Variance(FitParameter::LoadCapacitance) +
                              byGain * byGain * un.Variance(FitParameter::Gain) +
                              2.0 * byCx * byGain * un.Covariance(FitParameter::LoadCapacitance, FitParameter::Gain);
    result.sigmaV0 = std::sqrt(std::max(varianceV0, 0.0));
    const std::size_t m = un.parameters.size();
    result.covarianceNames.clear();
    for (const FitParameter q : un.parameters) result.covarianceNames.push_back(ResultName(q));
    result.covariance.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            result.covariance[i * m + j] = un.covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
    }
}

// The covariance of a fit's free parameters (s from all residuals, floored;
// the sandwich over half periods). A front end on its floor, where the fit
// ends on a record that shows none, shifts the edge as the switch instant
// does (to first order the two columns of J are one): the covariance is that
// with the front end held there, as a load on its floor is. So is one that
// the record does not fix, its sigma beyond both itself and a sample.
struct HeldCovariance {
    Uncertainty un;
    std::vector<FitParameter> free;  // the parameters `un` is of
};

HeldCovariance CovarianceHeld(const FitState& f, const BoundedFit& fit, double rate, double floor, int block) {
    const CircuitResidual& residual = fit.residual;
    const int dof = std::max(residual.NumResiduals() - residual.NumParameters(), 1);
    const double s = std::sqrt(2.0 * fit.summary.cost / dof) * f.noise;
    HeldCovariance held{{}, CovarianceParameters(residual.Free())};
    const auto holdFrontEnd = [&held] {
        std::erase(held.free, FitParameter::FrontEnd);
    };
    if (FrontEndSamples(fit.parameters, rate) < FrontEndHeldSamples) holdFrontEnd();
    for (int pass = 0; pass < 2; ++pass) {
        const CircuitResidual at(fit.setting, WholeRecord(f), fit.parameters, held.free);
        held.un = CovarianceOf(at, at.StartVector(), s, floor, f.noise, block);
        const double sigmaFrontEnd = std::sqrt(std::max(held.un.Variance(FitParameter::FrontEnd), 0.0));
        if (!(sigmaFrontEnd > std::max(fit.parameters.tau, f.setting.sampleInterval))) break;
        holdFrontEnd();
    }
    return held;
}

// The front-end term: where the record was fitted with one front-end pole
// and with two, how far L and R move between them beyond what noise moves
// them.
ModelTerm FrontEndTermOf(const FitState& f, const BoundedFit& fit, const Uncertainty& un,
                         const FrontEndChoice& choice, double rate, double floor, int block) {
    if (!choice.other) return {};
    const BoundedFit& other = *choice.other;
    const Uncertainty otherUn = CovarianceHeld(f, other, rate, floor, block).un;
    return FrontEndTerm({fit.parameters, un}, {other.parameters, otherUn}, choice.twoPoles);
}

// Uncertainties: the covariance, widened by the model terms (the half
// record's, the front end's, the misfit's), the voltage scale's accuracy
// (which moves L by about eps L and R by about (R0 - R) eps) and a declared
// model uncertainty.
void Uncertainties(const CircuitProblem& problem, const CircuitOptions& options, const FitState& f,
                   const BoundedFit& fit, const FrontEndChoice& choice, CircuitResult& result) {
    const CircuitResidual& residual = fit.residual;
    const double floor = NoiseFloorShare * problem.chargeVoltage;
    const int block = BlockSamples(f, result, problem.sampleRate);
    HeldCovariance held = CovarianceHeld(f, fit, problem.sampleRate, floor, block);
    Uncertainty& un = held.un;
    const std::vector<FitParameter>& free = held.free;
    result.chiSquare = un.chiSquare * (f.noise / result.noiseRms) * (f.noise / result.noiseRms);
    result.degreesOfFreedom = std::max(residual.NumResiduals() - residual.NumParameters(), 0);

    const FitSamples whole = WholeRecord(f);
    const ModelTerm half = HalfRecordTerm({whole, f.switchIndex, fit, free, un, floor, block});
    const ModelTerm frontEnd = FrontEndTermOf(f, fit, un, choice, problem.sampleRate, floor, block);
    const ModelTerm misfit = MisfitTerm(result.fitQuality, un);
    const ModelTerm term = CombinedTerm(half, frontEnd, misfit, un);
    result.modelVarianceL = term.varianceL;
    result.modelVarianceR = term.varianceR;
    AddVariance(un, FitParameter::LogInductance, term.varianceL);
    AddVariance(un, FitParameter::LoopResistance, term.varianceR);
    // What the fit holds fixed, the set-up or the reference coil, and its uncertainty.
    const std::vector<HeldParameter> setup = HeldParameters(problem, options);
    const std::vector<std::vector<double>> shifts = AddHeldUncertainty(fit.setting, whole, fit.parameters, setup, un);
    const auto shiftOf = [&un](const std::vector<double>& shift, FitParameter p) {
        const int i = un.IndexOf(p);
        return i >= 0 ? shift[static_cast<std::size_t>(i)] : 0.0;
    };
    for (std::size_t c = 0; c < shifts.size(); ++c) {
        result.heldShifts.push_back({ResultName(setup[c].parameter), shiftOf(shifts[c], FitParameter::LogInductance),
                                     shiftOf(shifts[c], FitParameter::LoopResistance)});
    }
    // The charge the pulse reached, where the set-up's gain is calibrated.
    const double toNoise = (f.noise / result.noiseRms) * (f.noise / result.noiseRms);
    const FreedGain freed = FreedGainOf(problem, options, whole, fit, {floor, block, toNoise});
    result.amplitude = freed.gain / problem.gain;
    result.sigmaAmplitude = std::hypot(freed.sigma, problem.sigmaGain) / problem.gain;
    result.amplitudeChiSquare = freed.chiSquare;
    result.amplitudeLossChiSquare = freed.lossChiSquare;
    if (options.knownCoil) {
        result.setup.sigmaGain = std::sqrt(std::max(un.Variance(FitParameter::Gain), 0.0));
        result.setup.sigmaSourceResistance = std::sqrt(std::max(un.Variance(FitParameter::SourceResistance), 0.0));
    }

    const double eps = std::max(options.voltageAccuracy, 0.0);
    if (eps > 0.0) AddCorrelated(un, eps * fit.parameters.L, eps * (problem.sourceResistance - fit.parameters.R));
    const double declared = std::max(options.modelUncertainty, 0.0);
    if (declared > 0.0) {
        AddIndependent(un, FitParameter::LogInductance, std::pow(declared * fit.parameters.L, 2));
        AddIndependent(un, FitParameter::LoopResistance, std::pow(declared * fit.parameters.R, 2));
    }
    TakeUncertainty(problem, fit.parameters, un, result);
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
    BoundedFit fit = SolveWithRetry(state, start, options, problem.sampleRate);
    const FrontEndChoice choice =
        ChooseFrontEnd(WholeRecord(state), fit, std::min(options.maxIterations, SecondPoleIterations));
    state.setting = fit.setting;  // the source resistance found where it was free
    TakeValues(problem, options, state, fit, result);
    if (!Finite(fit.parameters) || !(fit.parameters.L > 0.0)) {
        return Refuse(result, CircuitStatus::NonFiniteResult, "the fit ended on a result that is not finite");
    }
    Residuals(state, fit.parameters, result);
    Uncertainties(problem, options, state, fit, choice, result);
    return Judged(std::move(result), options);
}

}  // namespace coilfit::circuit
