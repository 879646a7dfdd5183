// The circuit fit's model terms: how far L and R move beyond what the noise
// alone moves them, between the whole-record fit and a fit over the first half
// of the record after the switch (slow misfit that the sandwich cannot tell
// from noise, a coil whose R rises with frequency, say, shows there), and
// between the fits with one and with two front-end poles (a front end that
// distorts both halves alike, which neither may describe, shows there), and
// from a fit quality above what the noise allows.
#pragma once

#include <vector>

#include "circuit/covariance.h"
#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

// The fit quality (rms residual over the noise rms) above which the model
// misses the record: the noise read off the pre-trigger samples is itself
// uncertain by a few per cent, so below it a fit is as good as the noise.
constexpr double MisfitQuality = 1.05;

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

// A solution with its uncertainty.
struct ModelFit {
    const CircuitParameters& parameters;
    const Uncertainty& uncertainty;
};

// L and R of the fit in force less those of the other front end's fit, and
// sigma'^2 - sigma^2 from that difference. The fit with two poles holds the
// one-pole fit, so the noise alone moves them apart by the difference of
// their variances.
ModelTerm FrontEndTerm(const ModelFit& inForce, const ModelFit& other, bool inForceHasTwoPoles);

// A misfit beyond MisfitQuality biases L and R by an amount that neither a
// part of the record nor another front end need show (a coil whose R depends
// on frequency fits a lumped coil but for a slight residual): their variances
// grow in proportion to the excess of q^2.
ModelTerm MisfitTerm(double fitQuality, const Uncertainty& un);

// The terms added, at most ModelTermCap times the variance of `un` for L and
// for R: where the model holds, sigma grows by a bounded factor.
ModelTerm CombinedTerm(const ModelTerm& half, const ModelTerm& frontEnd, const ModelTerm& misfit,
                       const Uncertainty& un);

}  // namespace coilfit::circuit
