// The circuit fit's model term: how far a fit over the first half of the
// record after the switch moves L and R from the whole-record fit, beyond what
// the noise alone moves them. Slow misfit that the sandwich cannot tell from
// noise (a coil whose R rises with frequency, say) shows there.
#pragma once

#include <vector>

#include "circuit/covariance.h"
#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

struct ModelTerm {
    bool fitted = false;      // the half-record step ended on finite values
    double dL = 0.0;          // H, half-record L minus whole-record L
    double dR = 0.0;          // ohm, likewise
    double varianceL = 0.0;   // H^2, added to the variance of L
    double varianceR = 0.0;   // ohm^2, added to the variance of R
};

// What the term needs of the whole-record fit: its samples (first..last),
// the sample after which the record rings, its solution with its
// uncertainty, and how that uncertainty was made (the residual scale's
// floor and the sandwich's block length).
struct WholeRecordFit {
    const FitSamples& samples;
    int switchIndex = 0;
    const BoundedFit& fit;
    const std::vector<FitParameter>& free;  // the parameters the uncertainty is of
    const Uncertainty& uncertainty;
    double sigmaFloor = 0.0;  // V
    int blockSamples = 1;
};

// The fit of the first half after the switch, as one Gauss-Newton step from
// the whole-record solution, and sigma'^2 - sigma^2 for L and R.
ModelTerm HalfRecordTerm(const WholeRecordFit& whole);

}  // namespace coilfit::circuit
