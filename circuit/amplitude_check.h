// The amplitude a pulse reached: where the set-up's gain is calibrated (it
// has a sigma), the circuit fit is repeated from its own solution with the
// gain free, and the gain the record asks for, over the set-up's, is the
// share of the declared charge the pulse reached.
#pragma once

#include <limits>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

// The gain the record asks for, with its sigma: the fit repeated from its
// solution `fit` with the gain freed, where the problem's gain has a sigma (a
// calibrated set-up) and the fit holds it; not a number otherwise.
struct FreedGain {
    double gain = std::numeric_limits<double>::quiet_NaN();
    double sigma = std::numeric_limits<double>::quiet_NaN();
};
// The residual scale's floor (V) and the correlated blocks of the fit's own covariance.
struct FreedGainNoise {
    double sigmaFloor = 0.0;
    int blockSamples = 1;
};
FreedGain FreedGainOf(const CircuitProblem& problem, const CircuitOptions& options, const FitSamples& data,
                      const BoundedFit& fit, const FreedGainNoise& noise);

}  // namespace coilfit::circuit
