/*
 * Compares the ringing of a record with that of a master: error area over a window, period offset,
 * and differences in L and R, each in percent. CompareWithMaster drives the rest: the master's
 * ringing frequency sets the window length, ErrorAreaRatio aligns both waveforms at their switch
 * instants, and the fits supply L and R. A value that cannot be determined is NaN, passes through
 * the arithmetic as such and fails any limit set on it. The functions share no mutable state.
 */
#include "lot/comparison.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coilfit::lot {
namespace {

constexpr double NotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double Percent = 100.0;

// A NaN rate or scale fails too, since it compares false with 0. The samples themselves are not
// examined here.
bool Usable(const Waveform& w) {
    return !w.samples.empty() && w.sampleRate > 0.0 && w.voltageScale > 0.0 && std::isfinite(w.switchInstant) &&
           std::isfinite(w.baseline);
}

// The first sample at or after the switch, within the record.
std::size_t FirstAfterSwitch(const Waveform& w) {
    // A switch at 10.3 gives sample 11, one at exactly 10.0 gives sample 10.
    const double first = std::ceil(w.switchInstant);
    if (!(first > 0.0)) return 0;
    // Tested before the cast, which is undefined for a double too large for size_t. The size as
    // result means that no sample follows the switch.
    if (first >= static_cast<double>(w.samples.size())) return w.samples.size();
    return static_cast<std::size_t>(first);
}

// Baseline-corrected value per volt of the test at a fractional sample
// position inside the record: linear between the neighbours.
double ScaledAt(const Waveform& w, double position) {
    // The cast truncates, so the position must lie between 0 and the last index; both callers
    // check that first. At 4.25 between samples of 2 V and 6 V, v becomes 2 + 0.25 * 4 = 3 V.
    const std::size_t k = static_cast<std::size_t>(position);
    const double weight = position - static_cast<double>(k);
    double v = w.samples[k];
    if (weight > 0.0 && k + 1 < w.samples.size()) v += weight * (w.samples[k + 1] - v);
    return (v - w.baseline) / w.voltageScale;
}

// Whether a limit on `value` holds: a value that is not known fails.
void Check(const std::optional<double>& limit, double value, const char* name, std::vector<std::string>& failed) {
    // Written as a negated <= so that NaN counts as a failure. The magnitude is tested: -3 fails a
    // limit of 2.5 just as +3 does. An unset limit is skipped.
    if (limit && !(std::fabs(value) <= *limit)) failed.emplace_back(name);
}

}  // namespace

const char* ComparisonStatusCode(ComparisonStatus status) {
    switch (status) {
        case ComparisonStatus::Compared:
            return "compared";
        case ComparisonStatus::InvalidWaveform:
            return "invalid-waveform";
        case ComparisonStatus::NoMasterPeriod:
            return "no-master-period";
        case ComparisonStatus::NoRecordPeriod:
            return "no-record-period";
        case ComparisonStatus::WindowOutsideRecord:
            return "window-outside-record";
        case ComparisonStatus::NoFit:
            return "no-fit";
    }
    return "unknown";
}

const char* SourceCode(Source source) {
    switch (source) {
        case Source::None:
            return "none";
        case Source::CircuitFit:
            return "circuit-fit";
        case Source::ZeroCrossings:
            return "zero-crossings";
        case Source::ExportedFit:
            return "exported-fit";
    }
    return "unknown";
}

// Takes the mean spacing of the zero crossings after the switch, and stops once a lobe's swing
// falls below a set fraction of the first one's. Returns NaN if fewer than three crossings were
// found.
double ZeroCrossingFrequency(const Waveform& w) {
    if (!Usable(w)) return NotANumber;
    const std::size_t first = FirstAfterSwitch(w);
    if (first + 1 >= w.samples.size()) return NotANumber;
    // Crossings c0, c1, ... and the largest |v| of the lobe that ends at each.
    double firstSwing = 0.0, swing = 0.0;
    double firstCrossing = 0.0, lastCrossing = 0.0;
    int crossings = 0;
    double previous = w.samples[first] - w.baseline;
    swing = std::fabs(previous);
    for (std::size_t k = first + 1; k < w.samples.size(); ++k) {
        const double v = w.samples[k] - w.baseline;
        if (!std::isfinite(v)) return NotANumber;
        // Zero counts as not positive, so a sample of exactly 0 yields one crossing, not two: 2,
        // 0, -2 crosses once, at the middle sample. The two values differ whenever this holds, so
        // the division below has a nonzero divisor.
        if ((previous > 0.0) != (v > 0.0)) {
            if (crossings == 0) {
                // The lobe between the switch and the first crossing is the yardstick for the
                // later ones.
                firstSwing = swing;
            } else if (!(swing >= ZeroCrossingSwingFraction * firstSwing)) {
                break;  // the ringing has sunk into the noise
            }
            // c = k - 1 + v[k-1] / (v[k-1] - v[k]): linear between the samples.
            const double at = static_cast<double>(k - 1) + previous / (previous - v);
            if (crossings == 0) firstCrossing = at;
            lastCrossing = at;
            ++crossings;
            // Starts the next lobe; the current sample already belongs to it and is counted just
            // below.
            swing = 0.0;
        }
        swing = std::max(swing, std::fabs(v));
        previous = v;
    }
    // Three crossings span one full period. Crossings at 10, 35 and 60 give 2 * 50 / 2 = 50
    // samples, which at 10 MHz is 200 kHz.
    if (crossings < 3 || !(lastCrossing > firstCrossing)) return NotANumber;
    // Successive crossings lie half a period apart.
    const double period = 2.0 * (lastCrossing - firstCrossing) / static_cast<double>(crossings - 1);
    return w.sampleRate / period;
}

