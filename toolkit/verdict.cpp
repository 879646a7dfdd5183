/*
 * Judges the exported analysis and the circuit fit of one record and words the reason for each
 * verdict. Each fit is first asked whether it produced a result at all; then FirstFailure walks
 * the VerdictChecks table with that fit's column of check functions. The exported side depends on
 * the circuit side: JudgeAnalysis judges the circuit fit first and uses its noise, baseline,
 * switch instant and verdict as evidence. Check functions read their row's thresholds by position,
 * so a row and its functions must be changed together. Amplitude warnings are attached to the
 * circuit's verdict without changing its kind.
 */
#include "toolkit/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace coilfit::toolkit {
namespace {

// The onset search looks for a rise above this fraction of the charging voltage.
constexpr double OnsetLevelPercent = 10.0;

// The 11-point average the exported model is fitted to has this share of
// the record's noise.
const double SmoothedNoiseShare = 1.0 / std::sqrt(11.0);

constexpr double TwoPi = 6.283185307179586;

using Failure = std::optional<std::string>;

// `format` must take exactly one double. Text beyond the buffer is cut off by snprintf, not
// written past its end.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string G(double value) { return Format("%.3g", value); }

std::string Samples(int first, int last) { return "samples " + std::to_string(first) + " to " + std::to_string(last); }

// For verdicts that no table row produced, which is why the check is None. FirstFailure builds its
// own verdicts with the row's id.
Verdict Make(VerdictKind kind, std::string text) { return Verdict{kind, CheckId::None, std::move(text)}; }

// ---- the stages' own refusals --------------------------------------------------

std::optional<Verdict> JudgeSettings(const AnalysisWorkspace& w) {
    const AnalysisSettings& s = w.settings;
    // The settings are judged before anything measured from the record, so the message names the
    // cause and not a later stage's symptom.
    if (s.sampleCount < MinimumWindowSamples) {
        return Make(VerdictKind::RecordTooShort, "record too short: " + std::to_string(s.sampleCount) +
                                                     (s.sampleCount == 1 ? " sample" : " samples") + ", at least " +
                                                     std::to_string(MinimumWindowSamples) + " needed");
    }
    // This and the voltage test are negated comparisons, so a NaN is refused like a zero or
    // negative value.
    if (!(s.sampleRate > 0.0)) {
        return Make(VerdictKind::UnknownRate, "unknown sampling rate: the rate code is not 1 to 5");
    }
    if (!(s.chargeVoltage > 0.0)) {
        return Make(VerdictKind::NoChargeVoltage,
                    "no usable charging voltage: the voltage factors give " + Format("%.6g", s.chargeVoltage) + " V");
    }
    return std::nullopt;
}

std::optional<Verdict> JudgeLandmarks(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    // Onset, peak and trough are tested in the order they occur in a pulse, each message building
    // on the landmark before it. An onset at index 0 counts as none, because a record that starts
    // above the level shows no rising edge.
    if (c.onsetIndex <= 0) {
        return Make(VerdictKind::NoPulse, "no pulse found: no rising edge above " + Format("%g", OnsetLevelPercent) +
                                              " % of the charging voltage after the first sample");
    }
    if (!(c.peakValue > 0.0)) {
        return Make(VerdictKind::NoPulse,
                    "no pulse found: no positive peak after the onset at sample " + std::to_string(c.onsetIndex));
    }
    // Both conditions are needed: a trough index at or before the peak marks no swing, and a
    // positive minimum after the peak is only a decay that has not crossed zero.
    if (c.troughIndex <= c.peakIndex || !(c.troughValue < 0.0)) {
        return Make(VerdictKind::NoTrough, "no trough: the smoothed record does not swing below zero after the peak "
                                           "at sample " +
                                               std::to_string(c.peakIndex));
    }
    return std::nullopt;
}

// What the weighting and the final stage recorded about their inputs.
std::optional<Verdict> JudgeSearch(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    const MultiStartBlock& m = w.multiStart;
    // The more specific causes are asked first. The general refusal below names the discharge
    // index, window and steep end together, and would hide a short window or missing weights if it
    // came earlier.
    if (m.startStatus[0] == SearchStatus::WindowTooShort) {
        return Make(VerdictKind::WindowTooShort, "fit window too short: " + Samples(c.windowStart, c.troughIndex) +
                                                     ", at least " + std::to_string(MinimumWindowSamples) + " needed");
    }
    if (w.weight.steepMaskStatus == StageStatus::Refused) {
        return Make(VerdictKind::NoWeights, "no fit weights: the steep-sample mask refused the record");
    }
    if (!(w.weight.weightSum > 0.0)) {
        return Make(VerdictKind::NoWeights, "no fit weights over " + Samples(c.windowStart, c.troughIndex) +
                                                " (discharge index " + std::to_string(w.settings.dischargeIndex) + ")");
    }
    // A best iteration count of zero or less is taken as no search having run, whatever the first
    // start's status says.
    if (m.startStatus[0] == SearchStatus::Refused || m.bestIterations <= 0) {
        return Make(VerdictKind::SimplexRefused, "simplex refused its inputs: the discharge index " +
                                                     std::to_string(w.settings.dischargeIndex) + ", the fit window " +
                                                     Samples(c.windowStart, c.troughIndex) + " and the steep end " +
                                                     std::to_string(w.weight.steepEndIndex) + " do not fit together");
    }
    // Only NaN is caught here. An infinite error passes on and fails ExportedFinite as a poor fit.
    if (std::isnan(m.bestError)) return Make(VerdictKind::ErrorNotANumber, "fit error is not a number");
    return std::nullopt;
}

// ---- what the circuit fit measured of the record -----------------------------

// Whether the circuit fit got as far as measuring the record's noise and baseline.
bool Measured(const circuit::CircuitResult& p) {
    // A fit that did not converge still counts: its noise, offset and switch delay go on being
    // used as evidence, also against the exported fit. Other statuses make the callers fall back
    // or skip their check.
    return p.status == circuit::CircuitStatus::Fitted || p.status == circuit::CircuitStatus::NoConvergence;
}

double NoiseOf(const circuit::CircuitResult& p, double chargeVoltage) {
    // A missing or non-finite measurement becomes 0 and so gives way to the floor, a share of the
    // charging voltage. The floor matters because the trough depths and the residual text divide
    // by this noise.
    const double measured = Measured(p) && std::isfinite(p.noiseRms) ? p.noiseRms : 0.0;
    return std::max(measured, NoiseFloorShare * chargeVoltage);
}

// A trough needs this many samples of the record after it, at least, or a
// share of the way back to the peak.
int TroughMargin(int peakToTrough, const Thresholds& t) {
    // Reads the Trough row's second and third thresholds, 10 and 8. A swing of 200 samples asks
    // for 200 / 8 = 25 samples after the trough; one of 40 would ask for 5 and gets the minimum of
    // 10. The third threshold is cut to an int divisor, so it must stay at 1 or more.
    return std::max(static_cast<int>(t[1].value), peakToTrough / static_cast<int>(t[2].value));
}

// The first trough of the fitted waveform after its peak: its sample, or -1
// when the waveform falls to the end of the record.
int FittedTrough(const std::vector<double>& waveform, int first) {
    const int n = static_cast<int>(waveform.size());
    if (first < 0 || first >= n) return -1;
    // Looks for the highest sample from `first` to the end. The strict comparison below keeps the
    // earliest of equal highs.
    int peak = first;
    for (int k = first; k < n; ++k) {
        if (waveform[static_cast<std::size_t>(k)] > waveform[static_cast<std::size_t>(peak)]) peak = k;
    }
    // The peak of a ringing comes within its first swing; the trough follows it.
    for (int k = peak + 1; k + 1 < n; ++k) {
        // The fall ends at the first sample whose successor is not lower, so a flat step ends it
        // too. For 5, 3, -4, -3 the peak is index 0 and index 2 is returned.
        if (waveform[static_cast<std::size_t>(k + 1)] >= waveform[static_cast<std::size_t>(k)]) return k;
    }
    return -1;
}

std::string TooFewPerPeriod(double perPeriod, const Thresholds& t) {
    return G(perPeriod) + " samples per period, at least " + G(t[0].value) + " needed";
}

std::string ImplausibleLoad(double Cx, double share, const Thresholds& t) {
    // `share` arrives as a fraction and is printed in percent, and Cx is turned from farad into
    // picofarad. The limit is read from the first threshold, so `t` must be the LoadShare row's.
    return "Cx " + G(Cx * 1e12) + " pF is " + G(100.0 * share) + " % of the source capacitor, at most " +
           G(100.0 * t[0].value) + " % is plausible";
}

std::string V0Share(double V0, double Vc) {
    return "V0 " + G(V0) + " V is " + G(100.0 * V0 / Vc) + " % of the charging voltage";
}

// ---- the checks, one function per fit and row -------------------------------------
// Each reads the thresholds of its row in VerdictChecks by position.

Failure ExportedFinite(const ExportedFacts& f, const Thresholds&) {
    // This row stands first in the table so that the later ones work on finite numbers. A positive
    // L is also what ExportedRange needs for its square root.
    const MultiStartBlock& m = f.workspace.multiStart;
    for (double value : {m.bestV0, m.bestL, m.bestR, m.bestCx, m.bestError}) {
        if (!std::isfinite(value)) return "the result is not finite";
    }
    if (m.bestL <= 0.0 || m.bestV0 <= 0.0) return "L and V0 must be positive";
    return std::nullopt;
}

Failure CircuitFinite(const CircuitFacts& f, const Thresholds&) {
    const circuit::CircuitResult& r = f.result;
    for (double value : {r.L, r.R, r.Cx, r.V0, r.residualRms}) {
        if (!std::isfinite(value)) return "the result is not finite";
    }
    // A good circuit verdict thus implies a positive L, which ExportedAgreement relies on when it
    // divides by it.
    if (r.L <= 0.0 || r.V0 <= 0.0) return "L and V0 must be positive";
    return std::nullopt;
}

Failure ExportedIterationLimit(const ExportedFacts& f, const Thresholds&) {
    const MultiStartBlock& m = f.workspace.multiStart;
    const int best = m.bestStart;
    // Only the start that gave the result counts; another start that ran into its limit does not
    // matter. The index is checked before use, and one out of range passes this row.
    if (best >= 0 && best < MaxStarts && m.startStatus[static_cast<std::size_t>(best)] == SearchStatus::IterationLimit) {
        return "the search stopped at its limit of " + std::to_string(m.bestIterations) + " iterations";
    }
    return std::nullopt;
}

Failure CircuitIterationLimit(const CircuitFacts& f, const Thresholds&) {
    if (!f.result.iterationLimitReached) return std::nullopt;
    return "the solver stopped at its limit after " + std::to_string(f.result.iterations) + " iterations";
}

Failure ExportedFirstEstimate(const ExportedFacts& f, const Thresholds&) {
    // Any status but Done fails the row, even if the search ended well from its default start.
    if (f.workspace.estimate.linearStatus == StageStatus::Done) return std::nullopt;
    return "the linear estimate was refused; the search began at its defaults";
}

// The exported model has no place for a clipped sample: none is allowed.
Failure ExportedClipping(const ExportedFacts& f, const Thresholds&) {
    // The count is taken from the circuit fit of the same record.
    const int n = f.physical.saturatedSamples;
    if (n <= 0) return std::nullopt;
    return std::to_string(n) + (n == 1 ? " sample is" : " samples are") + " held at the extreme code: the record is clipped";
}

Failure CircuitClipping(const CircuitFacts& f, const Thresholds& t) {
    const circuit::CircuitResult& r = f.result;
    // With no samples used the share is taken as 0 and the row passes, avoiding a division by
    // zero. Against the limit of 0.01, 40 held samples of 4000 pass and 50 fail at 1.25 %.
    const double clipped = r.samplesUsed > 0 ? static_cast<double>(r.saturatedSamples) / r.samplesUsed : 0.0;
    if (!(clipped > t[0].value)) return std::nullopt;
    return std::to_string(r.saturatedSamples) + " samples (" + G(100.0 * clipped) +
           " %) are held at the extreme code, at most " + G(100.0 * t[0].value) + " % can be left out";
}

Failure ExportedRange(const ExportedFacts& f, const Thresholds& t) {
    const AnalysisSettings& s = f.workspace.settings;
    // The undamped period 2 pi sqrt(L Cs) expressed in samples. For 100 uH and 10 nF it is 6.28
    // us: about 628 samples at 100 MHz, which passes the 450 needed, but only 314 at 50 MHz, which
    // fails.
    const double perPeriod = TwoPi * std::sqrt(f.workspace.multiStart.bestL * s.sourceCapacitance) * s.sampleRate;
    if (perPeriod >= t[0].value) return std::nullopt;
    return TooFewPerPeriod(perPeriod, t);
}

Failure CircuitRange(const CircuitFacts& f, const Thresholds& t) {
    // The circuit fit supplies its own ringing frequency. When that is not above zero there is no
    // period to count, and the row passes.
    if (!(f.result.ringingFrequency > 0.0)) return std::nullopt;
    const double perPeriod = f.settings.sampleRate / f.result.ringingFrequency;
    if (perPeriod >= t[0].value) return std::nullopt;
    return TooFewPerPeriod(perPeriod, t);
}

Failure ExportedTrough(const ExportedFacts& f, const Thresholds& t) {
    const AnalysisSettings& s = f.workspace.settings;
    const ConditioningBlock& c = f.workspace.conditioning;
    // A lowest point close to the end may only be where the record was cut, so the margin after it
    // is demanded before its depth is looked at. With the peak at 600 and the trough at 1000 the
    // margin is 50 samples.
    if (c.troughIndex + TroughMargin(c.troughIndex - c.peakIndex, t) >= s.sampleCount) {
        return "the trough at sample " + std::to_string(c.troughIndex) + " is the end of the " +
               std::to_string(s.sampleCount) + "-sample record, not a swing back";
    }
    // The depth is measured from the baseline the circuit fit found, or from zero volts when it
    // found none.
    const double baseline = Measured(f.physical) ? f.physical.offset : 0.0;
    const double depth = (baseline - c.troughValue) / f.noise;
    if (depth >= t[0].value) return std::nullopt;
    return "the trough lies " + G(depth) + " noise rms below the baseline, at least " + G(t[0].value) + " needed";
}

Failure CircuitTrough(const CircuitFacts& f, const Thresholds& t) {
    const circuit::CircuitResult& r = f.result;
    // The declared index plus the fitted delay, rounded down: index 500 and delay -0.3 give 499.
    // The clamp is needed because FittedTrough refuses a negative start.
    const int switchSample = std::max(0, static_cast<int>(std::floor(f.settings.dischargeIndex + r.switchDelay)));
    const int trough = FittedTrough(r.waveform, switchSample);
    const int last = static_cast<int>(r.waveform.size()) - 1;
    if (trough < 0) return "the fitted ringing has no trough inside the record";
    // `last` is an index, so this is the same limit as the >= against the sample count in
    // ExportedTrough. The margin here grows with the distance from the switch, not from the peak.
    if (trough + TroughMargin(trough - switchSample, t) > last) {
        return "the fitted trough at sample " + std::to_string(trough) + " is the end of the record";
    }
    const double depth = (r.offset - r.waveform[static_cast<std::size_t>(trough)]) / f.noise;
    if (depth >= t[0].value) return std::nullopt;
    return "the fitted trough lies " + G(depth) + " noise rms below the baseline, at least " + G(t[0].value) + " needed";
}

Failure ExportedResidual(const ExportedFacts& f, const Thresholds& t) {
    const double Vc = f.workspace.settings.chargeVoltage;
    const double rms = std::sqrt(f.workspace.multiStart.bestError);
    // The larger of two allowances applies. At 1000 V the floor is 1 V; noise of 2 V rms allows 3
    // x 2 x 0.30, about 1.8 V, while noise of 0.5 V would allow only 0.45 V and the floor takes
    // over.
    const double allowed = std::max(t[0].value * f.noise * SmoothedNoiseShare, t[1].value * Vc);
    if (rms <= allowed) return std::nullopt;
    return "rms residual " + G(rms) + " V (" + G(100.0 * rms / Vc) + " % of the charging voltage), at most " +
           G(allowed) + " V for noise of " + G(f.noise) + " V rms";
}

Failure CircuitResidual(const CircuitFacts& f, const Thresholds& t) {
    const double rms = f.result.residualRms;
    // Skips the second threshold, which is the exported fit's floor. At 1000 V this floor is 0.05
    // V, so noise of 0.1 V rms allows 0.3 V. The full noise counts here, without the smoothing
    // share.
    const double allowed = std::max(t[0].value * f.noise, t[2].value * f.settings.chargeVoltage);
    if (rms <= allowed) return std::nullopt;
    return "rms residual " + G(rms) + " V is " + G(rms / f.noise) + " times the noise of " + G(f.noise) +
           " V rms, at most " + G(allowed) + " V allowed";
}

Failure ExportedV0Pinned(const ExportedFacts& f, const Thresholds& t) {
    const double V0 = f.workspace.multiStart.bestV0;
    // The share of 1e-9 leaves room for rounding only: at 1000 V, a V0 of 999.999999 V or more
    // counts as pinned.
    if (!(V0 >= f.workspace.settings.chargeVoltage * (1.0 - t[0].value))) return std::nullopt;
    return "V0 " + G(V0) + " V sits at the charging voltage, the bound of the search";
}

Failure ExportedV0Vanishing(const ExportedFacts& f, const Thresholds& t) {
    const double V0 = f.workspace.multiStart.bestV0;
    const double Vc = f.workspace.settings.chargeVoltage;
    // At a charging voltage of 1000 V, a V0 below 50 V fails.
    if (!(V0 < t[0].value * Vc)) return std::nullopt;
    return V0Share(V0, Vc) + ", at least " + G(100.0 * t[0].value) + " % expected";
}

Failure CircuitV0Vanishing(const CircuitFacts& f, const Thresholds& t) {
    if (!(f.result.V0 < t[0].value * f.settings.chargeVoltage)) return std::nullopt;
    return V0Share(f.result.V0, f.settings.chargeVoltage);
}

Failure ExportedRAtBound(const ExportedFacts& f, const Thresholds& t) {
    const double R = f.workspace.multiStart.bestR;
    if (!(R < t[0].value)) return std::nullopt;
    return "R " + G(R) + " \u03a9 sits at the lower bound of the search";
}

Failure CircuitRAtBound(const CircuitFacts& f, const Thresholds& t) {
    if (!(f.result.R < t[0].value)) return std::nullopt;
    return "R " + G(f.result.R) + " \u03a9 is not positive";
}

Failure ExportedLoadShare(const ExportedFacts& f, const Thresholds& t) {
    const double Cx = f.workspace.multiStart.bestCx;
    const double share = Cx / f.workspace.settings.sourceCapacitance;
    // With a source capacitor of 10 nF, loads from 0 to 1 nF pass. Unlike the circuit's check,
    // this one allows nothing below zero.
    if (!(share < 0.0 || share > t[0].value)) return std::nullopt;
    return ImplausibleLoad(Cx, share, t);
}

// The circuit fit may find a small load below zero within its uncertainty.
Failure CircuitLoadShare(const CircuitFacts& f, const Thresholds& t) {
    const circuit::CircuitResult& r = f.result;
    const double share = r.Cx / f.settings.sourceCapacitance;
    // With a sigma of 2 pF the lower limit is -6 pF, so -5 pF passes and -7 pF fails. The upper
    // limit takes no account of the sigma.
    if (!(r.Cx < -t[1].value * r.sigmaCx || share > t[0].value)) return std::nullopt;
    return ImplausibleLoad(r.Cx, share, t);
}

Failure ExportedSwitchInstant(const ExportedFacts& f, const Thresholds& t) {
    const circuit::CircuitResult& p = f.physical;
    // The delay comes from the circuit fit, and the row passes when that fit measured nothing. The
    // allowed span is lopsided, from half a sample early to one and a half late.
    if (!Measured(p) || !(p.switchDelay < t[0].value || p.switchDelay > t[1].value)) return std::nullopt;
    return "the switch closed " + G(p.switchDelay) + " samples after the declared discharge index " +
           std::to_string(f.workspace.settings.dischargeIndex) + ", " + G(t[0].value) + " to " + G(t[1].value) +
           " allowed";
}

Failure CircuitSwitchInstant(const CircuitFacts& f, const Thresholds& t) {
    // Uses only the third threshold; the first two are the exported fit's. The circuit fit finds
    // the instant itself and so gets 50 samples either way.
    if (!(std::fabs(f.result.switchDelay) > t[2].value)) return std::nullopt;
    return "the switch found " + G(f.result.switchDelay) + " samples from the declared discharge index, at most " +
           G(t[2].value) + " allowed";
}

Failure ExportedOffset(const ExportedFacts& f, const Thresholds& t) {
    const circuit::CircuitResult& p = f.physical;
    if (!Measured(p)) return std::nullopt;
    // For noise of 2 V rms at 1000 V the limit is the larger of 6 V and 0.1 V. The floor matters
    // only for very quiet records.
    const double allowed = std::max(t[0].value * f.noise, t[1].value * f.workspace.settings.chargeVoltage);
    if (!(std::fabs(p.offset) > allowed)) return std::nullopt;
    return "baseline offset " + G(p.offset) + " V, at most " + G(allowed) + " V for noise of " + G(f.noise) + " V rms";
}

// Agreement with a good circuit fit: the exported result is imprecise, not
// poor, when it differs by more than the circuit's uncertainty allows.
Failure ExportedAgreement(const ExportedFacts& f, const Thresholds& t) {
    const MultiStartBlock& m = f.workspace.multiStart;
    const circuit::CircuitResult& p = f.physical;
    // Without a good circuit fit there is nothing to compare with, and the row fails. Exported
    // values already judged outside the range therefore stand only beside a good circuit fit.
    if (!IsGoodFit(f.physicalVerdict)) {
        return std::string("not confirmed: the circuit fit gives no good result (") +
               VerdictCode(f.physicalVerdict.kind) + ")";
    }
    const double k = t[0].value;
    // For an L of 100 uH with a sigma of 0.1 uH, 0.3 + 0.5 = 0.8 uH is allowed. The share keeps a
    // very small sigma from demanding near-identical values.
    const double allowedL = k * p.sigmaL + t[1].value * p.L;
    // Written as a negated <=, so a NaN sigma counts as disagreement; the test of R works the same
    // way.
    if (!(std::fabs(m.bestL - p.L) <= allowedL)) {
        return "L differs from the circuit fit's " + Format("%.6g", p.L * 1e6) + " \u00b5H by " +
               G(100.0 * (m.bestL - p.L) / p.L) + " %, at most " + G(100.0 * allowedL / p.L) + " % allowed";
    }
    // The fixed ohms carry coils of small resistance, where a share of R alone would be tiny. For
    // 0.5 ohm with a sigma of 0.01 ohm, 0.03 + 0.05 + 0.025 = 0.105 ohm is allowed.
    const double allowedR = k * p.sigmaR + t[2].value + t[3].value * std::fabs(p.R);
    if (!(std::fabs(m.bestR - p.R) <= allowedR)) {
        return "R differs from the circuit fit's " + Format("%.6g", p.R) + " \u03a9 by " + G(m.bestR - p.R) +
               " \u03a9, at most " + G(allowedR) + " \u03a9 allowed";
    }
    return std::nullopt;
}

}  // namespace

