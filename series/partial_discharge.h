// Partial discharge: short bursts riding on the ringing, found in the circuit
// fit's residual after a high-pass, and the voltage where they set in.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace coilfit::series {

struct DischargeOptions {
    double sigmas = 8.0;      // a burst lies beyond this many robust sigma of the high-passed residual
    int medianWidth = 5;      // the high-pass: the residual minus its running median over this many samples
    int guardSamples = 16;    // samples after the switch instant where the fit's edge may leave residuals
    int clusterGap = 3;       // flagged samples this close together are one burst
    int marginBefore = 2;     // samples left out of the refit before a burst ...
    int marginAfter = 8;      // ... and after it, for the front end's tail
};

struct DischargeEvent {
    int first = 0, last = 0;  // flagged samples, inclusive
    double peak = 0.0;        // V, largest |high-passed residual| of the burst
};

struct DischargeScan {
    std::vector<DischargeEvent> events;  // in time order
    double sigma = 0.0;                  // V, robust sigma of the high-passed residual
};

// Bursts in `samples` against the fitted record `fitted` (one value per
// sample), from `guardSamples` after `switchIndex` to the end. Samples at the
// record's extreme values may be clipped and are passed over; `noise` (V)
// floors sigma at half its value, for records whose residual is all one code.
DischargeScan FindDischarges(std::span<const double> samples, std::span<const double> fitted, int switchIndex,
                             double noise, const DischargeOptions& options = {});

// One flag per sample: the bursts with their margins, for the refit.
std::vector<unsigned char> DischargeMask(std::size_t sampleCount, std::span<const DischargeEvent> events,
                                         const DischargeOptions& options = {});

// The inception: the first pulse with bursts that every later pulse has too;
// -1 when there is none.
int InceptionPulse(std::span<const int> eventCounts);

}  // namespace coilfit::series