// Prefers the circuit fit's frequency and falls back on counting crossings. `source` may be null;
// it is set to None when neither gives a positive frequency.
double RingingFrequency(const ComparedRecord& record, Source* source) {
    if (record.circuit.usable && record.circuit.ringingFrequency > 0.0 &&
        std::isfinite(record.circuit.ringingFrequency)) {
        if (source) *source = Source::CircuitFit;
        return record.circuit.ringingFrequency;
    }
    const double frequency = ZeroCrossingFrequency(record.waveform);
    if (source) *source = frequency > 0.0 ? Source::ZeroCrossings : Source::None;
    return frequency;
}

// Sums |record - master| and |master| over the master's samples in the window and returns their
// ratio in percent. Both sums use the same sample spacing, so it cancels.
double ErrorAreaRatio(const Waveform& master, const Waveform& record, double windowSeconds) {
    if (!Usable(master) || !Usable(record) || !(windowSeconds > 0.0) || !std::isfinite(windowSeconds)) {
        return NotANumber;
    }
    const double end = master.switchInstant + windowSeconds * master.sampleRate;
    const double lastMaster = static_cast<double>(master.samples.size() - 1);
    const double lastRecord = static_cast<double>(record.samples.size() - 1);
    // Also keeps the cast of `end` and the indexing below within the master's samples.
    if (!(end <= lastMaster) || master.switchInstant < 0.0) return NotANumber;
    const std::size_t first = FirstAfterSwitch(master);
    const std::size_t last = static_cast<std::size_t>(end);
    // Record samples per master sample: exactly 1 for equal rates, so a record
    // compared with itself meets its own samples.
    const double stretch = record.sampleRate / master.sampleRate;
    double difference = 0.0, area = 0.0;
    for (std::size_t k = first; k <= last; ++k) {
        // With the master at 10 MHz switching at 100 and the record at 20 MHz switching at 205,
        // master sample 103 meets record position 205 + 3 * 2 = 211.
        const double position = record.switchInstant + (static_cast<double>(k) - master.switchInstant) * stretch;
        // A record that covers only part of the window gives no result, rather than a ratio over a
        // shorter one.
        if (!(position >= 0.0 && position <= lastRecord)) return NotANumber;
        const double m = (master.samples[k] - master.baseline) / master.voltageScale;
        difference += std::fabs(ScaledAt(record, position) - m);
        area += std::fabs(m);
    }
    // Catches a flat master, a window that holds no sample, and NaN from the samples.
    if (!(area > 0.0)) return NotANumber;
    return Percent * difference / area;
}

// The reverse mapping of ErrorAreaRatio: for each record sample, the master's value at the same
// time from the switch, brought to the record's voltage scale and baseline. Points the master does
// not cover stay NaN.
std::vector<double> MasterOverlay(const Waveform& master, const Waveform& record) {
    std::vector<double> overlay(record.samples.size(), NotANumber);
    if (!Usable(master) || !Usable(record)) return overlay;
    const double stretch = master.sampleRate / record.sampleRate;
    const double lastMaster = static_cast<double>(master.samples.size() - 1);
    for (std::size_t k = 0; k < overlay.size(); ++k) {
        const double position = master.switchInstant + (static_cast<double>(k) - record.switchInstant) * stretch;
        if (position >= 0.0 && position <= lastMaster) {
            overlay[k] = ScaledAt(master, position) * record.voltageScale + record.baseline;
        }
    }
    return overlay;
}