// The table is the order: JudgeAnalysis and JudgeCircuit walk it top to
// bottom, and the README's table is tested against it.
const std::array<VerdictCheck, VerdictCheckCount> VerdictChecks{{
    {CheckId::Finite, "non-physical", "L, R, V0, Cx and the error are finite numbers, L and V0 positive",
     VerdictKind::PoorFit, {}, ExportedFinite, CircuitFinite},
    {CheckId::IterationLimit, "iteration-limit",
     "the search that gave the result ended by its iteration limit, not by converging", VerdictKind::PoorFit, {},
     ExportedIterationLimit, CircuitIterationLimit},
    {CheckId::FirstEstimate, "first-estimate", "the linear estimate was refused, so the search began at fixed defaults",
     VerdictKind::PoorFit, {}, ExportedFirstEstimate, nullptr},
    {CheckId::Clipping, "clipping", "share of the samples held at the extreme code (the exported fit allows none)",
     VerdictKind::PoorFit, {{{"circuit fit: share left out, at most", 0.01, ThresholdUnit::Share}}},
     ExportedClipping, CircuitClipping},
    {CheckId::Range, "range", "samples per period of the ringing, at least", VerdictKind::OutsideRange,
     {{{"samples per period, at least", 450.0, ThresholdUnit::Plain}}}, ExportedRange, CircuitRange},
    {CheckId::Trough, "trough",
     "the first trough lies inside the record, with samples after it, and its depth below the baseline in noise "
     "rms, at least",
     VerdictKind::OutsideRange,
     {{{"depth in noise rms, at least", 5.0, ThresholdUnit::Plain},
       {"samples after the trough, at least", 10.0, ThresholdUnit::Samples},
       {"or the peak-to-trough samples over", 8.0, ThresholdUnit::Plain}}},
     ExportedTrough, CircuitTrough},
    {CheckId::Residual, "residual",
     "rms residual over the noise expected of it (exported: the 11-point average's), at most; a floor as a share "
     "of the charging voltage",
     VerdictKind::PoorFit,
     {{{"times the noise, at most", 3.0, ThresholdUnit::Plain},
       {"exported floor", 1e-3, ThresholdUnit::Share},
       {"circuit fit floor", 5e-5, ThresholdUnit::Share}}},
     ExportedResidual, CircuitResidual},
    {CheckId::V0Pinned, "v0-pinned",
     "V0 short of the charging voltage by this share of it, at least (below, it sits on the search bound)",
     VerdictKind::PoorFit, {{{"share short of the charging voltage, at least", 1e-9, ThresholdUnit::Plain}}},
     ExportedV0Pinned, nullptr},
    {CheckId::V0Vanishing, "v0-vanishing", "V0 as a share of the charging voltage, at least", VerdictKind::PoorFit,
     {{{"share of the charging voltage, at least", 0.05, ThresholdUnit::Share}}}, ExportedV0Vanishing,
     CircuitV0Vanishing},
    {CheckId::RAtBound, "r-at-bound", "R in ohm, at least", VerdictKind::PoorFit,
     {{{"R, at least", 1e-6, ThresholdUnit::Ohm}}}, ExportedRAtBound, CircuitRAtBound},
    {CheckId::LoadShare, "load-share", "Cx as a share of Cs, from 0 to at most", VerdictKind::PoorFit,
     {{{"share of Cs, at most", 0.1, ThresholdUnit::Share},
       {"circuit fit: sigmas below 0, at most", 3.0, ThresholdUnit::Plain}}},
     ExportedLoadShare, CircuitLoadShare},
    {CheckId::SwitchInstant, "switch-instant",
     "samples from the declared discharge index to the switch instant found", VerdictKind::PoorFit,
     {{{"exported: earliest", -0.5, ThresholdUnit::Samples},
       {"exported: latest", 1.5, ThresholdUnit::Samples},
       {"circuit fit: either way, at most", 50.0, ThresholdUnit::Samples}}},
     ExportedSwitchInstant, CircuitSwitchInstant},
    {CheckId::Offset, "offset", "baseline before the switch in noise rms, at most", VerdictKind::PoorFit,
     {{{"times the noise, at most", 3.0, ThresholdUnit::Plain},
       {"floor", 1e-4, ThresholdUnit::Share}}},
     ExportedOffset, nullptr},
    {CheckId::Agreement, "agreement",
     "difference from a good circuit fit in its sigma, beyond a share of L, and ohms and a share of R, at most "
     "(else imprecise)",
     VerdictKind::Imprecise,
     {{{"sigmas, at most", 3.0, ThresholdUnit::Plain},
       {"beyond a share of L", 0.005, ThresholdUnit::Share},
       {"beyond ohms of R", 0.05, ThresholdUnit::Ohm},
       {"and a share of R", 0.05, ThresholdUnit::Share}}},
     ExportedAgreement, nullptr},
}};

