/*
 * Judges whether L and R scatter across repeated shots by more than their own sigmas explain.
 * RepeatabilityOf collects the fitted pulses, compares the sample standard deviation with the mean
 * sigma, fits a weighted line against shot number for each quantity, and writes a conclusion in
 * words. Trends are computed in either case but enter the conclusion only when the spread is
 * flagged.
 */
#include "series/repeatability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace coilfit::series {
namespace {

struct Values {
    std::vector<double> x, value, sigma;  // shot number (from 0), value, its sigma
};

double Mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double a : v) sum += a;
    return sum / static_cast<double>(v.size());
}

// Divides by n - 1, so it needs at least two values; RepeatabilityOf returns before this with
// fewer.
double StandardDeviation(const std::vector<double>& v) {
    const double m = Mean(v);
    double squares = 0.0;
    for (double a : v) squares += (a - m) * (a - m);
    return std::sqrt(squares / static_cast<double>(v.size() - 1));
}

// Weighted least squares y = a + b x, weights 1/sigma^2: b and its sigma.
Trend TrendOf(const Values& v, double trendSigmas) {
    double S = 0.0, Sx = 0.0, Sxx = 0.0, Sy = 0.0, Sxy = 0.0;
    for (std::size_t k = 0; k < v.x.size(); ++k) {
        // A shot without a positive sigma gets weight 0 and does not pull on the line.
        const double w = v.sigma[k] > 0.0 ? 1.0 / (v.sigma[k] * v.sigma[k]) : 0.0;
        S += w, Sx += w * v.x[k], Sxx += w * v.x[k] * v.x[k], Sy += w * v.value[k], Sxy += w * v.x[k] * v.value[k];
    }
    Trend t;
    const double det = S * Sxx - Sx * Sx;
    // A slope needs at least two different shot numbers that carry weight; without them the
    // default trend, not significant, is returned. Values 10, 11, 12 at shots 0, 1, 2 with sigma 1
    // give S = 3, Sx = 3, Sxx = 5, hence det 6, slope 1 and sigmaSlope 0.71.
    if (!(det > 0.0)) return t;
    t.slope = (S * Sxy - Sx * Sy) / det;
    t.sigmaSlope = std::sqrt(S / det);
    // A scatter beyond the shots' sigmas widens the slope's sigma by the
    // square root of chi^2 per degree of freedom, so it is not read as a trend.
    const std::size_t n = v.x.size();
    // Two points lie on their line exactly and leave no degree of freedom. With four shots and a
    // chi2 of 8 the factor is sqrt(8 / 2) = 2; a factor below 1 is not applied.
    if (n > 2) {
        const double intercept = (Sy - t.slope * Sx) / S;
        double chi2 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double d = v.value[k] - intercept - t.slope * v.x[k];
            chi2 += v.sigma[k] > 0.0 ? d * d / (v.sigma[k] * v.sigma[k]) : 0.0;
        }
        t.sigmaSlope *= std::max(1.0, std::sqrt(chi2 / static_cast<double>(n - 2)));
    }
    const double mean = Mean(v.value);
    // The span runs from the first to the last fitted shot number, so shots skipped between them
    // still count in the change.
    t.changePercent = mean != 0.0 ? 100.0 * t.slope * (v.x.back() - v.x.front()) / mean : 0.0;
    t.significant = std::abs(t.slope) > trendSigmas * t.sigmaSlope;
    return t;
}

std::string Words(const char* name, const Trend& t) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %s by %.3g %% across the shots (a slope of %.3g sigma)", name,
                  t.slope > 0.0 ? "rises" : "falls", std::abs(t.changePercent), std::abs(t.slope) / t.sigmaSlope);
    return text;
}

}  // namespace

std::optional<Repeatability> RepeatabilityOf(std::span<const PulseValues> pulses, const RepeatabilityOptions& options) {
    Values L, R;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        const PulseValues& p = pulses[k];
        if (!p.fitted) continue;
        // k is the place in the whole series, so a pulse without a fit leaves a gap in x rather
        // than shifting the later shots.
        L.x.push_back(static_cast<double>(k)), L.value.push_back(p.L), L.sigma.push_back(p.sigmaL);
        R.x.push_back(static_cast<double>(k)), R.value.push_back(p.R), R.sigma.push_back(p.sigmaR);
    }
    if (L.x.size() < 2) return std::nullopt;
    Repeatability r;
    r.shots = static_cast<int>(L.x.size());
    r.sdL = StandardDeviation(L.value);
    r.sdR = StandardDeviation(R.value);
    r.meanSigmaL = Mean(L.sigma);
    r.meanSigmaR = Mean(R.sigma);
    r.ratioL = r.meanSigmaL > 0.0 ? r.sdL / r.meanSigmaL : std::numeric_limits<double>::infinity();
    r.ratioR = r.meanSigmaR > 0.0 ? r.sdR / r.meanSigmaR : std::numeric_limits<double>::infinity();
    // Identical values have no spread, so this overrides the infinity set above when the mean
    // sigma is 0 as well.
    if (r.sdL == 0.0) r.ratioL = 0.0;
    if (r.sdR == 0.0) r.ratioR = 0.0;
    r.flagged = r.ratioL > options.flagRatio || r.ratioR > options.flagRatio;
    r.trendL = TrendOf(L, options.trendSigmas);
    r.trendR = TrendOf(R, options.trendSigmas);
    char text[200];
    std::snprintf(text, sizeof text, "the spread across %d shots is %.2f times the mean sigma for L and %.2f for R", r.shots,
                  r.ratioL, r.ratioR);
    r.conclusion = text;
    if (r.flagged) {
        std::snprintf(text, sizeof text, ": not repeatable (a ratio above %g)", options.flagRatio);
        r.conclusion += text;
        std::string trends;
        if (r.trendL.significant) trends = Words("L", r.trendL);
        if (r.trendR.significant) trends += (trends.empty() ? "" : ", and ") + Words("R", r.trendR);
        r.conclusion += trends.empty() ? "; no trend across the shots, a scatter" : "; a drift, as warming gives: " + trends;
    } else {
        r.conclusion += ": repeatable (neither ratio above the flag)";
    }
    return r;
}

}  // namespace coilfit::series
