#include "circuit/setup_uncertainty.h"

#include <cmath>

#include <Eigen/Eigenvalues>

namespace coilfit::circuit {
namespace {

// Relative eigenvalues of J'J below this are directions the record does not fix.
constexpr double RankTolerance = 1e-14;

}  // namespace

std::vector<std::vector<double>> HeldShifts(const CircuitSetting& setting, const FitSamples& data,
                                            const CircuitParameters& parameters,
                                            const std::vector<FitParameter>& free,
                                            std::span<const HeldParameter> held) {
    const std::size_t m = free.size();
    std::vector<std::vector<double>> shifts(held.size(), std::vector<double>(m, 0.0));
    std::vector<FitParameter> all = free;
    for (const HeldParameter& h : held) all.push_back(h.parameter);
    // One Jacobian at the solution, the held parameters as extra columns.
    const CircuitResidual residual(setting, data, parameters, all);
    const Eigen::VectorXd u = residual.StartVector();
    const int n = residual.NumResiduals();
    if (n == 0 || m == 0) return shifts;
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, static_cast<Eigen::Index>(all.size()));
    if (!residual(u.data(), r.data(), J.data()) || !J.allFinite()) return shifts;
    // Columns scaled to unit length: J'J of mixed units is badly conditioned.
    const Eigen::VectorXd norms = J.colwise().norm();
    for (Eigen::Index j = 0; j < J.cols(); ++j) {
        if (norms(j) > 0.0) J.col(j) /= norms(j);
    }
    // d = -(Jf'Jf)^+ Jf'Jc from one product J'J; the pseudo-inverse through
    // the eigenvalues leaves a direction the record does not fix without a shift.
    const Eigen::Index freeCount = static_cast<Eigen::Index>(m);
    Eigen::MatrixXd G(J.cols(), J.cols());
    G.setZero();
    G.selfadjointView<Eigen::Lower>().rankUpdate(J.transpose());
    G = G.selfadjointView<Eigen::Lower>();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(G.topLeftCorner(freeCount, freeCount));
    const Eigen::VectorXd values = eigen.eigenvalues();
    const double top = values.maxCoeff();
    Eigen::VectorXd inverse(freeCount);
    for (Eigen::Index j = 0; j < freeCount; ++j) inverse(j) = values(j) > RankTolerance * top ? 1.0 / values(j) : 0.0;
    const Eigen::MatrixXd pseudoInverse =
        eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
    for (std::size_t c = 0; c < held.size(); ++c) {
        const Eigen::Index column = freeCount + static_cast<Eigen::Index>(c);
        const double slope = residual.Slope(static_cast<int>(column), u.data());
        if (!(held[c].sigma > 0.0) || !(std::abs(slope) > 0.0) || !(norms(column) > 0.0)) continue;
        // Column c is per scaled unit of the held parameter, normalised: per
        // physical unit it is norms(c) / slope times that.
        const Eigen::VectorXd d =
            -pseudoInverse * G.col(column).head(freeCount) * (norms(column) * held[c].sigma / slope);
        for (std::size_t j = 0; j < m; ++j) {
            const Eigen::Index i = static_cast<Eigen::Index>(j);
            const double scaled = norms(i) > 0.0 ? d(i) / norms(i) : 0.0;
            shifts[c][j] = scaled * residual.Slope(static_cast<int>(j), u.data());
        }
    }
    return shifts;
}

std::vector<std::vector<double>> AddHeldUncertainty(const CircuitSetting& setting, const FitSamples& data,
                                                    const CircuitParameters& parameters,
                                                    std::span<const HeldParameter> held, Uncertainty& un) {
    if (held.empty()) return {};
    std::vector<std::vector<double>> shifts = HeldShifts(setting, data, parameters, un.parameters, held);
    const Eigen::Index m = static_cast<Eigen::Index>(un.parameters.size());
    if (un.covariance.rows() != m || un.covariance.cols() != m) return {};
    for (const std::vector<double>& shift : shifts) {
        const Eigen::Map<const Eigen::VectorXd> d(shift.data(), m);
        un.covariance += d * d.transpose();
    }
    return shifts;
}

}  // namespace coilfit::circuit
