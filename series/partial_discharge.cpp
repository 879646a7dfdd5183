/*
 * Finds short bursts in a record by comparing it with its fitted curve. FindDischarges takes the
 * residual after the switch instant, removes its slow part with a running median, estimates a
 * robust sigma and gathers the samples beyond a multiple of it into events. DischargeMask turns
 * such events into per-sample flags, and InceptionPulse works on the burst counts of a whole
 * series. The functions keep no state between calls.
 */
#include "series/partial_discharge.h"

#include <algorithm>
#include <cmath>

#include "lot/lot_limits.h"

namespace coilfit::series {
namespace {

// The share of the largest high-passed residuals the trimmed rms leaves out.
constexpr double TrimmedShare = 0.01;

// Takes the upper middle value for an even count and reorders its argument, so callers pass a
// scratch copy. The vector must not be empty.
double Median(std::vector<double>& values) {
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// h = r - median of r over the window centred on each sample (shortened at
// the ends): slow misfit cancels, a burst of a few samples stays.
std::vector<double> HighPass(std::span<const double> r, int width) {
    const int n = static_cast<int>(r.size());
    // A width of 5 gives half 2 and a window from k-2 to k+2; a width of 4 gives the same five
    // samples.
    const int half = std::max(width, 1) / 2;
    std::vector<double> h(r.size()), window;
    for (int k = 0; k < n; ++k) {
        window.assign(r.begin() + std::max(k - half, 0), r.begin() + std::min(k + half + 1, n));
        h[static_cast<std::size_t>(k)] = r[static_cast<std::size_t>(k)] - Median(window);
    }
    return h;
}

// Of |h|: 1.4826 times the median, or where the digitiser's steps make the
// median too coarse (mostly zeros), the rms of all but the largest
// TrimmedShare, which for normal noise is 0.94 of its sigma.
double RobustSigma(std::span<const double> magnitude) {
    std::vector<double> sorted(magnitude.begin(), magnitude.end());
    std::sort(sorted.begin(), sorted.end());
    const double mad = SigmaPerMedianAbsoluteDeviation * sorted[sorted.size() / 2];
    const std::size_t kept = std::max<std::size_t>(1, static_cast<std::size_t>((1.0 - TrimmedShare) * static_cast<double>(sorted.size())));
    double squares = 0.0;
    for (std::size_t k = 0; k < kept; ++k) squares += sorted[k] * sorted[k];
    return std::max(mad, std::sqrt(squares / static_cast<double>(kept)));
}

}  // namespace

DischargeScan FindDischarges(std::span<const double> samples, std::span<const double> fitted, int switchIndex,
                             double noise, const DischargeOptions& options) {
    DischargeScan scan;
    const int n = static_cast<int>(std::min(samples.size(), fitted.size()));
    const int begin = std::clamp(switchIndex + std::max(options.guardSamples, 0), 0, n);
    // Too few samples for one window end the scan with no events and sigma 0. This also covers an
    // empty record, for which low and high could not be dereferenced.
    if (n - begin < std::max(options.medianWidth, 1)) return scan;
    const auto [low, high] = std::minmax_element(samples.begin(), samples.begin() + n);
    std::vector<double> residual;
    std::vector<int> index;  // sample of each residual
    for (int k = begin; k < n; ++k) {
        const double y = samples[static_cast<std::size_t>(k)];
        if (y == *low || y == *high || !std::isfinite(y) || !std::isfinite(fitted[static_cast<std::size_t>(k)])) continue;
        residual.push_back(y - fitted[static_cast<std::size_t>(k)]);
        // Skipped samples leave gaps, so the high-pass runs over the compacted residual, and index
        // leads back to positions in the record.
        index.push_back(k);
    }
    if (residual.size() < static_cast<std::size_t>(std::max(options.medianWidth, 1))) return scan;
    const std::vector<double> h = HighPass(residual, options.medianWidth);
    std::vector<double> magnitude(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) magnitude[k] = std::abs(h[k]);
    scan.sigma = std::max(RobustSigma(magnitude), 0.5 * noise);
    const double level = options.sigmas * scan.sigma;
    // Written as a negation so that a NaN level ends the scan too, as does zero, which would flag
    // every nonzero magnitude.
    if (!(level > 0.0)) return scan;
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (!(magnitude[k] > level)) continue;
        const int at = index[k];
        // Distances count in record samples: with clusterGap 3, flagged samples 10 and 13 share an
        // event, while 17 opens the next.
        if (!scan.events.empty() && at - scan.events.back().last <= options.clusterGap) {
            scan.events.back().last = at;
            scan.events.back().peak = std::max(scan.events.back().peak, magnitude[k]);
        } else {
            scan.events.push_back({at, at, magnitude[k]});
        }
    }
    return scan;
}

std::vector<unsigned char> DischargeMask(std::size_t sampleCount, std::span<const DischargeEvent> events,
                                         const DischargeOptions& options) {
    std::vector<unsigned char> mask(sampleCount, 0);
    const long long n = static_cast<long long>(sampleCount);
    for (const DischargeEvent& e : events) {
        // With margins 2 and 8, an event from 100 to 103 masks 98 to 111. The wider type keeps the
        // sums from overflowing, and the clamping holds them inside the record.
        const long long from = std::max<long long>(0, static_cast<long long>(e.first) - std::max(options.marginBefore, 0));
        const long long to = std::min<long long>(n - 1, static_cast<long long>(e.last) + std::max(options.marginAfter, 0));
        for (long long k = from; k <= to; ++k) mask[static_cast<std::size_t>(k)] = 1;
    }
    return mask;
}

// Walks back from the last pulse and stops at the first one without bursts: counts 0, 2, 0, 1, 3
// give 3, and a last count of 0 gives -1.
int InceptionPulse(std::span<const int> eventCounts) {
    int inception = -1;
    for (int k = static_cast<int>(eventCounts.size()) - 1; k >= 0; --k) {
        if (eventCounts[static_cast<std::size_t>(k)] <= 0) break;
        inception = k;
    }
    return inception;
}

}  // namespace coilfit::series
