// The circuit fit's least-squares problem: free parameters scaled to order
// one, the residual of the model against the record with its Jacobian, and
// the solver that minimises it (Ceres' TinySolver, Levenberg-Marquardt).
#pragma once

#include <span>
#include <vector>

#include <Eigen/Core>

#include "circuit/circuit_model.h"

namespace coilfit::circuit {

// What the solver varies, each mapped to order one (see CircuitResidual::Parameters).
// SourceResistance calibrates R0 (with L and R held known, say); FrontEnd2 is
// the second front-end pole, bounded as the first.
enum class FitParameter {
    LogInductance,
    LoopResistance,
    LoadCapacitance,
    FrontEnd,
    Offset,
    Delay,
    Gain,
    SourceResistance,
    FrontEnd2
};

// Bounds of the load capacitance (as a fraction of Cs), of the front end's
// poles and of a fitted source resistance.
inline constexpr double LoadFloorFraction = 1e-7;
inline constexpr double MinimumFrontEnd = 1e-12;  // s
inline constexpr double MaximumFrontEnd = 1e-6;   // s
inline constexpr double MinimumSourceResistance = 1e-3;  // ohm

// The samples compared: every sample of first..last that is not excluded.
struct FitSamples {
    std::span<const double> samples;
    std::span<const unsigned char> excluded;  // one flag per record sample
    int first = 0;
    int last = -1;
    double scale = 1.0;  // V; the residuals are divided by it
};

// The normal equations of the parameters that enter the record nonlinearly,
// with those that enter it linearly (the offset and the gain, where free) at
// their best values for them: variable projection. J is the Jacobian of the
// residuals projected off the linear parameters' columns (Kaufman's form),
// whose J'r is the exact gradient of the projected cost.
struct ProjectedEquations {
    Eigen::MatrixXd JtJ;  // nonlinear parameters in the order of CircuitResidual::Nonlinear()
    Eigen::VectorXd Jtr;
    double cost = 0.0;    // half the sum of squared scaled residuals, the linear parameters at their best
    double offset = 0.0;  // V, their best values
    double gain = 1.0;
};

class CircuitResidual {
public:
    using Scalar = double;
    enum { NUM_RESIDUALS = Eigen::Dynamic, NUM_PARAMETERS = Eigen::Dynamic };

    // `start` gives the fixed parameters and the start of the free ones.
    CircuitResidual(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                    std::vector<FitParameter> free);

    int NumResiduals() const { return residualCount_; }
    int NumParameters() const { return static_cast<int>(free_.size()); }

    // (model - record) / scale at the scaled parameters u, and its Jacobian
    // (column-major, residuals x parameters) when `jacobian` is not null.
    bool operator()(const double* u, double* residuals, double* jacobian) const;

    // The scaled parameters at `u` with the linear ones at their best, the
    // cost there and, with `equations`, the projected normal equations,
    // accumulated as the samples come without keeping the Jacobian.
    double Project(double* u, ProjectedEquations* equations) const;
    // Indices into Free() of the parameters that enter nonlinearly.
    const std::vector<int>& Nonlinear() const { return nonlinear_; }

    Eigen::VectorXd StartVector() const;
    CircuitParameters Parameters(const double* u) const;
    // The setting at u: the setting's own unless SourceResistance is free.
    CircuitSetting Setting(const double* u) const;
    // d(physical parameter)/du of free parameter j at u.
    double Slope(int j, const double* u) const;
    const std::vector<FitParameter>& Free() const { return free_; }

private:
    CircuitSetting setting_;
    FitSamples data_;
    CircuitParameters start_;
    std::vector<FitParameter> free_;
    int residualCount_ = 0;
    std::vector<int> rows_;  // offsets from first of the samples compared
    std::vector<int> nonlinear_;
    int offsetIndex_ = -1, gainIndex_ = -1;  // in free_, -1 when held
    double resistanceScale_ = 1.0;  // R + R0 of the start
    double sourceScale_ = 1.0;      // R0 of the setting
    double offsetScale_ = 1.0;
    // Of the model m over the samples compared: their count, mean (0 where
    // the offset is held) and sum of squares about it.
    struct LinearSums {
        double n = 0.0, meanM = 0.0, mm = 0.0;
    };
    void AccumulateProjected(const double* u, const CircuitSetting& setting, const CircuitParameters& p, double b,
                             double c, const LinearSums& linear, ProjectedEquations& equations) const;

    std::vector<double> target_;  // the record over the scale, 0 where not compared
    std::vector<double> weight_;  // 1 where compared, else 0
    mutable std::vector<double> model_;
    // What model_ holds, scaled, for Project: the solver asks for the normal
    // equations at the point whose cost it has just evaluated, and the model
    // and its linear sums are not computed twice.
    struct ProjectedValues {
        bool valid = false;
        CircuitSetting setting;
        CircuitParameters parameters;
        double raw[4] = {};
        bool squaresValid = false;  // the squared residuals at b + c m
        double b = 0.0, c = 0.0, squares = 0.0;
    };
    mutable ProjectedValues projected_;
};

struct SolveSummary {
    int iterations = 0;
    bool iterationLimitReached = false;
    double cost = 0.0;  // half the sum of squared scaled residuals
    // Ended on a step too small to change the cost while the gradient (the
    // solver's, its columns scaled) had not vanished: stalled on a kink.
    bool stalled = false;
};

// Minimises the residual from `u` (start in, solution out).
SolveSummary Solve(const CircuitResidual& residual, Eigen::VectorXd& u, int maxIterations);

// A fit whose bounded parameters (Cx, tau) may end on their floor.
struct BoundedFit {
    CircuitResidual residual;  // the problem solved last: pinned parameters are no longer free
    Eigen::VectorXd u;         // its solution
    SolveSummary summary;      // iterations of both runs
    CircuitParameters parameters;
    CircuitSetting setting;    // with the fitted R0 where it was free
};

// Solves from `start`; when the solver is still going after a short first
// run, or has stalled, with a bounded parameter next to its floor (where it
// zigzags across the mirror), pins that parameter on the floor and solves
// the rest, keeping the pinned solution unless it costs more than the
// unpinned one.
BoundedFit SolveBounded(const CircuitSetting& setting, const FitSamples& data, const CircuitParameters& start,
                        std::vector<FitParameter> free, int maxIterations);

}  // namespace coilfit::circuit
