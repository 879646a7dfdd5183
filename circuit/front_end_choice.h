// The circuit fit's choice of the front end: one pole, or two where the
// record shows them. A front end of second order rounds the leading edge as
// no single pole does and distorts early and late parts of the record alike,
// so that neither the sandwich nor the half-record term sees it; modelling it
// mends the values and their sigma at once.
#pragma once

#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

// Fits two poles from the one-pole solution `fit` (its front end split into
// two equal poles of the same delay) where its fit quality is above 1.05 and
// a score test at the one-pole solution promises a better fit, and keeps them, in `fit`, where chi-square drops by
// more than the information criterion's price of a parameter, ln N. True
// where it does.
bool ChooseFrontEnd(const FitSamples& whole, BoundedFit& fit, int maxIterations);

}  // namespace coilfit::circuit
