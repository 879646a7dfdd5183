// The circuit fit's choice of the front end: one pole, or two where the
// record shows them. A front end of second order rounds the leading edge as
// no single pole does and distorts early and late parts of the record alike,
// so that neither the sandwich nor the half-record term sees it; modelling it
// mends the values and their sigma at once.
#pragma once

#include <optional>

#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

struct FrontEndChoice {
    bool twoPoles = false;  // the fit in force has the second pole
    // The front end not chosen, where both were fitted: how far L and R move
    // between the two descriptions of the front end says how much the
    // record's front end, which neither may describe, weighs on them.
    std::optional<BoundedFit> other;
};

// Fits two poles from the one-pole solution `fit` (its front end split into
// two equal poles of the same delay) where its fit quality is above 1.05 and
// a score test at the one-pole solution promises a better fit, and keeps
// them, in `fit`, where chi-square drops by more than the information
// criterion's price of a parameter, ln N.
FrontEndChoice ChooseFrontEnd(const FitSamples& whole, BoundedFit& fit, int maxIterations);

}  // namespace coilfit::circuit
