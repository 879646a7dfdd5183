#include "circuit/circuit_residual.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <ceres/tiny_solver.h>

namespace coilfit::circuit {
namespace {

// Scales that bring the free parameters to order one: Cx in percent of Cs,
// the front end in samples, the offset in thousandths of the charge.
constexpr double LoadScaleFraction = 0.01;
constexpr double OffsetScaleFraction = 1e-3;
constexpr double MinimumResistanceScale = 1e-3;  // ohm

// Solver tolerances on the scaled problem: the cost is in units of the
// residual scale squared, so a change of 1e-8 is far below any noise.
constexpr double FunctionTolerance = 1e-3;
constexpr double ParameterTolerance = 1e-10;
constexpr double GradientTolerance = 1e-12;

// The first run of a bounded fit, and how close (in scaled units) to its
// floor a bounded parameter must be to be pinned there after it.
constexpr int FirstRunIterations = 20;
constexpr double PinDistance = 0.1;
// A pinned solution may cost this much more (half a chi-square unit) than
// the unpinned one and still be kept.
constexpr double PinCostAllowance = 0.5;

}  // namespace

CircuitResidual::CircuitResidual(const CircuitSetting& setting, const FitSamples& data,
                                 const CircuitParameters& start, std::vector<FitParameter> free)
    : setting_(setting), data_(data), start_(start), free_(std::move(free)) {
    for (int k = data_.first; k <= data_.last; ++k) {
        if (!data_.excluded[static_cast<std::size_t>(k)]) rows_.push_back(k - data_.first);
    }
    residualCount_ = static_cast<int>(rows_.size());
    resistanceScale_ = std::max(setting_.sourceResistance + std::max(start_.R, 0.0), MinimumResistanceScale);
    sourceScale_ = std::max(setting_.sourceResistance, MinimumResistanceScale);
    offsetScale_ = OffsetScaleFraction * setting_.chargeVoltage;
    const std::size_t count = static_cast<std::size_t>(std::max(data_.last - data_.first + 1, 0));
    model_.resize(count);
    sensitivities_.resize(count * ShapeParameterCount);
}

CircuitParameters CircuitResidual::Parameters(const double* u) const {
    CircuitParameters p = start_;
    const double Cs = setting_.sourceCapacitance;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        const double x = u[j];
        switch (free_[j]) {
            case FitParameter::LogInductance: p.L = start_.L * std::exp(x); break;
            case FitParameter::LoopResistance: p.R = x * resistanceScale_ - setting_.sourceResistance; break;
            // Mirrored at the floor, so the solver never meets a flat wall.
            case FitParameter::LoadCapacitance: p.Cx = Cs * (LoadFloorFraction + std::abs(x) * LoadScaleFraction); break;
            case FitParameter::FrontEnd:
                p.tau = std::min(MinimumFrontEnd + std::abs(x) * setting_.sampleInterval, MaximumFrontEnd);
                break;
            case FitParameter::FrontEnd2:
                p.tau2 = std::min(MinimumFrontEnd + std::abs(x) * setting_.sampleInterval, MaximumFrontEnd);
                break;
            case FitParameter::Offset: p.offset = x * offsetScale_; break;
            case FitParameter::Delay: p.delay = x; break;
            case FitParameter::Gain: p.gain = x; break;
            case FitParameter::SourceResistance: break;
        }
    }
    return p;
}

// R + R0 stays mapped with the setting's R0, so that a free R0 moves R0 alone.
CircuitSetting CircuitResidual::Setting(const double* u) const {
    CircuitSetting s = setting_;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        if (free_[j] == FitParameter::SourceResistance) {
            s.sourceResistance = MinimumSourceResistance + std::abs(u[j]) * sourceScale_;
        }
    }
    return s;
}

double CircuitResidual::Slope(int j, const double* u) const {
    const double x = u[j];
    const double sign = x < 0.0 ? -1.0 : 1.0;
    switch (free_[static_cast<std::size_t>(j)]) {
        case FitParameter::LogInductance: return start_.L * std::exp(x);
        case FitParameter::LoopResistance: return resistanceScale_;
        case FitParameter::LoadCapacitance: return sign * setting_.sourceCapacitance * LoadScaleFraction;
        case FitParameter::FrontEnd:
        case FitParameter::FrontEnd2:
            return MinimumFrontEnd + std::abs(x) * setting_.sampleInterval < MaximumFrontEnd
                       ? sign * setting_.sampleInterval
                       : 0.0;
        case FitParameter::Offset: return offsetScale_;
        case FitParameter::Delay: return 1.0;
        case FitParameter::Gain: return 1.0;
        case FitParameter::SourceResistance: return sign * sourceScale_;
    }
    return 0.0;
}

Eigen::VectorXd CircuitResidual::StartVector() const {
    Eigen::VectorXd u(NumParameters());
    const double Cs = setting_.sourceCapacitance;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        double x = 0.0;
        switch (free_[j]) {
            case FitParameter::LogInductance: x = 0.0; break;
            case FitParameter::LoopResistance: x = (start_.R + setting_.sourceResistance) / resistanceScale_; break;
            case FitParameter::LoadCapacitance:
                x = std::max(start_.Cx / Cs - LoadFloorFraction, 0.0) / LoadScaleFraction;
                break;
            case FitParameter::FrontEnd:
                x = (std::clamp(start_.tau, MinimumFrontEnd, MaximumFrontEnd) - MinimumFrontEnd) /
                    setting_.sampleInterval;
                break;
            case FitParameter::FrontEnd2:
                x = (std::clamp(start_.tau2, MinimumFrontEnd, MaximumFrontEnd) - MinimumFrontEnd) /
                    setting_.sampleInterval;
                break;
            case FitParameter::SourceResistance:
                x = std::max(setting_.sourceResistance - MinimumSourceResistance, 0.0) / sourceScale_;
                break;
            case FitParameter::Offset: x = start_.offset / offsetScale_; break;
            case FitParameter::Delay: x = start_.delay; break;
            case FitParameter::Gain: x = start_.gain; break;
        }
        u(static_cast<Eigen::Index>(j)) = x;
    }
    return u;
}

