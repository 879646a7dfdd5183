/*
 * Reduces the eigenvalues of the circuit's system matrix to one frequency in hertz; eigenvectors
 * are not computed.
 */
#include "circuit/ringing_frequency.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Eigenvalues>

namespace coilfit::circuit {

double RingingFrequency(const CircuitSetting& setting, const CircuitParameters& p) {
    const Eigen::EigenSolver<StateMatrix> solver(SystemMatrix(setting, p), false);
    if (solver.info() != Eigen::Success) return 0.0;
    double frequency = 0.0;
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& lambda : solver.eigenvalues()) {
        // Complex eigenvalues of a real matrix come in conjugate pairs, so a positive imaginary
        // part takes one of each; slowest means smallest modulus.
        if (lambda.imag() > 0.0 && std::abs(lambda) < slowest) {
            slowest = std::abs(lambda);
            frequency = lambda.imag() / (2.0 * std::numbers::pi);
        }
    }
    return frequency;
}

}  // namespace coilfit::circuit
