/*
 * Decides whether a series of fitted pulses shows a lasting step change in the circuit, and words
 * the reason as text. FindBreakdown runs ChangeOf twice over: first with each pulse against the
 * first one, then, within the changed run at the end, with neighbouring pulses. ChangeOf in turn
 * lets Beyond weigh each difference against its combined sigma and a minimum. LoopUncertaintyOf
 * and FindSlowComponent stand apart from that path: one propagates fit errors to damping and
 * frequency, the other looks for an offset left in the fit residuals. The functions share no state
 * and return their results by value.
 */
#include "series/breakdown.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace coilfit::series {
namespace {

constexpr double Percent = 100.0;

// The format must consume exactly two doubles; text beyond 159 characters is cut off by snprintf,
// not overrun.
std::string Format(const char* format, double a, double b) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string Voltage(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%.4g V", v);
    return text;
}

// A change of `delta` with combined sigma `sigma` beyond the options and `minimum`.
bool Beyond(double delta, double sigma, double minimum, const BreakdownOptions& options) {
    // Both limits must be passed: with sigmas 3, sigma 0.5 and minimum 1, a delta of 1.6 counts
    // but 1.2 does not. A NaN delta or sigma makes the comparison false, so an unknown uncertainty
    // never counts as a change.
    return std::abs(delta) > options.sigmas * sigma && std::abs(delta) > minimum;
}

std::string Direction(double delta, const char* up, const char* down) { return delta > 0.0 ? up : down; }

}  // namespace

// First-order error propagation: each variance is the sum of squared partial derivatives times
// variances, plus twice the covariance term. sourceResistance and sourceCapacitance are taken as
// exact.
LoopUncertainty LoopUncertaintyOf(double L, double sigmaL, double R, double sigmaR, double correlationLR,
                                  double frequency, double sourceCapacitance, double sourceResistance) {
    LoopUncertainty u;
    const double total = R + sourceResistance;
    u.damping = total / (2.0 * L);
    // alpha = Rt / 2L: d alpha/dL = -alpha/L, d alpha/dR = 1/2L
    const double aL = -u.damping / L, aR = 1.0 / (2.0 * L);
    const double covLR = correlationLR * sigmaL * sigmaR;
    // The derivatives have opposite signs, so a positive correlation shrinks the result: 1% errors
    // on both L and the total resistance give about 1.4% uncorrelated, but 0 at correlation 1 when
    // only R contributes resistance. Rounding can push such a cancelled sum slightly below zero,
    // and the clamp keeps sqrt from returning NaN.
    u.sigmaDamping = std::sqrt(std::max(aL * aL * sigmaL * sigmaL + aR * aR * sigmaR * sigmaR + 2.0 * aL * aR * covLR, 0.0));
    // w^2 = 1/(L Cs) - alpha^2: d w^2/dL = -1/(L^2 Cs) + 2 alpha^2/L, d w^2/dR = -alpha/L
    const double w2 = 1.0 / (L * sourceCapacitance) - u.damping * u.damping;
    // Without a positive w^2 the loop does not ring and the division by w2 below has no meaning.
    // The negated tests also catch NaN; sigmaDamping is already set and stays valid for the
    // caller.
    if (!(w2 > 0.0) || !(frequency > 0.0)) {
        u.sigmaFrequency = std::numeric_limits<double>::quiet_NaN();
        return u;
    }
    // Dividing by 2 w^2 turns the derivative of w^2 into a relative change of w, which equals the
    // relative change of frequency, so no factor of 2 pi is needed.
    const double fL = (-1.0 / (L * L * sourceCapacitance) + 2.0 * u.damping * u.damping / L) / (2.0 * w2);
    const double fR = (-u.damping / L) / (2.0 * w2);
    const double relative = std::sqrt(std::max(fL * fL * sigmaL * sigmaL + fR * fR * sigmaR * sigmaR + 2.0 * fL * fR * covLR, 0.0));
    u.sigmaFrequency = frequency * relative;
    return u;
}

