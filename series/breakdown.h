// Breakdown of the turn-to-turn insulation: the first pulse of a series whose
// ringing has changed beyond its own uncertainty and stays changed, and the
// slow exponential that a hard short can leave under the ringing.
#pragma once

#include <span>
#include <string>

namespace coilfit::series {

// What the series compares of one pulse: the circuit fit's values with their
// standard deviations.
struct PulseValues {
    bool fitted = false;           // the circuit fit gave a result
    std::string fitMessage;        // why not, when it did not
    double chargeVoltage = 0.0;    // V
    double L = 0.0, sigmaL = 0.0;  // H
    double R = 0.0, sigmaR = 0.0;  // ohm
    double correlationLR = 0.0;
    double frequency = 0.0, sigmaFrequency = 0.0;  // Hz, damped ringing
    double damping = 0.0, sigmaDamping = 0.0;      // 1/s, (R + R0) / 2L
    bool slowComponent = false;    // a slow exponential under the ringing
    bool discharging = false;      // partial-discharge bursts found in the pulse
};

// The standard deviations of the ringing frequency f and the decay rate
// (R + R0) / 2L of the series loop through the source capacitor Cs, from those
// of L and R: first order, with the L-R correlation. The load capacitance
// and the front end move f by far less than L does.
struct LoopUncertainty {
    double sigmaFrequency = 0.0;  // Hz, for the fitted frequency `frequency`
    double damping = 0.0, sigmaDamping = 0.0;
};
LoopUncertainty LoopUncertaintyOf(double L, double sigmaL, double R, double sigmaR, double correlationLR,
                                  double frequency, double sourceCapacitance, double sourceResistance);

struct SlowComponentOptions {
    double sigmas = 8.0;            // the mean residual over a period beyond this many of its sigma ...
    double chargeFraction = 2e-4;   // ... and beyond this fraction of the charging voltage
    int guardSamples = 16;          // samples after the switch instant left to the fit's edge
};

struct SlowComponent {
    bool found = false;
    double amplitude = 0.0;  // V, the largest mean residual over one period
    double sigma = 0.0;      // V, its standard deviation from the noise
};

// The residual `samples` - `fitted` averaged over whole periods of the
// ringing after the switch (samples flagged in `excluded`, if any, left out):
// the ringing's own misfit averages out, a slow exponential does not.
SlowComponent FindSlowComponent(std::span<const double> samples, std::span<const double> fitted,
                                std::span<const unsigned char> excluded, int switchIndex, double samplesPerPeriod,
                                double noise, double chargeVoltage, const SlowComponentOptions& options = {});

struct BreakdownOptions {
    double sigmas = 5.0;                         // a change beyond this many combined sigma ...
    double minimumFrequencyShiftPercent = 0.1;   // ... and beyond these minimums
    double minimumDampingChangePercent = 1.0;
    double minimumResistanceChange = 0.01;       // ohm, plus
    double minimumResistanceChangePercent = 1.0;
};

// Whether `pulse` differs from `reference` by the options, and how, in words
// ("" when not changed). Partial discharges take energy from the ringing and
// move charge: where either pulse has bursts, only its frequency counts, not
// its R, damping or slow component.
struct PulseChange {
    bool changed = false;
    std::string reason;
};
PulseChange ChangeOf(const PulseValues& reference, const PulseValues& pulse, const BreakdownOptions& options = {});

struct BreakdownResult {
    bool detected = false;
    int pulse = -1;     // index of the first broken pulse in the series
    int lastGood = -1;  // the one before it
    std::string reason;
};

// The first pulse (after the first, the reference) that has changed, from
// the first pulse and from the one before it, and whose later pulses all
// differ from the first too.
BreakdownResult FindBreakdown(std::span<const PulseValues> pulses, const BreakdownOptions& options = {});

}  // namespace coilfit::series