namespace {

// Leaves a parenthesis open that FirstFailure closes after the row's code. A kind other than the
// two tested reads as a poor fit, so a row failing with a new kind needs its own lead here.
const char* Lead(VerdictKind kind) {
    if (kind == VerdictKind::OutsideRange) return "outside the measurable range (";
    if (kind == VerdictKind::Imprecise) return "imprecise (";
    return "poor fit (";
}

// The one loop over the table, for either fit: the first row whose check of
// that fit fails gives the verdict.
// A verdict outside the range goes on through the rest of the table: its
// values stand when no check of another kind fails.
template <class Facts, class Check>
std::optional<Verdict> FirstFailure(const Facts& facts, Check VerdictCheck::*fit) {
    std::optional<Verdict> first;
    for (const VerdictCheck& row : VerdictChecks) {
        const Check check = row.*fit;
        // A null check means the row does not apply to this fit. Once an outside-range verdict is
        // held, further rows of that kind are skipped, as they could not change it.
        if (check == nullptr || (first && row.failsAs == VerdictKind::OutsideRange)) continue;
        Failure why = check(facts, row.thresholds);
        if (!why) continue;
        // A second failure does not replace the first verdict; it only takes away its soundness. A
        // record with 314 samples per period and a large residual stays outside range, with its
        // values no longer usable.
        if (first) {
            first->soundOutsideRange = false;
            return first;
        }
        first = Verdict{row.failsAs, row.id, Lead(row.failsAs) + std::string(row.code) + "): " + *why};
        if (row.failsAs != VerdictKind::OutsideRange) return first;
        // Provisional: it holds only if the remaining rows find no failure of another kind.
        first->soundOutsideRange = true;
    }
    return first;
}

VerdictKind KindOf(circuit::CircuitStatus status) {
    using circuit::CircuitStatus;
    switch (status) {
        case CircuitStatus::Fitted: return VerdictKind::GoodFit;
        case CircuitStatus::InvalidConditions: return VerdictKind::InvalidConditions;
        case CircuitStatus::RecordTooShort: return VerdictKind::RecordTooShort;
        case CircuitStatus::NoRinging: return VerdictKind::NoRinging;
        case CircuitStatus::TooFewSamplesPerPeriod: return VerdictKind::TooFewSamplesPerPeriod;
        case CircuitStatus::NoConvergence: return VerdictKind::NoConvergence;
        case CircuitStatus::NonFiniteResult: return VerdictKind::NonFiniteResult;
    }
    // Reached only by a value outside the listed statuses. A new status needs its own case, or it
    // will be reported as a non-finite result.
    return VerdictKind::NonFiniteResult;
}

// A circuit fit that gave no result, or did not converge: its status says why.
Verdict StatusVerdict(const circuit::CircuitResult& result) {
    // The code comes before the first colon, which is where VerdictHeadline cuts the text.
    return Make(KindOf(result.status), std::string(circuit::CircuitStatusCode(result.status)) + ": " + result.message);
}

}  // namespace

