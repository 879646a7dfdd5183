// The circuit fit's first start: the classic reading of a ringing record, its
// period from the zero crossings and its decay from successive extrema.
#pragma once

#include <span>

namespace coilfit::circuit {

struct ClassicEstimate {
    bool usable = false;   // enough crossings and extrema for L and R
    int crossings = 0;     // zero crossings of the ringing found
    int extrema = 0;       // extrema between them used for the decay
    double period = 0.0;   // s, of the damped ringing
    double omega = 0.0;    // rad/s, damped angular frequency
    double alpha = 0.0;    // 1/s, decay rate of the envelope
    double L = 0.0;        // H: 1 / (Cs (omega^2 + alpha^2))
    double R = 0.0;        // ohm: 2 alpha L - R0
};

// Reads the ringing of samples[begin..end) about `baseline`, ignoring samples
// where `excluded` is non-zero; a swing counts as a crossing once it passes
// `hysteresis` volts beyond the baseline on the other side.
ClassicEstimate EstimateClassic(std::span<const double> samples, std::span<const unsigned char> excluded, int begin,
                                int end, double baseline, double hysteresis, double sampleRate,
                                double sourceCapacitance, double sourceResistance);

}  // namespace coilfit::circuit
