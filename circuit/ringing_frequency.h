// The damped frequency of a fitted circuit, from the eigenvalues of its
// system matrix. A file of its own: Eigen's general eigen-solver is the
// slowest code of the build to compile, and nothing else needs it.
#pragma once

#include "circuit/circuit_model.h"

namespace coilfit::circuit {

// Damped frequency (Hz) of the slowest oscillating mode of A; 0 when no mode
// oscillates or the eigenvalues cannot be found.
double RingingFrequency(const CircuitSetting& setting, const CircuitParameters& p);

}  // namespace coilfit::circuit
