// Repeatability of a shot: whether the spread of L and R across repeated
// shots at one voltage is what each shot's own sigma promises, and a drift
// across the shots.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "series/breakdown.h"

namespace coilfit::series {

struct RepeatabilityOptions {
    double flagRatio = 2.0;    // a spread more than this many times the mean sigma is flagged
    double trendSigmas = 3.0;  // a slope of L or R beyond this many of its sigma is a trend
};

// A straight line through values against shot number, weighted by each
// shot's sigma: its slope per shot and the slope's sigma, widened where the
// shots scatter about the line by more than their sigmas.
struct Trend {
    double slope = 0.0, sigmaSlope = 0.0;
    double changePercent = 0.0;  // slope times (shots - 1), relative to the mean
    bool significant = false;
};

struct Repeatability {
    int shots = 0;                         // fitted shots the statistics are over
    double sdL = 0.0, sdR = 0.0;           // sample standard deviations across the shots
    double meanSigmaL = 0.0, meanSigmaR = 0.0;
    double ratioL = 0.0, ratioR = 0.0;     // sd / mean sigma
    bool flagged = false;                  // either ratio above flagRatio
    Trend trendL, trendR;
    std::string conclusion;                // in words
};

// Over the pulses with a circuit fit; empty with fewer than two.
std::optional<Repeatability> RepeatabilityOf(std::span<const PulseValues> pulses,
                                             const RepeatabilityOptions& options = {});

}  // namespace coilfit::series
