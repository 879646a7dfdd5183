/*
 * Judges whether the exported analysis and the circuit fit are good, and words the reason when
 * they are not. JudgeAnalysis first looks for refusals by the stages, then checks the exported
 * values, the record behind them and finally their agreement with the circuit fit; the first
 * finding ends the walk, so later checks can build on what earlier ones established. JudgeCircuit
 * runs a separate list of checks on the circuit fit, and its verdict feeds the agreement step.
 * Limits come from the VerdictChecks rows through Threshold, with floors and a few extra bounds
 * kept here. The noise measured by the circuit fit scales the limits on both sides.
 */
#include "toolkit/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace coilfit::toolkit {
namespace {

// The onset search looks for a rise above this fraction of the charging voltage.
constexpr double OnsetLevelPercent = 10.0;

// The 11-point average the exported model is fitted to has this share of
// the record's noise.
const double SmoothedNoiseShare = 1.0 / std::sqrt(11.0);

// Floors of the noise-relative checks, as shares of the charging voltage:
// what the models resolve on a record without noise.
constexpr double ExportedResidualFloor = 1e-3;
// At a charging voltage of 1000 V the four floors come to 1 V for the exported residual, 0.05 V
// for the circuit residual, 0.1 V for the offset and 0.01 V for the noise.
constexpr double CircuitResidualFloor = 5e-5;
constexpr double OffsetFloor = 1e-4;
constexpr double NoiseFloor = 1e-5;

// The circuit fit's own bounds where its row in VerdictChecks names another.
constexpr double CircuitSwitchLimit = 50.0;  // samples
// Applies to the exported result, whose range around the declared index is lopsided; the circuit
// fit is held to CircuitSwitchLimit in both directions.
constexpr double EarliestSwitch = -0.5;      // samples before the declared index

// Agreement of the exported result with the circuit fit, beyond its sigma.
constexpr double AgreementLShare = 0.005;
// The absolute part keeps a usable tolerance for coils of very low resistance, where a percentage
// alone would shrink to almost nothing.
constexpr double AgreementROhm = 0.05;
constexpr double AgreementRShare = 0.05;

// A trough needs this many samples of the record after it, at least, or an
// eighth of the way back to the peak.
constexpr int TroughMarginSamples = 10;
// With 400 samples between the two points the margin is 50; below 88 samples the division gives 10
// or less and TroughMarginSamples decides.
constexpr int TroughMarginDivisor = 8;

constexpr double TwoPi = 6.283185307179586;

// The format must hold exactly one conversion for a double. snprintf cuts the text at 63
// characters and terminates it.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Three significant digits can make a value just past its limit print the same as the limit:
// 0.05004 and 0.05 both read 0.05. The comparisons use the unrounded numbers.
std::string G(double value) { return Format("%.3g", value); }

std::string Samples(int first, int last) { return "samples " + std::to_string(first) + " to " + std::to_string(last); }

// For verdicts that do not come from a row of VerdictChecks, which CheckId::None tells the caller.
Verdict Make(VerdictKind kind, std::string text) { return Verdict{kind, std::move(text), CheckId::None}; }

double Threshold(CheckId id) { return CheckOf(id).threshold; }

// A failed check: its row and what was measured against what was allowed.
struct Failure {
    CheckId id;
    std::string text;
};

using Outcome = std::optional<Failure>;

// An empty Outcome means that the checks passed, so returning this from a check function ends it
// at its first failure.
Outcome Fail(CheckId id, std::string text) { return Failure{id, std::move(text)}; }

// ---- the stages' own refusals --------------------------------------------------

std::optional<Verdict> JudgeSettings(const AnalysisWorkspace& w) {
    const AnalysisSettings& s = w.settings;
    if (s.sampleCount < MinimumWindowSamples) {
        return Make(VerdictKind::RecordTooShort, "record too short: " + std::to_string(s.sampleCount) +
                                                     (s.sampleCount == 1 ? " sample" : " samples") + ", at least " +
                                                     std::to_string(MinimumWindowSamples) + " needed");
    }
    // Written as a negated comparison, here and in many checks below, so that not-a-number fails
    // too; `s.sampleRate <= 0.0` would let it through.
    if (!(s.sampleRate > 0.0)) {
        return Make(VerdictKind::UnknownRate, "unknown sampling rate: the rate code is not 1 to 5");
    }
    // Limits and percentages further on are shares of this voltage, some of them dividing by it,
    // so it has to be positive before any other check of the exported result runs.
    if (!(s.chargeVoltage > 0.0)) {
        return Make(VerdictKind::NoChargeVoltage,
                    "no usable charging voltage: the voltage factors give " + Format("%.6g", s.chargeVoltage) + " V");
    }
    return std::nullopt;
}

std::optional<Verdict> JudgeLandmarks(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    // Index 0 counts as no pulse as well: a record already above the level at its first sample
    // shows no rising edge.
    if (c.onsetIndex <= 0) {
        return Make(VerdictKind::NoPulse, "no pulse found: no rising edge above " + Format("%g", OnsetLevelPercent) +
                                              " % of the charging voltage after the first sample");
    }
    if (!(c.peakValue > 0.0)) {
        return Make(VerdictKind::NoPulse,
                    "no pulse found: no positive peak after the onset at sample " + std::to_string(c.onsetIndex));
    }
    // Both conditions are needed: a negative value at or before the peak is no swing back, and a
    // minimum after the peak that stays above zero is no undershoot.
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
    // The status of the first start stands for the inputs of the whole search. The short window is
    // tested ahead of the weights and the simplex, so it is the reason reported when several
    // apply.
    if (m.startStatus[0] == SearchStatus::WindowTooShort) {
        return Make(VerdictKind::WindowTooShort, "fit window too short: " + Samples(c.windowStart, c.troughIndex) +
                                                     ", at least " + std::to_string(MinimumWindowSamples) + " needed");
    }
    if (w.weight.steepMaskStatus == StageStatus::Refused) {
        return Make(VerdictKind::NoWeights, "no fit weights: the steep-sample mask refused the record");
    }
    // A sum of zero means that no sample of the window counts towards the error, which would leave
    // the search nothing to fit.
    if (!(w.weight.weightSum > 0.0)) {
        return Make(VerdictKind::NoWeights, "no fit weights over " + Samples(c.windowStart, c.troughIndex) +
                                                " (discharge index " + std::to_string(w.settings.dischargeIndex) + ")");
    }
    // An iteration count of zero or less is taken as no search having run, whatever the first
    // start's status says.
    if (m.startStatus[0] == SearchStatus::Refused || m.bestIterations <= 0) {
        return Make(VerdictKind::SimplexRefused, "simplex refused its inputs: the discharge index " +
                                                     std::to_string(w.settings.dischargeIndex) + ", the fit window " +
                                                     Samples(c.windowStart, c.troughIndex) + " and the steep end " +
                                                     std::to_string(w.weight.steepEndIndex) + " do not fit together");
    }
    // Not-a-number gets a verdict kind of its own here; an infinite error passes on to
    // ExportedValues and ends as a poor fit under CheckId::Finite.
    if (std::isnan(m.bestError)) return Make(VerdictKind::ErrorNotANumber, "fit error is not a number");
    return std::nullopt;
}

// ---- what the circuit fit measured of the record -----------------------------

// Whether the circuit fit got as far as measuring the record's noise and baseline.
bool Measured(const circuit::CircuitResult& p) {
    return p.status == circuit::CircuitStatus::Fitted || p.status == circuit::CircuitStatus::NoConvergence;
}

double NoiseOf(const circuit::CircuitResult& p, double chargeVoltage) {
    // A fit that measured nothing, or a noise that is not finite, falls back to the floor. With a
    // positive charging voltage the result is therefore above zero and can be used as a divisor.
    const double measured = Measured(p) && std::isfinite(p.noiseRms) ? p.noiseRms : 0.0;
    return std::max(measured, NoiseFloor * chargeVoltage);
}

// ---- checks of the exported result ------------------------------------------------

Outcome ExportedValues(const AnalysisWorkspace& w) {
    // Finiteness and the signs of L and V0 come first, because the comparisons below and the
    // square root and ratios in ExportedRecord rely on them.
    const MultiStartBlock& m = w.multiStart;
    const double Vc = w.settings.chargeVoltage;
    const double Cs = w.settings.sourceCapacitance;
    for (double value : {m.bestV0, m.bestL, m.bestR, m.bestCx, m.bestError}) {
        if (!std::isfinite(value)) return Fail(CheckId::Finite, "the result is not finite");
    }
    if (m.bestL <= 0.0 || m.bestV0 <= 0.0) return Fail(CheckId::Finite, "L and V0 must be positive");
    // The index is checked before it reaches startStatus. Just the winning start matters: another
    // start that ran into its limit does not spoil the result.
    const int best = m.bestStart;
    if (best >= 0 && best < MaxStarts && m.startStatus[static_cast<std::size_t>(best)] == SearchStatus::IterationLimit) {
        return Fail(CheckId::IterationLimit,
                    "the search stopped at its limit of " + std::to_string(m.bestIterations) + " iterations");
    }
    if (w.estimate.linearStatus != StageStatus::Done) {
        return Fail(CheckId::FirstEstimate, "the linear estimate was refused; the search began at its defaults");
    }
    // The threshold is a distance below the charging voltage: at 1000 V a threshold of 0.001, say,
    // would fail a V0 of 999 V or more. Charge shared with a load keeps a real V0 below the
    // charging voltage.
    if (m.bestV0 >= Vc * (1.0 - Threshold(CheckId::V0Pinned))) {
        return Fail(CheckId::V0Pinned, "V0 " + G(m.bestV0) + " V sits at the charging voltage, the bound of the search");
    }
    if (m.bestV0 < Threshold(CheckId::V0Vanishing) * Vc) {
        return Fail(CheckId::V0Vanishing, "V0 " + G(m.bestV0) + " V is " + G(100.0 * m.bestV0 / Vc) +
                                              " % of the charging voltage, at least " +
                                              G(100.0 * Threshold(CheckId::V0Vanishing)) + " % expected");
    }
    if (m.bestR < Threshold(CheckId::RAtBound)) {
        return Fail(CheckId::RAtBound, "R " + G(m.bestR) + " \u03a9 sits at the lower bound of the search");
    }
    // The load as a fraction of the source capacitor: 500 pF against 10 nF is 0.05, printed as 5
    // %. Any negative load fails here, while CircuitChecks allows one within its uncertainty.
    const double share = m.bestCx / Cs;
    if (share < 0.0 || share > Threshold(CheckId::LoadShare)) {
        return Fail(CheckId::LoadShare, "Cx " + G(m.bestCx * 1e12) + " pF is " + G(100.0 * share) +
                                            " % of the source capacitor, at most " +
                                            G(100.0 * Threshold(CheckId::LoadShare)) + " % is plausible");
    }
    return std::nullopt;
}

Outcome ExportedRecord(const AnalysisWorkspace& w, const circuit::CircuitResult& p) {
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    const MultiStartBlock& m = w.multiStart;
    const double Vc = s.chargeVoltage;
    const double noise = NoiseOf(p, Vc);
    // A single held sample is enough to fail the exported result; CircuitChecks tolerates a share
    // of them.
    if (p.saturatedSamples > 0) {
        return Fail(CheckId::Clipping, std::to_string(p.saturatedSamples) +
                                           (p.saturatedSamples == 1 ? " sample is" : " samples are") +
                                           " held at the extreme code: the record is clipped");
    }
    // The undamped period 2 pi sqrt(L Cs) in samples, with the load left out: 100 µH with 10 nF at
    // 100 MHz gives about 628. ExportedValues has already made sure that L is positive.
    const double perPeriod = TwoPi * std::sqrt(m.bestL * s.sourceCapacitance) * s.sampleRate;
    if (!(perPeriod >= Threshold(CheckId::Range))) {
        return Fail(CheckId::Range, G(perPeriod) + " samples per period, at least " +
                                        G(Threshold(CheckId::Range)) + " needed");
    }
    // A falling record that simply stops has its lowest value at the end, which looks like a
    // trough. With the peak at 600 and the trough at 1000 the margin is 50, so the record needs at
    // least 1051 samples.
    const int margin = std::max(TroughMarginSamples, (c.troughIndex - c.peakIndex) / TroughMarginDivisor);
    if (c.troughIndex + margin >= s.sampleCount) {
        return Fail(CheckId::Trough, "the trough at sample " + std::to_string(c.troughIndex) + " is the end of the " +
                                         std::to_string(s.sampleCount) + "-sample record, not a swing back");
    }
    const double baseline = Measured(p) ? p.offset : 0.0;
    // Counted from the measured baseline, or from zero when the circuit fit measured none. A
    // baseline of 0.1 V, a trough of -499.9 V and a noise of 0.5 V give a depth of 1000.
    const double depth = (baseline - c.troughValue) / noise;
    if (!(depth >= Threshold(CheckId::Trough))) {
        return Fail(CheckId::Trough, "the trough lies " + G(depth) + " noise rms below the baseline, at least " +
                                         G(Threshold(CheckId::Trough)) + " needed");
    }
    // The search error is a mean square, so its root is in volts. Averaging 11 samples leaves
    // about 0.30 of the noise: if the threshold were 2, noise of 5 V would allow 3.0 V, while
    // noise of 1 V would give 0.6 V and the floor, 1 V at 1000 V, would decide.
    const double rms = std::sqrt(m.bestError);
    const double allowed = std::max(Threshold(CheckId::Residual) * noise * SmoothedNoiseShare, ExportedResidualFloor * Vc);
    if (!(rms <= allowed)) {
        return Fail(CheckId::Residual, "rms residual " + G(rms) + " V (" + G(100.0 * rms / Vc) +
                                           " % of the charging voltage), at most " + G(allowed) + " V for noise of " +
                                           G(noise) + " V rms");
    }
    // Switch delay and offset exist just when the circuit fit got this far. Skipping them
    // otherwise cannot lead to a good verdict, because ExportedAgreement then fails on a circuit
    // fit that is not good.
    if (Measured(p)) {
        if (p.switchDelay < EarliestSwitch || p.switchDelay > Threshold(CheckId::SwitchInstant)) {
            return Fail(CheckId::SwitchInstant, "the switch closed " + G(p.switchDelay) +
                                                    " samples after the declared discharge index " +
                                                    std::to_string(s.dischargeIndex) + ", " + G(EarliestSwitch) +
                                                    " to " + G(Threshold(CheckId::SwitchInstant)) + " allowed");
        }
        // The noise-relative limit would become needlessly strict on a quiet record, so the floor
        // takes over there: 0.1 V at 1000 V.
        const double offsetAllowed = std::max(Threshold(CheckId::Offset) * noise, OffsetFloor * Vc);
        if (std::fabs(p.offset) > offsetAllowed) {
            return Fail(CheckId::Offset, "baseline offset " + G(p.offset) + " V, at most " + G(offsetAllowed) +
                                             " V for noise of " + G(noise) + " V rms");
        }
    }
    return std::nullopt;
}

// Agreement with a good circuit fit: the exported result is imprecise, not
// poor, when it differs by more than the circuit's uncertainty allows.
Outcome ExportedAgreement(const AnalysisWorkspace& w, const circuit::CircuitResult& p, const CircuitVerdict& circuit) {
    const MultiStartBlock& m = w.multiStart;
    // A good circuit verdict also guarantees that p.L is finite and positive, which the
    // percentages below need as their divisor.
    if (!circuit.good) {
        return Fail(CheckId::Agreement, "not confirmed: the circuit fit gives no good result (" + circuit.code + ")");
    }
    const double k = Threshold(CheckId::Agreement);
    // The uncertainty and the fixed share add up: for 100 µH with a sigma of 0.1 µH and a k of 3,
    // say, 0.3 + 0.5 = 0.8 µH are allowed. If sigma is not a number the comparison fails, so an
    // unknown uncertainty never confirms the result.
    const double allowedL = k * p.sigmaL + AgreementLShare * p.L;
    if (!(std::fabs(m.bestL - p.L) <= allowedL)) {
        return Fail(CheckId::Agreement, "L differs from the circuit fit's " + G(p.L * 1e6) + " \u00b5H by " +
                                            G(100.0 * (m.bestL - p.L) / p.L) + " %, at most " +
                                            G(100.0 * allowedL / p.L) + " % allowed");
    }
    // Three parts add up: for 0.5 ohm with a sigma of 0.01 ohm and a k of 3, say, 0.03 + 0.05 +
    // 0.025 = 0.105 ohm are allowed.
    const double allowedR = k * p.sigmaR + AgreementROhm + AgreementRShare * std::fabs(p.R);
    if (!(std::fabs(m.bestR - p.R) <= allowedR)) {
        return Fail(CheckId::Agreement, "R differs from the circuit fit's " + G(p.R) + " \u03a9 by " +
                                            G(m.bestR - p.R) + " \u03a9, at most " + G(allowedR) + " \u03a9 allowed");
    }
    return std::nullopt;
}

// ---- checks of the circuit fit -----------------------------------------------------

// The first trough of the fitted waveform after its peak: its sample, or -1
// when the waveform falls to the end of the record.
int FittedTrough(const std::vector<double>& waveform, int first) {
    const int n = static_cast<int>(waveform.size());
    if (first < 0 || first >= n) return -1;
    int peak = first;
    for (int k = first; k < n; ++k) {
        // The strict comparison keeps the earliest of equal maxima, so a flat top does not push
        // the start of the trough search later.
        if (waveform[static_cast<std::size_t>(k)] > waveform[static_cast<std::size_t>(peak)]) peak = k;
    }
    // The peak of a ringing comes within its first swing; the trough follows it.
    for (int k = peak + 1; k + 1 < n; ++k) {
        // The first sample whose successor is not lower. For 5, 9, 4, -3, -6, -2 the peak is at 1
        // and the answer is 4. One upward step is enough, which suits a fitted curve but would
        // stop at the first noise bump of a measured one.
        if (waveform[static_cast<std::size_t>(k + 1)] >= waveform[static_cast<std::size_t>(k)]) return k;
    }
    // The last sample has no successor to show a rise, so it is never taken for a trough.
    return -1;
}

Outcome CircuitChecks(const circuit::CircuitResult& r, const AnalysisSettings& s) {
    const double Vc = s.chargeVoltage;
    const double Cs = s.sourceCapacitance;
    for (double value : {r.L, r.R, r.Cx, r.V0, r.residualRms}) {
        if (!std::isfinite(value)) return Fail(CheckId::Finite, "the result is not finite");
    }
    if (r.L <= 0.0 || r.V0 <= 0.0) return Fail(CheckId::Finite, "L and V0 must be positive");
    if (r.iterationLimitReached) {
        return Fail(CheckId::IterationLimit, "the solver stopped at its limit after " + std::to_string(r.iterations) +
                                                 " iterations");
    }
    // Held samples relative to those the fit used: 30 against 3000 is 0.01. A fit that used none
    // gets 0, which avoids the division by zero.
    const double clipped = r.samplesUsed > 0 ? static_cast<double>(r.saturatedSamples) / r.samplesUsed : 0.0;
    if (clipped > Threshold(CheckId::Clipping)) {
        return Fail(CheckId::Clipping, std::to_string(r.saturatedSamples) + " samples (" + G(100.0 * clipped) +
                                           " %) are held at the extreme code, at most " +
                                           G(100.0 * Threshold(CheckId::Clipping)) + " % can be left out");
    }
    // Without a positive ringing frequency there is no period to measure; such a fit goes on to
    // the trough check instead.
    if (r.ringingFrequency > 0.0) {
        const double perPeriod = s.sampleRate / r.ringingFrequency;
        if (!(perPeriod >= Threshold(CheckId::Range))) {
            return Fail(CheckId::Range, G(perPeriod) + " samples per period, at least " +
                                            G(Threshold(CheckId::Range)) + " needed");
        }
    }
    const double noise = NoiseOf(r, Vc);
    // Rounded down to the sample at or before the switch: index 500 gives 500 for a delay of 0.3
    // and 499 for -0.4. The lower bound of 0 keeps it a valid start for FittedTrough.
    const int switchSample = std::max(0, static_cast<int>(std::floor(s.dischargeIndex + r.switchDelay)));
    const int trough = FittedTrough(r.waveform, switchSample);
    const int last = static_cast<int>(r.waveform.size()) - 1;
    if (trough < 0) return Fail(CheckId::Trough, "the fitted ringing has no trough inside the record");
    // Counted from the switch sample, not from the peak, so the margin below is an eighth of the
    // way from switch to trough: 50 samples for a switch at 500 and a trough at 900.
    const int peakToTrough = trough - switchSample;
    if (trough + std::max(TroughMarginSamples, peakToTrough / TroughMarginDivisor) > last) {
        return Fail(CheckId::Trough, "the fitted trough at sample " + std::to_string(trough) + " is the end of the record");
    }
    // Measured on the fitted waveform, whereas ExportedRecord uses the smoothed record's trough
    // value. NoiseOf keeps the divisor above zero.
    const double depth = (r.offset - r.waveform[static_cast<std::size_t>(trough)]) / noise;
    if (!(depth >= Threshold(CheckId::Trough))) {
        return Fail(CheckId::Trough, "the fitted trough lies " + G(depth) + " noise rms below the baseline, at least " +
                                         G(Threshold(CheckId::Trough)) + " needed");
    }
    // The full noise counts here, without the SmoothedNoiseShare that the exported check applies.
    // On a record with hardly any noise the floor decides, 0.05 V at 1000 V.
    const double allowed = std::max(Threshold(CheckId::Residual) * noise, CircuitResidualFloor * Vc);
    if (!(r.residualRms <= allowed)) {
        return Fail(CheckId::Residual, "rms residual " + G(r.residualRms) + " V is " + G(r.residualRms / noise) +
                                           " times the noise of " + G(noise) + " V rms, at most " + G(allowed) +
                                           " V allowed");
    }
    if (r.V0 < Threshold(CheckId::V0Vanishing) * Vc) {
        return Fail(CheckId::V0Vanishing, "V0 " + G(r.V0) + " V is " + G(100.0 * r.V0 / Vc) +
                                              " % of the charging voltage");
    }
    if (r.R < Threshold(CheckId::RAtBound)) return Fail(CheckId::RAtBound, "R " + G(r.R) + " \u03a9 is not positive");
    const double share = r.Cx / Cs;
    // A coil with almost no load can fit slightly below zero, so a negative Cx passes within its
    // uncertainty: with a sigma of 2 pF and a factor of 3, say, -5 pF passes and -7 pF fails.
    if (r.Cx < -Threshold(CheckId::Agreement) * r.sigmaCx || share > Threshold(CheckId::LoadShare)) {
        return Fail(CheckId::LoadShare, "Cx " + G(r.Cx * 1e12) + " pF is " + G(100.0 * share) +
                                            " % of the source capacitor, at most " +
                                            G(100.0 * Threshold(CheckId::LoadShare)) + " % is plausible");
    }
    // The fit determines the delay itself, so a switch far from the declared index is acceptable
    // here although ExportedRecord may refuse the same delay.
    if (std::fabs(r.switchDelay) > CircuitSwitchLimit) {
        return Fail(CheckId::SwitchInstant, "the switch found " + G(r.switchDelay) +
                                                " samples from the declared discharge index, at most " +
                                                G(CircuitSwitchLimit) + " allowed");
    }
    return std::nullopt;
}

// A record too fast for its rate or without its first trough lies outside
// the measurable range; the agreement alone makes a result imprecise.
VerdictKind KindOf(CheckId id) {
    if (id == CheckId::Range || id == CheckId::Trough) return VerdictKind::OutsideRange;
    if (id == CheckId::Agreement) return VerdictKind::Imprecise;
    return VerdictKind::PoorFit;
}

// Has to sort the ids the same way as KindOf, or text and kind would disagree. The parenthesis
// stays open for the callers, which add the check's code, "): " and the failure text.
std::string Lead(CheckId id) {
    if (id == CheckId::Range || id == CheckId::Trough) return "outside the measurable range (";
    if (id == CheckId::Agreement) return "imprecise (";
    return "poor fit (";
}

}  // namespace

