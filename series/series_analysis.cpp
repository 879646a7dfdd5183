/*
 * Runs a whole series: orders the pulses from their call settings, analyses them in parallel, and
 * then derives what only the sequence can tell. AnalyseSeries drives this and stops early when the
 * order is refused or a pulse missed its charge, leaving the reason in status and message.
 * Otherwise CompareAlong fills the pulses' relative fields, and breakdown, partial discharge and,
 * for repeated shots, repeatability are evaluated on the ordered pulses.
 */
#include "series/series_analysis.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "conditioning/run_analysis.h"
#include "toolkit/job_count.h"

namespace coilfit::series {
namespace {

constexpr double Percent = 100.0;
constexpr double NotANumber = std::numeric_limits<double>::quiet_NaN();

// Reads only the call parameters, so the order can be settled before any pulse is analysed. Entry
// i belongs to input i.
std::vector<PulseConditions> ConditionsOf(const std::vector<PulseInput>& pulses) {
    std::vector<PulseConditions> conditions;
    for (const PulseInput& p : pulses) {
        const toolkit::AnalysisCall& c = p.call;
        conditions.push_back({ChargeVoltageFromFactors(c.voltageFactor1, c.voltageFactor2, c.voltageFactor3),
                              SourceCapacitanceFromCode(c.capacitanceCode)});
    }
    return conditions;
}

// Seconds of a record after its switch instant, less a sample.
double HeldAfterSwitch(const lot::Waveform& w) {
    if (!(w.sampleRate > 0.0)) return 0.0;
    // For 1000 samples and a switch at 98, 900 sample steps remain. A switch near the end can make
    // this zero or negative, which the caller tests for.
    return (static_cast<double>(w.samples.size()) - 2.0 - w.switchInstant) / w.sampleRate;
}

// Each pulse against the first (frequency shift, z of f and R) and the one
// before it (the area of difference per volt of the charge).
void CompareAlong(std::vector<Pulse>& pulses, double earPeriods) {
    // Needs at least one pulse, since front() of an empty vector is undefined.
    const PulseValues& first = pulses.front().values;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        Pulse& p = pulses[k];
        const PulseValues& v = p.values;
        if (first.fitted && v.fitted) {
            p.frequencyShiftPercent = Percent * (v.frequency / first.frequency - 1.0);
            // Independent sigmas add in quadrature: 10030 Hz against 10000 Hz with sigmas 3 and 4
            // Hz gives z = 30 / 5 = 6, and a shift of 0.3 %.
            const double sf = std::hypot(v.sigmaFrequency, first.sigmaFrequency);
            const double sR = std::hypot(v.sigmaR, first.sigmaR);
            p.zFrequency = k == 0 ? 0.0 : sf > 0.0 ? (v.frequency - first.frequency) / sf : NotANumber;
            p.zR = k == 0 ? 0.0 : sR > 0.0 ? (v.R - first.R) / sR : NotANumber;
        }
        // The first pulse has no predecessor, so its earPercent stays NaN.
        if (k == 0) continue;
        const Pulse& previous = pulses[k - 1];
        lot::ComparedRecord before;
        before.waveform = previous.Waveform();
        if (previous.values.fitted) before.circuit = {true, previous.values.L, previous.values.R, 0.0, 0.0, previous.values.frequency};
        const double frequency = lot::RingingFrequency(before);
        // The window of the comparison, shortened to what both records hold.
        const lot::Waveform after = p.Waveform();
        const double held = std::min(HeldAfterSwitch(before.waveform), HeldAfterSwitch(after));
        if (frequency > 0.0 && held > 0.0) {
            // With earPeriods 10 and 50 kHz the window would be 200 µs; if the shorter record
            // holds 150 µs after its switch, 150 µs is used.
            p.earPercent = lot::ErrorAreaRatio(before.waveform, after, std::min(earPeriods / frequency, held));
        }
    }
}

std::string Volts(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%.4g V", v);
    return text;
}

PartialDischarge PartialDischargeOf(const std::vector<Pulse>& pulses) {
    PartialDischarge d;
    std::vector<int> counts;
    for (const Pulse& p : pulses) counts.push_back(static_cast<int>(p.discharges.events.size()));
    d.pulse = InceptionPulse(counts);
    // A negative index means that the last pulse has no bursts, or that there are no pulses.
    // Counts 0, 1, 0 therefore report bursts in one pulse but no inception.
    if (d.pulse < 0) {
        int some = 0;
        for (int c : counts) some += c > 0 ? 1 : 0;
        d.conclusion = some == 0 ? "no partial discharge in any pulse"
                                 : "bursts in " + std::to_string(some) +
                                       (some == 1 ? " pulse" : " pulses") + " but not in the last: no partial discharge that sets in";
        return d;
    }
    d.detected = true;
    const Pulse& at = pulses[static_cast<std::size_t>(d.pulse)];
    d.inceptionVoltage = at.values.chargeVoltage;
    const std::size_t later = pulses.size() - 1 - static_cast<std::size_t>(d.pulse);
    d.conclusion = "partial discharge sets in at pulse " + std::to_string(d.pulse + 1) + " (" + Volts(d.inceptionVoltage) +
                   "): " + std::to_string(at.discharges.events.size()) +
                   (at.discharges.events.size() == 1 ? " burst there" : " bursts there") +
                   (later == 0 ? std::string() : ", and bursts in every pulse after it");
    return d;
}

// Each pulse on its own workspace, on up to options.jobs threads; in the
// order of the series.
std::vector<Pulse> AnalysePulses(std::vector<PulseInput>& inputs, const std::vector<std::size_t>& order,
                                 const SeriesOptions& options) {
    std::vector<Pulse> pulses(order.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        try {
            const auto workspace = std::make_unique<AnalysisWorkspace>();
            // The atomic increment hands each k to one thread, so each slot of pulses has a single
            // writer and needs no lock; storing by k keeps the series order whichever pulse
            // finishes first. The input is moved from, so order must not name one twice.
            for (std::size_t k = next++; k < order.size(); k = next++) {
                pulses[k] = AnalysePulse(*workspace, std::move(inputs[order[k]]), options.pulse);
            }
        } catch (...) {
            // An exception leaving a thread's function would end the program, so the first one is
            // kept for the caller. Pushing next to the end stops the other threads after their
            // current pulse.
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = order.size();
        }
    };
    // At least one job, even for an empty order, and no more than there are pulses. The calling
    // thread is one of them, which is why the loop below starts at 1.
    const int jobs = std::clamp(options.jobs > 0 ? options.jobs : toolkit::DefaultJobCount(), 1,
                                std::max(1, static_cast<int>(order.size())));
    std::vector<std::thread> workers;
    for (int j = 1; j < jobs; ++j) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for: the others share the work
        }
    }
    work();
    // The threads refer to local variables of this function, so they are joined before it returns
    // or rethrows; after that, failure can be read without the lock.
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
    return pulses;
}

}  // namespace