const VerdictCheck& CheckOf(CheckId id) {
    for (const VerdictCheck& check : VerdictChecks) {
        if (check.id == id) return check;
    }
    // An id without a row, such as None, gets the first row, so a caller should look at the id
    // before trusting the answer.
    return VerdictChecks.front();
}

// ExportedAgreement also quotes these codes in its text, so renaming one changes that message too.
const char* VerdictCode(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::GoodFit: return "good-fit";
        case VerdictKind::Imprecise: return "imprecise";
        case VerdictKind::PoorFit: return "poor-fit";
        case VerdictKind::OutsideRange: return "outside-range";
        case VerdictKind::RecordTooShort: return "record-too-short";
        case VerdictKind::UnknownRate: return "unknown-rate";
        case VerdictKind::NoChargeVoltage: return "no-charge-voltage";
        case VerdictKind::NoPulse: return "no-pulse";
        case VerdictKind::NoTrough: return "no-trough";
        case VerdictKind::WindowTooShort: return "window-too-short";
        case VerdictKind::NoWeights: return "no-weights";
        case VerdictKind::SimplexRefused: return "simplex-refused";
        case VerdictKind::ErrorNotANumber: return "error-not-a-number";
        case VerdictKind::InvalidConditions: return "invalid-conditions";
        case VerdictKind::NoRinging: return "no-ringing";
        case VerdictKind::TooFewSamplesPerPeriod: return "too-few-samples-per-period";
        case VerdictKind::NoConvergence: return "no-convergence";
        case VerdictKind::NonFiniteResult: return "non-finite-result";
    }
    return "unknown";
}

