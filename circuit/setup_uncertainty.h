// The circuit fit's uncertainty from what it holds fixed: the set-up's
// source resistance and gain, or a reference coil's L and R. Each held
// parameter c with standard uncertainty sigma_c moves the fitted ones, to
// first order, by d = -(J'J)^-1 J' J_c sigma_c at the solution; those
// shifts add to the fit's own variances.
#pragma once

#include <span>
#include <vector>

#include "circuit/circuit_residual.h"
#include "circuit/covariance.h"

namespace coilfit::circuit {

// A parameter held at its value in the fit, and its standard uncertainty
// in physical units (ohm, H, or the gain's plain number).
struct HeldParameter {
    FitParameter parameter;
    double sigma = 0.0;
};

// For each held parameter, the shift of every free parameter's physical
// value (in the order of `free`) that one sigma of it causes. `parameters`
// is the solution; `data` the samples it was fitted to. A held parameter
// with no sigma, or one the record does not see, moves nothing.
std::vector<std::vector<double>> HeldShifts(const CircuitSetting& setting, const FitSamples& data,
                                            const CircuitParameters& parameters,
                                            const std::vector<FitParameter>& free,
                                            std::span<const HeldParameter> held);

// Adds to `un` (whose parameters are the free ones of the fit at
// `parameters` of the samples `data`) the outer product of each held
// parameter's shifts: the covariance of the fit with the held parameters'
// uncertainty carried through the model. Returns those shifts, as HeldShifts.
std::vector<std::vector<double>> AddHeldUncertainty(const CircuitSetting& setting, const FitSamples& data,
                                                    const CircuitParameters& parameters,
                                                    std::span<const HeldParameter> held, Uncertainty& un);

}  // namespace coilfit::circuit