SeriesResult AnalyseSeries(SeriesProblem problem, const SeriesOptions& options) {
    SeriesResult result;
    // The conditions have to be taken before AnalysePulses moves the inputs out.
    const Ordering ordering = OrderSeries(ConditionsOf(problem.pulses));
    result.status = ordering.status;
    result.message = ordering.message;
    if (ordering.status != OrderingStatus::Ordered) return result;
    result.kind = ordering.kind;
    result.pulses = AnalysePulses(problem.pulses, ordering.order, options);
    // Pulses that missed their charge are no steps of one ramp or shots of one repeat.
    for (const Pulse& p : result.pulses) {
        // Checked after the analysis because the warning comes from the circuit verdict. The
        // pulses stay in the result, but their relative fields are still NaN.
        for (const toolkit::VerdictWarning& w : p.record.physicalVerdict.warnings) {
            if (w.code != toolkit::AmplitudeOffTargetCode) continue;
            result.status = OrderingStatus::AmplitudeOffTarget;
            result.message = p.name + ": " + w.text + "; a series compares only pulses that reached their charge";
            return result;
        }
    }
    CompareAlong(result.pulses, options.earPeriods);
    std::vector<PulseValues> values;
    for (const Pulse& p : result.pulses) values.push_back(p.values);
    result.breakdown = FindBreakdown(values, options.breakdown);
    result.partialDischarge = PartialDischargeOf(result.pulses);
    if (result.kind == SeriesKind::Repeat) result.repeatability = RepeatabilityOf(values, options.repeatability);
    return result;
}

}  // namespace coilfit::series
