// What the circuit fit reads off a record before it fits: the samples it
// leaves out and why, the baseline, the noise and the onset of the pulse.
#pragma once

#include <span>
#include <vector>

#include "circuit/circuit_fit.h"

namespace coilfit::circuit {

// The ringing must swing this many noise rms beyond the baseline to count.
inline constexpr double CrossingNoiseFactor = 4.0;

// One flag per record sample (1: left out), and why each run was left out.
struct LeftOut {
    std::vector<unsigned char> flags;
    std::vector<ExcludedSpan> spans;  // the runs of flags set here, in order
    int saturated = 0;                // samples in runs held at an extreme code
};

// Samples that are not usable (not a number, or beyond a wide margin of the
// charging voltage), runs of at least three held at the record's extreme
// codes far from `baseline` (a clipped digitiser), and the samples flagged
// in `requested` (one flag per sample, or empty) besides those.
LeftOut MarkLeftOut(std::span<const double> y, double baseline, double chargeVoltage,
                    std::span<const unsigned char> requested);

// Samples that are not usable, without a baseline to judge saturation by.
std::vector<unsigned char> UnusableSamples(std::span<const double> y, double chargeVoltage);

struct Baseline {
    double mean = 0.0;
    double rms = 0.0;  // sample standard deviation, 0 with fewer than two samples
    int count = 0;
};

// Mean and spread of the samples begin..end-1 not left out.
Baseline BaselineOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, int end);

// Median and 1.4826 times the median absolute deviation: the baseline and
// noise of samples that may hold some of the discharge when the declared
// index lies late.
Baseline RobustBaselineOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, int end);

// The spread of the baseline samples; where they are all equal, the
// digitiser's quantisation noise; never below the floor.
double NoiseOf(const Baseline& baseline, std::span<const double> y, std::span<const unsigned char> excluded,
               double chargeVoltage);

// First sample from `begin` on that lies a tenth of the largest swing off
// the baseline (and at least four noise rms); -1 when there is none.
int OnsetOf(std::span<const double> y, std::span<const unsigned char> excluded, int begin, double baseline,
            double noise);

}  // namespace coilfit::circuit
