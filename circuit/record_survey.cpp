#include "circuit/record_survey.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coilfit::circuit {
namespace {

// A run of at least this many samples at the record's extreme code is clipping.
constexpr int SaturationRun = 3;
// Samples beyond this many times the charging voltage cannot come from the
// test; they are left out like samples that are not a number.
constexpr double ImplausibleSampleFactor = 1e3;
// The onset: the first sample this fraction of the largest swing off the baseline.
constexpr double OnsetSwingFraction = 0.1;

// A sample the test can have produced: finite, and within a wide margin of
// the charging voltage.
bool Usable(double sample, double chargeVoltage) { return std::abs(sample) <= ImplausibleSampleFactor * chargeVoltage; }

// Marks the runs of at least SaturationRun samples equal to `extreme`.
void MarkRuns(std::span<const double> y, double extreme, std::vector<ExclusionReason>& reasons, LeftOut& out) {
    const std::size_t n = y.size();
    std::size_t k = 0;
    while (k < n) {
        if (y[k] != extreme) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < n && y[end] == extreme) ++end;
        if (end - k >= SaturationRun) {
            for (std::size_t j = k; j < end; ++j) {
                out.flags[j] = 1;
                reasons[j] = ExclusionReason::Saturated;
            }
            out.saturated += static_cast<int>(end - k);
        }
        k = end;
    }
}

// The runs of equal reason among the flagged samples.
std::vector<ExcludedSpan> SpansOf(const std::vector<unsigned char>& flags,
                                  const std::vector<ExclusionReason>& reasons) {
    std::vector<ExcludedSpan> spans;
    const int n = static_cast<int>(flags.size());
    for (int k = 0; k < n;) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (!flags[i]) {
            ++k;
            continue;
        }
        int end = k + 1;
        const auto same = [&](int j) {
            return flags[static_cast<std::size_t>(j)] && reasons[static_cast<std::size_t>(j)] == reasons[i];
        };
        while (end < n && same(end)) ++end;
        spans.push_back({k, end - 1, reasons[i]});
        k = end;
    }
    return spans;
}

// The digitiser's step: the smallest gap between distinct sample values.
double QuantumOf(std::span<const double> y, std::span<const unsigned char> excluded) {
    std::vector<double> values;
    values.reserve(y.size());
    for (std::size_t k = 0; k < y.size(); ++k) {
        if (!excluded[k]) values.push_back(y[k]);
    }
    std::sort(values.begin(), values.end());
    double quantum = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < values.size(); ++k) {
        const double gap = values[k] - values[k - 1];
        if (gap > 0.0) quantum = std::min(quantum, gap);
    }
    return std::isfinite(quantum) ? quantum : 0.0;
}

}  // namespace

std::vector<unsigned char> UnusableSamples(std::span<const double> y, double chargeVoltage) {
    std::vector<unsigned char> flags(y.size(), 0);
    for (std::size_t k = 0; k < y.size(); ++k) flags[k] = Usable(y[k], chargeVoltage) ? 0 : 1;
    return flags;
}

LeftOut MarkLeftOut(std::span<const double> y, double baseline, double chargeVoltage,
                    std::span<const unsigned char> requested) {
    LeftOut out{UnusableSamples(y, chargeVoltage), {}, 0};
    std::vector<ExclusionReason> reasons(y.size(), ExclusionReason::NotUsable);
    double high = -std::numeric_limits<double>::infinity(), low = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < y.size(); ++k) {
        if (out.flags[k]) continue;
        high = std::max(high, y[k]);
        low = std::min(low, y[k]);
    }
    // Saturation: an extreme more than half the swing off the baseline.
    const double swing = std::max(high - baseline, baseline - low);
    for (const double extreme : {high, low}) {
        if (std::abs(extreme - baseline) > 0.5 * swing) MarkRuns(y, extreme, reasons, out);
    }
    for (std::size_t k = 0; k < std::min(requested.size(), y.size()); ++k) {
        if (requested[k] == 0 || out.flags[k]) continue;
        out.flags[k] = 1;
        reasons[k] = ExclusionReason::Requested;
    }
    out.spans = SpansOf(out.flags, reasons);
    return out;
}

Baseline BaselineOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, int end) {
    Baseline b;
    double sum = 0.0;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        sum += y[static_cast<std::size_t>(k)];
        ++b.count;
    }
    if (b.count == 0) return b;
    b.mean = sum / b.count;
    double squares = 0.0;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        const double d = y[static_cast<std::size_t>(k)] - b.mean;
        squares += d * d;
    }
    b.rms = b.count > 1 ? std::sqrt(squares / (b.count - 1)) : 0.0;
    return b;
}

Baseline RobustBaselineOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, int end) {
    std::vector<double> values;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (!excluded[static_cast<std::size_t>(k)]) values.push_back(y[static_cast<std::size_t>(k)]);
    }
    Baseline b;
    b.count = static_cast<int>(values.size());
    if (values.empty()) return b;
    // The upper of the two middle values of an even count, not their mean
    // (common/constants.h's Median): the fit's convergence was settled with it.
    const auto median = [](std::vector<double>& v) {
        const std::size_t middle = v.size() / 2;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(middle), v.end());
        return v[middle];
    };
    b.mean = median(values);
    for (double& v : values) v = std::abs(v - b.mean);
    b.rms = SigmaPerMedianAbsoluteDeviation * median(values);
    return b;
}

double NoiseOf(const Baseline& baseline, std::span<const double> y, std::span<const unsigned char> excluded,
               double chargeVoltage) {
    double noise = baseline.rms;
    if (noise == 0.0) noise = QuantumOf(y, excluded) / std::sqrt(12.0);
    return std::max(noise, NoiseFloorShare * chargeVoltage);
}

int OnsetOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, double baseline,
            double noise) {
    double swing = 0.0;
    const int n = static_cast<int>(y.size());
    for (int k = begin; k < n; ++k) {
        if (!excluded[static_cast<std::size_t>(k)]) swing = std::max(swing, std::abs(y[static_cast<std::size_t>(k)] - baseline));
    }
    const double level = std::max(OnsetSwingFraction * swing, CrossingNoiseFactor * noise);
    for (int k = begin; k < n; ++k) {
        if (!excluded[static_cast<std::size_t>(k)] && std::abs(y[static_cast<std::size_t>(k)] - baseline) > level) return k;
    }
    return -1;
}

}  // namespace coilfit::circuit