const VerdictCheck& CheckOf(CheckId id) {
    for (const VerdictCheck& check : VerdictChecks) {
        if (check.id == id) return check;
    }
    // An id that no row carries gets the first row, so the table must not be empty and a new check
    // needs its row before Threshold can give its limit.
    return VerdictChecks.front();
}

// The switch has no default, which lets a compiler warn about an enumerator without a code; the
// last return serves values outside the enumeration.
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
    }
    return "unknown";
}

CircuitVerdict JudgeCircuit(const circuit::CircuitResult& result, const AnalysisSettings& settings) {
    using circuit::CircuitStatus;
    // Other statuses carry no result worth checking, so their own code and message become the
    // verdict.
    if (result.status != CircuitStatus::Fitted && result.status != CircuitStatus::NoConvergence) {
        return CircuitVerdict{false, circuit::CircuitStatusCode(result.status),
                              std::string(circuit::CircuitStatusCode(result.status)) + ": " + result.message,
                              CheckId::None};
    }
    // Runs for a fit that did not converge as well, so a concrete failure such as a missing trough
    // is reported in preference to the general lack of convergence.
    if (const Outcome failure = CircuitChecks(result, settings)) {
        const VerdictKind kind = KindOf(failure->id);
        return CircuitVerdict{false, VerdictCode(kind), Lead(failure->id) + CheckOf(failure->id).code + "): " + failure->text,
                              failure->id};
    }
    // A solver that did not converge without reaching its limit is no good fit either.
    if (result.status == CircuitStatus::NoConvergence) {
        return CircuitVerdict{false, circuit::CircuitStatusCode(result.status),
                              std::string(circuit::CircuitStatusCode(result.status)) + ": " + result.message,
                              CheckId::None};
    }
    // The code repeats what VerdictCode gives for GoodFit; the two must stay the same for readers
    // that compare codes.
    return CircuitVerdict{true, "good-fit", "good fit", CheckId::None};
}

