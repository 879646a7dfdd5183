// The amplitude a pulse reached: where the set-up's gain is calibrated (it
// has a sigma), the circuit fit is repeated from its own solution with the
// gain free, and the gain the record asks for, over the set-up's, is the
// share of the declared charge the pulse reached. Whether the record shows
// that share or only the lumped model's shape does is read off the same
// fits: how far the gain mends the fit, and how far a loss the lumped coil
// lacks mends it further.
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
    // The sums of squared residuals in the units of FreedGainNoise's
    // chiSquareScale: of that fit, and of it with the source resistance free
    // as well, which takes up the loss of a coil the lumped model does not
    // describe (core loss, skin effect, a lead) where the calibrated one
    // cannot.
    double chiSquare = std::numeric_limits<double>::quiet_NaN();
    double lossChiSquare = std::numeric_limits<double>::quiet_NaN();
};
// The residual scale's floor (V), the correlated blocks of the fit's own
// covariance, and the noise variance the chi-squares are given in, over the
// data's scale squared.
struct FreedGainNoise {
    double sigmaFloor = 0.0;
    int blockSamples = 1;
    double chiSquareScale = 1.0;
};
FreedGain FreedGainOf(const CircuitProblem& problem, const CircuitOptions& options, const FitSamples& data,
                      const BoundedFit& fit, const FreedGainNoise& noise);

}  // namespace coilfit::circuit