bool CircuitResidual::operator()(const double* u, double* residuals, double* jacobian) const {
    const CircuitParameters p = Parameters(u);
    const std::size_t count = model_.size();
    SampleCircuit(Setting(u), p, data_.first, data_.last, model_.data(), jacobian ? sensitivities_.data() : nullptr);
    const double inverse = 1.0 / data_.scale;
    const double* record = data_.samples.data() + data_.first;
    const std::size_t n = rows_.size();
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = static_cast<std::size_t>(rows_[r]);
        residuals[r] = (model_[i] - record[i]) * inverse;
    }
    if (!jacobian) return true;
    for (std::size_t j = 0; j < free_.size(); ++j) {
        const double slope = Slope(static_cast<int>(j), u) * inverse;
        double* column = jacobian + n * j;
        int shape = -1;
        switch (free_[j]) {
            case FitParameter::LogInductance: shape = ShapeL; break;
            case FitParameter::LoopResistance: shape = ShapeR; break;
            case FitParameter::LoadCapacitance: shape = ShapeCx; break;
            case FitParameter::FrontEnd: shape = ShapeTau; break;
            case FitParameter::FrontEnd2: shape = ShapeTau2; break;
            case FitParameter::SourceResistance: shape = ShapeSourceResistance; break;
            case FitParameter::Delay: shape = ShapeDelay; break;
            case FitParameter::Offset:
                for (std::size_t r = 0; r < n; ++r) column[r] = slope;
                continue;
            case FitParameter::Gain: {
                // The record less the offset is proportional to the gain.
                const double scale = p.gain != 0.0 ? slope / p.gain : 0.0;
                for (std::size_t r = 0; r < n; ++r) {
                    column[r] = (model_[static_cast<std::size_t>(rows_[r])] - p.offset) * scale;
                }
                continue;
            }
        }
        const double* d = sensitivities_.data() + count * static_cast<std::size_t>(shape);
        for (std::size_t r = 0; r < n; ++r) column[r] = d[rows_[r]] * slope;
    }
    return true;
}

SolveSummary Solve(const CircuitResidual& residual, Eigen::VectorXd& u, int maxIterations) {
    ceres::TinySolver<CircuitResidual> solver;
    solver.options.max_num_iterations = std::max(maxIterations, 1);
    solver.options.function_tolerance = FunctionTolerance;
    solver.options.parameter_tolerance = ParameterTolerance;
    solver.options.gradient_tolerance = GradientTolerance;
    const auto& summary = solver.Solve(residual, &u);
    SolveSummary result;
    result.iterations = summary.iterations;
    result.iterationLimitReached = summary.status == ceres::TinySolver<CircuitResidual>::HIT_MAX_ITERATIONS;
    result.cost = summary.final_cost;
    return result;
}

}  // namespace coilfit::circuit

namespace coilfit::circuit {

BoundedFit SolveBounded(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                        std::vector<FitParameter> free, int maxIterations) {
    const int limit = std::max(maxIterations, 1);
    BoundedFit fit{CircuitResidual(setting, data, start, free), Eigen::VectorXd(), SolveSummary(), start, setting};
    fit.u = fit.residual.StartVector();
    fit.summary = Solve(fit.residual, fit.u, std::min(FirstRunIterations, limit));
    fit.parameters = fit.residual.Parameters(fit.u.data());
    fit.setting = fit.residual.Setting(fit.u.data());
    if (!fit.summary.iterationLimitReached || fit.summary.iterations >= limit) return fit;

    CircuitParameters pinned = fit.parameters;
    std::vector<FitParameter> rest;
    for (std::size_t j = 0; j < free.size(); ++j) {
        const bool bounded = free[j] == FitParameter::LoadCapacitance || free[j] == FitParameter::FrontEnd ||
                             free[j] == FitParameter::FrontEnd2;
        if (bounded && std::abs(fit.u(static_cast<Eigen::Index>(j))) < PinDistance) {
            if (free[j] == FitParameter::LoadCapacitance) pinned.Cx = LoadFloorFraction * setting.sourceCapacitance;
            if (free[j] == FitParameter::FrontEnd) pinned.tau = MinimumFrontEnd;
            if (free[j] == FitParameter::FrontEnd2) pinned.tau2 = MinimumFrontEnd;
        } else {
            rest.push_back(free[j]);
        }
    }
    const int remaining = limit - fit.summary.iterations;
    if (rest.size() < free.size()) {
        const CircuitSetting pinnedSetting = fit.setting;
        BoundedFit other{CircuitResidual(pinnedSetting, data, pinned, rest), Eigen::VectorXd(), SolveSummary(), pinned,
                         pinnedSetting};
        other.u = other.residual.StartVector();
        other.summary = Solve(other.residual, other.u, remaining);
        other.parameters = other.residual.Parameters(other.u.data());
        other.setting = other.residual.Setting(other.u.data());
        other.summary.iterations += fit.summary.iterations;
        if (other.summary.cost <= fit.summary.cost + PinCostAllowance) return other;
    }
    const int first = fit.summary.iterations;
    fit.summary = Solve(fit.residual, fit.u, remaining);
    fit.summary.iterations += first;
    fit.parameters = fit.residual.Parameters(fit.u.data());
    fit.setting = fit.residual.Setting(fit.u.data());
    return fit;
}

}  // namespace coilfit::circuit
