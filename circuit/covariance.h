// The circuit fit's uncertainties: the covariance of every free parameter at
// the solution of the least-squares problem.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "circuit/circuit_residual.h"

namespace coilfit::circuit {

struct Uncertainty {
    // In the order of residual.Free(), in physical units: L (H), R (ohm),
    // Cx (F), tau and tau2 (s), offset (V), delay (samples), gain, R0 (ohm).
    std::vector<FitParameter> parameters;
    Eigen::MatrixXd covariance;
    // The Gauss-Newton step from u, in the same units: where u is not the
    // solution of this residual (the whole record's solution on part of it),
    // how far one step of that part's fit moves each parameter.
    Eigen::VectorXd step;
    double chiSquare = 0.0;    // sum of the squared residuals over the noise rms
    int degreesOfFreedom = 0;  // residuals less free parameters, at least 1

    // Variance of `p` (0 when it is not free), and the covariance of two.
    double Variance(FitParameter p) const { return Covariance(p, p); }
    double Covariance(FitParameter a, FitParameter b) const;
    int IndexOf(FitParameter p) const;  // -1 when not free
};

// (J'J)^+ of a Jacobian whose columns are scaled to unit length, through
// the eigenvalues of J'J: directions whose relative eigenvalue is below the
// rank tolerance, which the record does not fix, are left out.
Eigen::MatrixXd NormalPseudoInverse(const Eigen::MatrixXd& scaledJacobian);

// s^2 (J'J)^-1 in the physical parameters, from the scaled Jacobian at the
// solution, widened where the residuals are correlated over blocks of
// `blockSamples` residuals; directions the record does not fix are left out
// (pseudo-inverse). `residualScale` is s in volts, floored at `sigmaFloor`;
// `scale` is the scale the residuals were divided by.
Uncertainty CovarianceOf(const CircuitResidual& residual, const Eigen::VectorXd& u, double residualScale,
                         double sigmaFloor, double scale, int blockSamples);

}  // namespace coilfit::circuit
