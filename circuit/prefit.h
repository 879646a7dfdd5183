// The circuit fit's second start: the ideal series loop (no load capacitance)
// with a free gain, front end and offset, fitted to the first periods. Its
// gain below 1 is the charge sharing with the load, which the complete fit
// then starts from, so that it does not trade the load for front-end lag.
#pragma once

#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

// Periods after the switch that the prefit compares.
inline constexpr double PrefitPeriods = 1.5;

struct PrefitResult {
    bool usable = false;
    CircuitParameters loop;   // the ideal loop as fitted (Cx at its floor, gain free)
    CircuitParameters start;  // the complete circuit it implies: Cx from the gain, L and R rescaled
    int iterations = 0;
};

// Fits the ideal loop to `data` (the pre-trigger samples and the first
// periods) from `start`, whose L, R, tau and offset it varies.
PrefitResult Prefit(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                    int maxIterations);

}  // namespace coilfit::circuit