// Averages the residual over whole ringing periods, so that an oscillating misfit largely cancels
// and a slow offset remains.
SlowComponent FindSlowComponent(std::span<const double> samples, std::span<const double> fitted,
                                std::span<const unsigned char> excluded, int switchIndex, double samplesPerPeriod,
                                double noise, double chargeVoltage, const SlowComponentOptions& options) {
    SlowComponent slow;
    const int n = static_cast<int>(std::min(samples.size(), fitted.size()));
    // The negated comparison rejects NaN as well, and the finite check comes before lround needs a
    // representable value.
    if (!(samplesPerPeriod >= 2.0) || !std::isfinite(samplesPerPeriod) || samplesPerPeriod > n) return slow;
    const int period = static_cast<int>(std::lround(samplesPerPeriod));
    // The period whose mean residual lies the most sigma away from zero.
    double worstScore = -1.0;
    // Windows do not overlap, and an incomplete one at the end is dropped: with n 100, a start of
    // 15 and period 20 they begin at 15, 35, 55 and 75.
    for (int start = std::max(switchIndex + std::max(options.guardSamples, 0), 0); start + period <= n; start += period) {
        double sum = 0.0;
        int count = 0;
        for (int k = start; k < start + period; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            // The mask may be shorter than the samples; those past its end count as included.
            if (i < excluded.size() && excluded[i]) continue;
            sum += samples[i] - fitted[i];
            ++count;
        }
        if (count < period / 2 || count == 0) continue;
        const double mean = std::abs(sum / count);
        // The mean of count samples has its noise reduced by sqrt(count): noise 0.1 over 25
        // samples gives 0.02, so a mean of 0.1 scores 5.
        const double sigma = noise / std::sqrt(static_cast<double>(count));
        const double score = sigma > 0.0 ? mean / sigma : 0.0;
        if (score > worstScore) {
            worstScore = score;
            slow.amplitude = mean;
            slow.sigma = sigma;
        }
    }
    slow.found = worstScore > options.sigmas && slow.amplitude > options.chargeFraction * chargeVoltage;
    return slow;
}
// The comparison is not symmetric: an unfitted reference yields no change, while an unfitted pulse
// against a fitted reference is a change in itself.
PulseChange ChangeOf(const PulseValues& ref, const PulseValues& p, const BreakdownOptions& options) {
    PulseChange change;
    if (!ref.fitted) return change;
    if (!p.fitted) {
        change.changed = true;
        change.reason = "no circuit fit (" + p.fitMessage + ")";
        return change;
    }
    std::vector<std::string> parts;
    const double df = p.frequency - ref.frequency;
    if (Beyond(df, std::hypot(p.sigmaFrequency, ref.sigmaFrequency),
               options.minimumFrequencyShiftPercent / Percent * ref.frequency, options)) {
        parts.push_back("the ringing frequency " + Direction(df, "rose", "fell") +
                        Format(" by %.3g %% (%.3g combined sigma)", Percent * std::abs(df) / ref.frequency,
                               std::abs(df) / std::hypot(p.sigmaFrequency, ref.sigmaFrequency)));
    }
    // If either pulse is discharging, only the frequency is compared; R, damping and the slow
    // component are left out.
    const bool discharging = p.discharging || ref.discharging;
    const double dR = p.R - ref.R;
    if (!discharging && Beyond(dR, std::hypot(p.sigmaR, ref.sigmaR),
               options.minimumResistanceChange + options.minimumResistanceChangePercent / Percent * std::abs(ref.R),
               options)) {
        parts.push_back("R " + Direction(dR, "rose", "fell") +
                        Format(" by %.3g ohm (%.3g combined sigma)", std::abs(dR), std::abs(dR) / std::hypot(p.sigmaR, ref.sigmaR)));
    }
    const double da = p.damping - ref.damping;
    if (!discharging && Beyond(da, std::hypot(p.sigmaDamping, ref.sigmaDamping),
               options.minimumDampingChangePercent / Percent * ref.damping, options)) {
        parts.push_back("the damping " + Direction(da, "rose", "fell") +
                        Format(" by %.3g %% (%.3g combined sigma)", Percent * std::abs(da) / ref.damping,
                               std::abs(da) / std::hypot(p.sigmaDamping, ref.sigmaDamping)));
    }
    if (!discharging && p.slowComponent && !ref.slowComponent) {
        parts.push_back("a slow exponential lies under the ringing that the lumped circuit does not describe, so its L and R are not the coil's");
    }
    change.changed = !parts.empty();
    // Joins the parts as "a", "a and b" or "a, b and c".
    for (std::size_t k = 0; k < parts.size(); ++k) change.reason += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
    return change;
}

