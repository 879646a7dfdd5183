#include "circuit/classic_estimate.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace coilfit::circuit {
namespace {

// Crossings and extrema the estimate needs at least: two crossings give a
// half period, two extrema a decay.
constexpr int MinimumCrossings = 2;
constexpr int MinimumExtrema = 2;
// Half periods that the ringing's first ones fix; later crossings whose
// spacing strays further than RegularSpacing from theirs are noise crossing
// the band after the ringing has died away, and end the reading.
constexpr int ReferenceHalfPeriods = 3;
constexpr double RegularSpacing = 0.25;

struct Extremum {
    double time;       // samples
    double magnitude;  // volts from the baseline
};

// Least-squares slope of ln|v| over time: the envelope's decay rate, per sample.
double DecayPerSample(const std::vector<Extremum>& extrema) {
    double meanT = 0.0, meanY = 0.0;
    for (const Extremum& e : extrema) {
        meanT += e.time;
        meanY += std::log(e.magnitude);
    }
    const double n = static_cast<double>(extrema.size());
    meanT /= n;
    meanY /= n;
    double sTT = 0.0, sTY = 0.0;
    for (const Extremum& e : extrema) {
        sTT += (e.time - meanT) * (e.time - meanT);
        sTY += (e.time - meanT) * (std::log(e.magnitude) - meanY);
    }
    return sTT > 0.0 ? -sTY / sTT : 0.0;
}

// Crossings (and the extrema between them, extrema[j] between crossings[j]
// and [j + 1]) up to the first spacing that is not a half period of the
// ringing: the median of the first spacings, within RegularSpacing.
void KeepRegularCrossings(std::vector<double>& crossings, std::vector<Extremum>& extrema) {
    if (crossings.size() < 3) return;
    std::vector<double> first;
    for (std::size_t i = 1; i < crossings.size() && first.size() < ReferenceHalfPeriods; ++i) {
        first.push_back(crossings[i] - crossings[i - 1]);
    }
    std::sort(first.begin(), first.end());
    const double half = first[first.size() / 2];
    std::size_t keep = 1;
    while (keep < crossings.size() && std::abs(crossings[keep] - crossings[keep - 1] - half) <= RegularSpacing * half) {
        ++keep;
    }
    crossings.resize(std::max<std::size_t>(keep, MinimumCrossings));
    if (extrema.size() > crossings.size() - 1) extrema.resize(crossings.size() - 1);
}

}  // namespace

ClassicEstimate EstimateClassic(std::span<const double> samples, std::span<const unsigned char> excluded, int begin,
                                int end, double baseline, double hysteresis, double sampleRate,
                                double sourceCapacitance, double sourceResistance) {
    ClassicEstimate e;
    std::vector<double> crossings;  // sample times, interpolated
    std::vector<Extremum> extrema;
    int side = 0;              // +1 above the band, -1 below, 0 not yet
    int previous = -1;         // last usable sample
    double previousValue = 0.0;
    double lastChange = 0.0;   // interpolated time of the latest sign change
    Extremum peak{0.0, 0.0};   // largest swing since the last crossing
    for (int k = begin; k < end; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        const double v = samples[static_cast<std::size_t>(k)] - baseline;
        if (previous >= 0 && (previousValue > 0.0) != (v > 0.0)) {
            lastChange = previous + previousValue / (previousValue - v) * (k - previous);
        }
        previous = k;
        previousValue = v;
        const int now = v > hysteresis ? 1 : v < -hysteresis ? -1 : 0;
        if (now != 0 && now != side) {
            // A swing through the band: a crossing at its latest sign change.
            if (side != 0) {
                crossings.push_back(lastChange);
                if (crossings.size() >= 2) extrema.push_back(peak);
                peak = Extremum{static_cast<double>(k), 0.0};
            }
            side = now;
        }
        if (side != 0 && (v > 0.0) == (side > 0) && std::abs(v) > peak.magnitude) {
            peak = Extremum{static_cast<double>(k), std::abs(v)};
        }
    }
    KeepRegularCrossings(crossings, extrema);
    e.crossings = static_cast<int>(crossings.size());
    e.extrema = static_cast<int>(extrema.size());
    if (e.crossings < MinimumCrossings) return e;
    const double halfPeriod = (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
    if (!(halfPeriod > 0.0)) return e;
    e.period = 2.0 * halfPeriod / sampleRate;
    e.omega = 2.0 * std::numbers::pi / e.period;
    if (e.extrema < MinimumExtrema) return e;
    e.alpha = DecayPerSample(extrema) * sampleRate;
    if (!(e.alpha > 0.0)) return e;
    e.L = 1.0 / (sourceCapacitance * (e.omega * e.omega + e.alpha * e.alpha));
    e.R = 2.0 * e.alpha * e.L - sourceResistance;
    e.usable = std::isfinite(e.L) && e.L > 0.0 && std::isfinite(e.R);
    return e;
}

}  // namespace coilfit::circuit