const char* UsabilityText(const Verdict& verdict) {
    if (IsGoodFit(verdict)) return "values usable";
    return IsUsable(verdict) ? "values usable, outside the stated range" : "values not usable";
}

std::string VerdictHeadline(const Verdict& verdict) {
    if (IsGoodFit(verdict)) return "good fit";
    // Every verdict's text puts its reasons after the first colon.
    const std::size_t reasons = verdict.text.find(':');
    // "outside the measurable range (range): 314 samples per period" is cut to "outside the
    // measurable range (range)". Text without a colon comes back whole.
    return verdict.text.substr(0, reasons);
}

const char* JudgedFitName(JudgedFit fit) { return fit == JudgedFit::Exported ? "exported analysis" : "circuit fit"; }

namespace {

// Why the record does not show the charge its amplitude reads; empty when it does.
std::string UnshownCharge(const circuit::CircuitResult& r) {
    // Kept at 1 or more so that the divisions below are defined.
    const double dof = std::max(r.degreesOfFreedom, 1);
    const double held = r.chiSquare / dof, freed = r.amplitudeChiSquare / dof;
    // An absolute drop in chi-square, not divided by the degrees of freedom as the two values
    // above are.
    const double loss = r.amplitudeChiSquare - r.amplitudeLossChiSquare;
    // Three things must hold before the amplitude is believed: freeing it improves the fit enough,
    // the freed fit is down at the noise, and an added loss gains little more. Each test is
    // negated, so a NaN gives a reason not to judge instead of letting a fault be reported.
    if (!(held >= (1.0 + AmplitudeMisfitShare) * freed)) {
        return "the declared charge fits the record about as well (reduced chi-square " + Format("%.3f", held) +
               " against " + Format("%.3f", freed) + ")";
    }
    if (!(freed <= 1.0 + AmplitudeNoiseAllowance)) {
        return "that charge leaves a misfit beyond the noise (reduced chi-square " + Format("%.3f", freed) +
               "): the model does not describe this coil";
    }
    if (!(loss <= AmplitudeLossEarned)) {
        return "a loss the lumped coil lacks fits the record better still (chi-square lower by " + G(loss) +
               "): the model does not describe this coil";
    }
    return {};
}

}  // namespace

