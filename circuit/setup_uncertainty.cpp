#include "circuit/setup_uncertainty.h"

#include <cmath>

#include <Eigen/QR>

namespace coilfit::circuit {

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
    const Eigen::Index freeCount = static_cast<Eigen::Index>(m);
    // Columns scaled to unit length: J'J of mixed units is badly conditioned.
    Eigen::MatrixXd Jf = J.leftCols(freeCount);
    Eigen::VectorXd norms = Jf.colwise().norm();
    for (Eigen::Index j = 0; j < freeCount; ++j) {
        if (norms(j) > 0.0) Jf.col(j) /= norms(j);
    }
    // The least-squares solution of Jf d = -J_c, rank-revealing, so that a
    // direction the record does not fix takes no shift.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(Jf);
    for (std::size_t c = 0; c < held.size(); ++c) {
        const int column = static_cast<int>(m + c);
        const double slope = residual.Slope(column, u.data());
        if (!(held[c].sigma > 0.0) || !(std::abs(slope) > 0.0)) continue;
        // J_c is per scaled unit of the held parameter: per physical unit, over its slope.
        const Eigen::VectorXd d = decomposition.solve(-J.col(column) * (held[c].sigma / slope));
        for (std::size_t j = 0; j < m; ++j) {
            const Eigen::Index i = static_cast<Eigen::Index>(j);
            const double scaled = norms(i) > 0.0 ? d(i) / norms(i) : 0.0;
            shifts[c][j] = scaled * residual.Slope(static_cast<int>(j), u.data());
        }
    }
    return shifts;
}

HeldVariance HeldVarianceOf(const CircuitSetting& setting, const FitSamples& data,
                            const CircuitParameters& parameters, const std::vector<FitParameter>& free,
                            std::span<const HeldParameter> held) {
    HeldVariance v;
    if (held.empty()) return v;
    const std::vector<std::vector<double>> shifts = HeldShifts(setting, data, parameters, free, held);
    for (const std::vector<double>& shift : shifts) {
        double dL = 0.0, dR = 0.0;
        for (std::size_t j = 0; j < free.size(); ++j) {
            const double d = shift[j];
            switch (free[j]) {
                case FitParameter::LogInductance: dL = d; break;
                case FitParameter::LoopResistance: dR = d; break;
                case FitParameter::LoadCapacitance: v.Cx += d * d; break;
                case FitParameter::Gain: v.gain += d * d; break;
                case FitParameter::SourceResistance: v.sourceResistance += d * d; break;
                default: break;
            }
        }
        v.L += dL * dL;
        v.R += dR * dR;
        v.covarianceLR += dL * dR;
    }
    return v;
}

}  // namespace coilfit::circuit
