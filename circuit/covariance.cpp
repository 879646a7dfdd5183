#include "circuit/covariance.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace coilfit::circuit {
namespace {

// Relative eigenvalues of J'J below this are directions the record does not fix.
constexpr double CovarianceRankTolerance = 1e-14;
// Samples per block of the batch-means covariance.
constexpr int CovarianceBlock = 64;

// Residuals the model leaves correlated over many samples (a front end it
// does not contain, say) make s^2 (J'J)^-1 too narrow. The sandwich
// (J'J)^-1 M (J'J)^-1 with M summed over blocks of CovarianceBlock samples,
// sum_b (sum_(i in b) r_i J_i)' (sum_(i in b) r_i J_i), counts correlations
// within a block; for white noise it agrees with s^2 (J'J)^-1 on average.
// Each parameter's variance is raised to the sandwich's where that is larger.
// `cov` is (J'J)^-1 of the scaled J on entry and keeps its correlations.
void WidenForCorrelatedResiduals(const Eigen::MatrixXd& J, const Eigen::VectorXd& r, double s,
                                 Eigen::MatrixXd& cov) {
    const Eigen::Index n = J.rows(), m = J.cols();
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(m, m);
    Eigen::RowVectorXd block = Eigen::RowVectorXd::Zero(m);
    for (Eigen::Index i = 0; i < n; ++i) {
        block += r(i) * J.row(i);
        if ((i + 1) % CovarianceBlock == 0 || i + 1 == n) {
            meat += block.transpose() * block;
            block.setZero();
        }
    }
    const Eigen::MatrixXd sandwich = cov * meat * cov;
    for (Eigen::Index j = 0; j < m; ++j) {
        const double plain = s * s * cov(j, j);
        if (plain > 0.0 && sandwich(j, j) > plain) {
            const double widen = std::sqrt(sandwich(j, j) / plain);
            cov.row(j) *= widen;
            cov.col(j) *= widen;
        }
    }
}

}  // namespace

Uncertainty Covariance(const CircuitResidual& residual, const Eigen::VectorXd& u, double residualScale,
                       double sigmaFloor, double scale) {
    Uncertainty result;
    const int n = residual.NumResiduals();
    const int m = residual.NumParameters();
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, m);
    residual(u.data(), r.data(), J.data());
    const double s = std::max(residualScale, sigmaFloor) / scale;
    Eigen::VectorXd norms = J.colwise().norm();
    for (int j = 0; j < m; ++j) {
        if (norms(j) > 0.0) J.col(j) /= norms(j);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(J.transpose() * J);
    const Eigen::VectorXd values = eigen.eigenvalues();
    const double top = values.maxCoeff();
    Eigen::VectorXd inverse(m);
    for (int j = 0; j < m; ++j) inverse(j) = values(j) > CovarianceRankTolerance * top ? 1.0 / values(j) : 0.0;
    Eigen::MatrixXd cov = eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
    WidenForCorrelatedResiduals(J, r, s, cov);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) {
            const double di = norms(i) > 0.0 ? residual.Slope(i, u.data()) / norms(i) : 0.0;
            const double dj = norms(j) > 0.0 ? residual.Slope(j, u.data()) / norms(j) : 0.0;
            cov(i, j) *= s * s * di * dj;
        }
    }
    int iL = -1, iR = -1, iCx = -1, iGain = -1, iSource = -1;
    for (int j = 0; j < m; ++j) {
        switch (residual.Free()[static_cast<std::size_t>(j)]) {
            case FitParameter::LogInductance: iL = j; break;
            case FitParameter::LoopResistance: iR = j; break;
            case FitParameter::LoadCapacitance: iCx = j; break;
            case FitParameter::Gain: iGain = j; break;
            case FitParameter::SourceResistance: iSource = j; break;
            default: break;
        }
    }
    if (iL >= 0) result.sigmaL = std::sqrt(cov(iL, iL));
    if (iR >= 0) result.sigmaR = std::sqrt(cov(iR, iR));
    if (iCx >= 0) result.sigmaCx = std::sqrt(cov(iCx, iCx));
    if (iGain >= 0) result.sigmaGain = std::sqrt(cov(iGain, iGain));
    if (iSource >= 0) result.sigmaSourceResistance = std::sqrt(cov(iSource, iSource));
    if (iL >= 0 && iR >= 0 && result.sigmaL > 0.0 && result.sigmaR > 0.0) {
        result.correlationLR = cov(iL, iR) / (result.sigmaL * result.sigmaR);
    }
    return result;
}

}  // namespace coilfit::circuit