std::optional<VerdictWarning> AmplitudeWarning(const circuit::CircuitResult& result) {
    const double a = result.amplitude, sigma = result.sigmaAmplitude;
    // Without a finite amplitude and sigma there is nothing to compare, so no warning is given.
    if (!(std::isfinite(a) && std::isfinite(sigma))) return std::nullopt;
    const double off = std::abs(a - 1.0);
    // Both limits must be passed: the sigmas keep out scatter, and the share keeps out a
    // difference that is significant but too small to matter.
    if (!(off > AmplitudeOffTargetSigmas * sigma && off > AmplitudeOffTargetShare)) return std::nullopt;
    char text[200];
    if (const std::string unshown = UnshownCharge(result); !unshown.empty()) {
        std::snprintf(text, sizeof text, "the pulse reads %.2f %% \u00b1 %.2f %% of its declared charge, but ",
                      100.0 * a, 100.0 * sigma);
        return VerdictWarning{AmplitudeNotJudgedCode, text + unshown + "; its amplitude is not judged"};
    }
    // An amplitude of 0.95 with a sigma of 0.002 reads "5.00 % below its declared charge (95.00 %
    // ± 0.20 % of it)".
    std::snprintf(text, sizeof text,
                  "the pulse reached %.2f %% %s its declared charge (%.2f %% \u00b1 %.2f %% of it): a charger or "
                  "switch fault?",
                  100.0 * off, a < 1.0 ? "below" : "above", 100.0 * a, 100.0 * sigma);
    return VerdictWarning{AmplitudeOffTargetCode, text};
}

