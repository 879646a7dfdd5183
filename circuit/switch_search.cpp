#include "circuit/switch_search.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

namespace coilfit::circuit {
namespace {

// Switch candidates: this many samples either side of the declared index,
// and from this many before the onset to one after it.
constexpr int SearchAroundDeclared = 2;
constexpr int SearchBeforeOnset = 8;
// Samples of the search window before the earliest candidate, and at most
// after the latest.
constexpr int SearchLeadSamples = 16;
constexpr int SearchTailSamples = 256;
// Front-end time constants, in samples, that the search tries.
constexpr double SearchFrontEnds[] = {0.25, 1.0, 4.0};

}  // namespace

int SearchSwitch(const CircuitSetting& setting, const CircuitParameters& shape, std::span<const double> y,
                 std::span<const unsigned char> excluded, int declared, std::initializer_list<int> onsets,
                 double period) {
    const int n = static_cast<int>(y.size());
    std::vector<int> candidates;
    const auto add = [&](int from, int to) {
        for (int c = std::max(from, 1); c <= std::min(to, n - 2); ++c) candidates.push_back(c);
    };
    add(declared - SearchAroundDeclared, declared + SearchAroundDeclared);
    for (int onset : onsets) {
        if (onset > 0) add(onset - SearchBeforeOnset, onset + 1);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) return declared;
    const int tail = std::clamp(SampleSpan(0.25 * period / setting.sampleInterval), SearchLeadSamples,
                                SearchTailSamples);
    const int first = std::max(candidates.front() - SearchLeadSamples, 0);
    const int last = std::min(candidates.back() + tail, n - 1);
    // The switch half a sample before each candidate: the model after it is
    // the same run of samples for every candidate, shifted. It is sampled
    // once a front end, from the earliest candidate on.
    constexpr std::size_t FrontEnds = std::size(SearchFrontEnds);
    const std::size_t length = static_cast<std::size_t>(last - candidates.front() + 1);
    std::vector<double> runs(FrontEnds * length);
    for (std::size_t e = 0; e < FrontEnds; ++e) {
        CircuitSetting s = setting;
        s.switchIndex = candidates.front();
        CircuitParameters p = shape;
        p.offset = 0.0;
        p.gain = 1.0;
        p.delay = -0.5;  // between the candidate and the sample before it
        p.tau = SearchFrontEnds[e] * setting.sampleInterval;
        SampleCircuit(s, p, candidates.front(), last, runs.data() + e * length, nullptr);
    }
    int best = declared;
    double bestCost = std::numeric_limits<double>::infinity();
    for (const int c : candidates) {
        for (std::size_t e = 0; e < FrontEnds; ++e) {
            const double* run = runs.data() + e * length;
            // y = b + g m by linear least squares
            double sm = 0.0, sy = 0.0, smm = 0.0, smy = 0.0, syy = 0.0, count = 0.0;
            for (int k = first; k <= last; ++k) {
                if (excluded[static_cast<std::size_t>(k)]) continue;
                const double m = k < c ? 0.0 : run[k - c];
                const double v = y[static_cast<std::size_t>(k)];
                sm += m;
                sy += v;
                smm += m * m;
                smy += m * v;
                syy += v * v;
                count += 1.0;
            }
            const double det = count * smm - sm * sm;
            if (!(det > 0.0)) continue;
            const double g = (count * smy - sm * sy) / det;
            const double b = (sy - g * sm) / count;
            const double cost = syy - 2.0 * g * smy - 2.0 * b * sy + g * g * smm + 2.0 * g * b * sm + b * b * count;
            if (cost < bestCost) {
                bestCost = cost;
                best = c;
            }
        }
    }
    return best;
}


}  // namespace coilfit::circuit
