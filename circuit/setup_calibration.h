// The set-up of the test as the circuit fit takes it: the source resistance
// and the gain of the voltage scale (the record reads gain x the true
// voltage) enter the model, each with its uncertainty. And the calibration
// of that set-up from a reference coil whose L and R are known: the fit then
// holds L and R and fits the source resistance and the gain with Cx, the
// front end, the offset and the switch instant.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_residual.h"
#include "circuit/setup_uncertainty.h"

namespace coilfit::circuit {

// The set-up of `problem` fitted with the known coil `coil`: the result's
// `setup` holds the source resistance and the gain found, their sigmas
// including what the coil's own uncertainty carries into them; its L and R
// are the coil's. No global state; safe to call concurrently.
COILFIT_CIRCUIT_API CircuitResult CalibrateSetup(const CircuitProblem& problem, const KnownCoil& coil,
                                                 CircuitOptions options = {});

// ---- the fit's hooks ---------------------------------------------------------

// Why the set-up of `problem` or the known coil of `options` cannot be used;
// empty when they can.
std::string RefusedSetup(const CircuitProblem& problem, const CircuitOptions& options);

// What the solver varies: the coil, the load, the front end, the offset and
// the switch instant (and the gain where it is free); with a known coil, the
// set-up in place of the coil.
std::vector<FitParameter> FreeParameters(const CircuitOptions& options);

// The start of the complete fit: with a known coil, its L and R.
CircuitParameters StartOfMode(CircuitParameters start, const CircuitOptions& options);

// What the fit holds fixed that has an uncertainty: the set-up's source
// resistance and gain, or the known coil's L and R.
std::vector<HeldParameter> HeldParameters(const CircuitProblem& problem, const CircuitOptions& options);

// The set-up in force after `fit`: the problem's, or with a known coil the
// one fitted (its sigmas filled in by the uncertainties).
CircuitSetup SetupOf(const CircuitProblem& problem, const CircuitOptions& options, const BoundedFit& fit);

}  // namespace coilfit::circuit