namespace {

Verdict CircuitVerdict(const circuit::CircuitResult& result, const AnalysisSettings& settings) {
    // A fit that measured nothing has no numbers worth checking, so its status is the verdict. One
    // that did not converge goes through the table first, so that a failing row can give a more
    // precise reason.
    if (!Measured(result)) return StatusVerdict(result);
    const CircuitFacts facts{result, settings, NoiseOf(result, settings.chargeVoltage)};
    if (std::optional<Verdict> failed = FirstFailure(facts, &VerdictCheck::circuit)) {
        // Values beyond the range stand only with their sigmas and a converged solver.
        failed->soundOutsideRange = failed->soundOutsideRange && result.status == circuit::CircuitStatus::Fitted &&
                                    std::isfinite(result.sigmaL) && std::isfinite(result.sigmaR);
        return *std::move(failed);
    }
    // A solver that did not converge without reaching its limit is no good fit either.
    if (result.status == circuit::CircuitStatus::NoConvergence) return StatusVerdict(result);
    return Make(VerdictKind::GoodFit, "good fit");
}

}  // namespace

Verdict JudgeCircuit(const circuit::CircuitResult& result, const AnalysisSettings& settings) {
    Verdict verdict = CircuitVerdict(result, settings);
    // Added to whatever verdict came out, including a refusal. The kind and the text stay as they
    // were.
    if (std::optional<VerdictWarning> warning = AmplitudeWarning(result)) verdict.warnings.push_back(*warning);
    return verdict;
}

