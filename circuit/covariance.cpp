#include "circuit/covariance.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace coilfit::circuit {
namespace {

// Relative eigenvalues of J'J below this are directions the record does not fix.
constexpr double CovarianceRankTolerance = 1e-14;
// Residuals per block of the short sandwich.
constexpr Eigen::Index ShortBlock = 64;

// Residuals the model leaves correlated over many samples (a front end it
// does not contain, a coil whose R rises with frequency) make s^2 (J'J)^-1
// too narrow. The sandwich (J'J)^-1 M (J'J)^-1 with M summed over blocks of
// residuals, sum_b (sum_(i in b) r_i J_i)' (sum_(i in b) r_i J_i), counts
// correlations within a block; for white noise it agrees with s^2 (J'J)^-1
// on average.
Eigen::MatrixXd Sandwich(const Eigen::MatrixXd& J, const Eigen::VectorXd& r, Eigen::Index block,
                         const Eigen::MatrixXd& cov) {
    const Eigen::Index n = J.rows(), m = J.cols();
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(m, m);
    Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(m);
    for (Eigen::Index i = 0; i < n; ++i) {
        sum += r(i) * J.row(i);
        if ((i + 1) % block == 0 || i + 1 == n) {
            meat += sum.transpose() * sum;
            sum.setZero();
        }
    }
    return cov * meat * cov;
}

// Each parameter's variance is raised to the larger sandwich's where that is
// larger: blocks of `blockSamples` (half a period: misfit as slow as the
// ringing) and of ShortBlock samples (the misfit of a front end the model
// lacks, at the leading edge, which longer blocks average out). `cov` is
// (J'J)^-1 of the scaled J on entry and keeps its correlations.
void WidenForCorrelatedResiduals(const Eigen::MatrixXd& J, const Eigen::VectorXd& r, double s, int blockSamples,
                                 Eigen::MatrixXd& cov) {
    const Eigen::MatrixXd slow = Sandwich(J, r, std::max(blockSamples, 1), cov);
    const Eigen::MatrixXd fast = Sandwich(J, r, ShortBlock, cov);
    for (Eigen::Index j = 0; j < cov.cols(); ++j) {
        const double plain = s * s * cov(j, j);
        const double sandwich = std::max(slow(j, j), fast(j, j));
        if (plain > 0.0 && sandwich > plain) {
            const double widen = std::sqrt(sandwich / plain);
            cov.row(j) *= widen;
            cov.col(j) *= widen;
        }
    }
}

}  // namespace

Eigen::MatrixXd NormalPseudoInverse(const Eigen::MatrixXd& J) {
    const Eigen::Index m = J.cols();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(J.transpose() * J);
    const Eigen::VectorXd values = eigen.eigenvalues();
    const double top = values.maxCoeff();
    Eigen::VectorXd inverse(m);
    for (Eigen::Index j = 0; j < m; ++j) inverse(j) = values(j) > CovarianceRankTolerance * top ? 1.0 / values(j) : 0.0;
    return eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
}

int Uncertainty::IndexOf(FitParameter p) const {
    const auto at = std::find(parameters.begin(), parameters.end(), p);
    return at == parameters.end() ? -1 : static_cast<int>(at - parameters.begin());
}

double Uncertainty::Covariance(FitParameter a, FitParameter b) const {
    const int i = IndexOf(a), j = IndexOf(b);
    return i >= 0 && j >= 0 ? covariance(i, j) : 0.0;
}

Uncertainty CovarianceOf(const CircuitResidual& residual, const Eigen::VectorXd& u, double residualScale,
                         double sigmaFloor, double scale, int blockSamples) {
    Uncertainty result;
    const int n = residual.NumResiduals();
    const int m = residual.NumParameters();
    result.parameters = residual.Free();
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, m);
    residual(u.data(), r.data(), J.data());
    result.chiSquare = r.squaredNorm();
    result.degreesOfFreedom = std::max(n - m, 1);
    const double s = std::max(residualScale, sigmaFloor) / scale;
    Eigen::VectorXd norms = J.colwise().norm();
    for (int j = 0; j < m; ++j) {
        if (norms(j) > 0.0) J.col(j) /= norms(j);
    }
    Eigen::MatrixXd cov = NormalPseudoInverse(J);
    const Eigen::VectorXd step = -(cov * (J.transpose() * r));
    WidenForCorrelatedResiduals(J, r, s, blockSamples, cov);
    // From the column-scaled u to the physical parameters.
    Eigen::VectorXd slope(m);
    for (int j = 0; j < m; ++j) slope(j) = norms(j) > 0.0 ? residual.Slope(j, u.data()) / norms(j) : 0.0;
    // Symmetric to the last bit, as the products above leave it only nearly.
    const Eigen::MatrixXd physical = (s * s) * slope.asDiagonal() * cov * slope.asDiagonal();
    result.covariance = 0.5 * (physical + physical.transpose());
    result.step = slope.cwiseProduct(step);
    return result;
}

}  // namespace coilfit::circuit