Verdict JudgeAnalysis(const AnalysisWorkspace& w, const circuit::CircuitResult& physical) {
    if (std::optional<Verdict> verdict = JudgeSettings(w)) return *verdict;
    if (std::optional<Verdict> verdict = JudgeLandmarks(w)) return *verdict;
    if (std::optional<Verdict> verdict = JudgeSearch(w)) return *verdict;
    // The order carries meaning: ExportedRecord needs the finite, positive values that
    // ExportedValues establishes, and the agreement comes last, so "imprecise" is said of a result
    // that passed everything else.
    Outcome failure = ExportedValues(w);
    if (!failure) failure = ExportedRecord(w, physical);
    if (!failure) failure = ExportedAgreement(w, physical, JudgeCircuit(physical, w.settings));
    if (!failure) return Make(VerdictKind::GoodFit, "good fit");
    return Verdict{KindOf(failure->id), Lead(failure->id) + CheckOf(failure->id).code + "): " + failure->text,
                   failure->id};
}

// The rms residual as a share of the charging voltage: a mean square error of 4 V^2 at 1000 V
// gives 0.002. Without a search, a positive voltage or a non-negative error the answer is
// not-a-number, which WriteJson turns into null.
double RelativeResidual(const AnalysisWorkspace& workspace) {
    const MultiStartBlock& m = workspace.multiStart;
    const double scale = workspace.settings.chargeVoltage;
    if (m.bestIterations <= 0 || !(scale > 0.0) || !(m.bestError >= 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return std::sqrt(m.bestError) / scale;
}

}  // namespace coilfit::toolkit