BreakdownResult FindBreakdown(std::span<const PulseValues> pulses, const BreakdownOptions& options) {
    BreakdownResult result;
    if (pulses.empty()) return result;
    if (!pulses[0].fitted) {
        result.reason = "the first pulse has no circuit fit to compare the others with (" + pulses[0].fitMessage + ")";
        return result;
    }
    std::vector<PulseChange> changes;
    for (const PulseValues& p : pulses) changes.push_back(ChangeOf(pulses[0], p, options));
    // The first pulse of the run of changed pulses that lasts to the end, and
    // that differs from the pulse before it too: a breakdown is a step, where
    // a drift or a loss that grows with the voltage creeps.
    int run = -1;
    // Walks back from the last pulse, so one unchanged last pulse leaves run at -1. With indices
    // 1, 3, 4 and 5 of six changed, run ends at 3 and the isolated change at 1 is ignored.
    for (int k = static_cast<int>(pulses.size()) - 1; k >= 1 && changes[static_cast<std::size_t>(k)].changed; --k) run = k;
    int first = -1;
    for (int k = std::max(run, 1); run >= 1 && k < static_cast<int>(pulses.size()) && first < 0; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        // The pulse before run is unchanged against the first and therefore fitted, so this first
        // comparison has a usable reference.
        if (ChangeOf(pulses[i - 1], pulses[i], options).changed) first = k;
    }
    if (first < 0) {
        int transient = -1;
        for (std::size_t k = 1; k < changes.size() && transient < 0; ++k) {
            if (changes[k].changed) transient = static_cast<int>(k);
        }
        // A run without a step is reported before any isolated change. In the next branch run is
        // -1, so the last pulse is unchanged and the wording about a later pulse holds.
        if (run >= 1) {
            result.reason = "pulses " + std::to_string(run + 1) + " to " + std::to_string(pulses.size()) + " differ from the first (" +
                            changes[static_cast<std::size_t>(run)].reason +
                            "), but by no step from one pulse to the next: a drift, not a breakdown";
        } else if (transient >= 1) {
            result.reason = "pulse " + std::to_string(transient + 1) + " changed (" + changes[static_cast<std::size_t>(transient)].reason +
                            ") but a later pulse did not: no lasting change";
        } else {
            result.reason = "no pulse changed from the first beyond " +
                            Format("%.3g combined sigma and the minimum shift of %.3g %%", options.sigmas, options.minimumFrequencyShiftPercent);
        }
        return result;
    }
    const std::size_t at = static_cast<std::size_t>(first);
    result.detected = true;
    result.pulse = first;
    result.lastGood = first - 1;
    const std::size_t later = pulses.size() - 1 - at;
    // Result fields are zero-based but the text counts from one, so plain `first` is the number of
    // the pulse before: index 3 reads as pulse 4, with last good pulse 3.
    result.reason = "at pulse " + std::to_string(first + 1) + " (" + Voltage(pulses[at].chargeVoltage) + ") " +
                    changes[at].reason + " against the first pulse, in a step from the pulse before" +
                    (later == 0 ? std::string(", in the last pulse of the series")
                                : ", and it stays changed in the " + std::to_string(later) +
                                      (later == 1 ? " pulse" : " pulses") + " after it") +
                    "; the last good pulse is " + std::to_string(first) + " (" +
                    Voltage(pulses[at - 1].chargeVoltage) + ")";
    return result;
}

}  // namespace coilfit::series