Verdict JudgeAnalysis(const AnalysisWorkspace& w, const circuit::CircuitResult& physical) {
    // The refusals are asked in the order the stages run, and the first one ends the judgement, so
    // a later test can rely on what the earlier ones established, such as a positive charging
    // voltage.
    if (std::optional<Verdict> verdict = JudgeSettings(w)) return *std::move(verdict);
    if (std::optional<Verdict> verdict = JudgeLandmarks(w)) return *std::move(verdict);
    if (std::optional<Verdict> verdict = JudgeSearch(w)) return *std::move(verdict);
    // Judged before the table is walked because the Agreement row needs this verdict. It serves
    // only as evidence here: its warnings are not passed on to the exported verdict.
    const Verdict physicalVerdict = JudgeCircuit(physical, w.settings);
    const ExportedFacts facts{w, physical, physicalVerdict, NoiseOf(physical, w.settings.chargeVoltage)};
    if (std::optional<Verdict> failed = FirstFailure(facts, &VerdictCheck::exported)) return *std::move(failed);
    return Make(VerdictKind::GoodFit, "good fit");
}

double RelativeResidual(const AnalysisWorkspace& workspace) {
    const MultiStartBlock& m = workspace.multiStart;
    const double scale = workspace.settings.chargeVoltage;
    // Gives NaN instead of a number when no search ran, the voltage is unusable or the error is
    // negative or NaN, which also keeps the root and the division defined. An error of 4 at 1000 V
    // gives 2 / 1000 = 0.002.
    if (m.bestIterations <= 0 || !(scale > 0.0) || !(m.bestError >= 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return std::sqrt(m.bestError) / scale;
}

}  // namespace coilfit::toolkit
