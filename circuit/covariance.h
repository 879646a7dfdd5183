// The circuit fit's uncertainties: the covariance of L, R and Cx at the
// solution of the least-squares problem.
#pragma once

#include <Eigen/Core>

#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

struct Uncertainty {
    double sigmaL = 0.0, sigmaR = 0.0, sigmaCx = 0.0;  // one standard deviation, H, ohm, F
    double correlationLR = 0.0;
    double sigmaGain = 0.0, sigmaSourceResistance = 0.0;  // where free; ohm for the source
};

// s^2 (J'J)^-1 in the physical parameters, from the scaled Jacobian at the
// solution, widened where the residuals are correlated; directions the
// record does not fix are left out (pseudo-inverse).
// `residualScale` is s in volts, floored at `sigmaFloor`; `scale` is the
// scale the residuals were divided by.
Uncertainty Covariance(const CircuitResidual& residual, const Eigen::VectorXd& u, double residualScale,
                       double sigmaFloor, double scale);

}  // namespace coilfit::circuit