// The deviations are combined as independent. For a = 1.02 and b = 1.00, each with sigma 0.01, the
// result is 2 % with a sigma of about 1.43 %.
RelativeDifference RelativeDifferenceOf(double a, double sigmaA, double b, double sigmaB) {
    const double ratio = a / b;
    // sigma(a/b) / (a/b) = sqrt((sa/a)^2 + (sb/b)^2)
    const double relative = std::hypot(sigmaA / a, sigmaB / b);
    return RelativeDifference{Percent * (ratio - 1.0), Percent * std::fabs(ratio) * relative};
}

ComparisonResult CompareWithMaster(const ComparedRecord& master, const ComparedRecord& record,
                                   const ComparisonOptions& options) {
    ComparisonResult result;
    result.earPercent = result.periodOffsetPercent = NotANumber;
    result.deltaLPercent = result.sigmaDeltaLPercent = NotANumber;
    result.deltaRPercent = result.sigmaDeltaRPercent = NotANumber;
    // Collects every reason found, so that one missing quantity does not stop the others from
    // being computed.
    std::vector<ComparisonStatus> missing;
    if (!Usable(master.waveform) || !Usable(record.waveform)) {
        missing.push_back(ComparisonStatus::InvalidWaveform);
    } else {
        const double masterFrequency = RingingFrequency(master);
        if (!(masterFrequency > 0.0)) {
            missing.push_back(ComparisonStatus::NoMasterPeriod);
        } else {
            // The window is counted in the master's periods, so every record compared with this
            // master under the same options is judged over the same time span.
            result.earPercent =
                ErrorAreaRatio(master.waveform, record.waveform, options.windowPeriods / masterFrequency);
            if (std::isnan(result.earPercent)) missing.push_back(ComparisonStatus::WindowOutsideRecord);
            const double frequency = RingingFrequency(record, &result.periodSource);
            // T / Tmaster = fmaster / f
            result.periodOffsetPercent = Percent * (masterFrequency / frequency - 1.0);
            // A NaN record frequency ends up here. Otherwise a positive offset means a longer
            // period than the master's: 200 kHz against 190 kHz gives about +5.26 %.
            if (!std::isfinite(result.periodOffsetPercent)) {
                result.periodOffsetPercent = NotANumber;
                result.periodSource = Source::None;
                missing.push_back(ComparisonStatus::NoRecordPeriod);
            }
        }
    }
    // Both from the circuit fit where both have one; otherwise both from the
    // exported analysis, whose deviations are not known.
    const FitValues* a = nullptr;
    const FitValues* b = nullptr;
    // `a` is the record and `b` the master. A circuit fit is not set against an exported one, so
    // both sides come from the same method.
    if (record.circuit.usable && master.circuit.usable) {
        a = &record.circuit, b = &master.circuit, result.deltaSource = Source::CircuitFit;
    } else if (record.exported.usable && master.exported.usable) {
        a = &record.exported, b = &master.exported, result.deltaSource = Source::ExportedFit;
    }
    // The master's L and R are the divisors, so both must be positive.
    if (a && b && b->L > 0.0 && b->R > 0.0) {
        const bool sigmas = result.deltaSource == Source::CircuitFit;
        const RelativeDifference dL = RelativeDifferenceOf(a->L, a->sigmaL, b->L, b->sigmaL);
        const RelativeDifference dR = RelativeDifferenceOf(a->R, a->sigmaR, b->R, b->sigmaR);
        result.deltaLPercent = dL.percent;
        result.deltaRPercent = dR.percent;
        result.sigmaDeltaLPercent = sigmas ? dL.sigmaPercent : NotANumber;
        result.sigmaDeltaRPercent = sigmas ? dR.sigmaPercent : NotANumber;
    } else {
        result.deltaSource = Source::None;
        missing.push_back(ComparisonStatus::NoFit);
    }
    // The smallest enumerator wins, so the declaration order of ComparisonStatus ranks the
    // reasons; reordering it changes which one is reported.
    if (!missing.empty()) result.status = *std::min_element(missing.begin(), missing.end());
    const ComparisonLimits& limits = options.limits;
    result.limitsChecked = limits.Any();
    // Limits are checked even when something is missing: a limit on a value left at NaN is then
    // listed as failed.
    Check(limits.ear, result.earPercent, EarLimitName, result.failedLimits);
    Check(limits.period, result.periodOffsetPercent, PeriodLimitName, result.failedLimits);
    Check(limits.L, result.deltaLPercent, LLimitName, result.failedLimits);
    Check(limits.R, result.deltaRPercent, RLimitName, result.failedLimits);
    return result;
}

}  // namespace coilfit::lot
