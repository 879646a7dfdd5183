#include "circuit/front_end_choice.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>

#include "circuit/model_term.h"

namespace coilfit::circuit {
namespace {

// A second pole is looked for where the fit quality is above MisfitQuality:
// a first-order front end that misses the leading edge shows there; below it
// the test, on the model with a fifth state, is not worth its time.
// The second pole of the score test, in samples: small enough to stand for
// none, large enough to keep the system matrix clear of the stiffness of a
// pole of a picosecond.
constexpr double TestPoleSamples = 0.01;

// The score test: the drop of chi-square that a Gauss-Newton step with the
// second pole added would give at the one-pole solution (where the gradient
// of the other parameters is zero), or 0 where that step would take the pole
// below zero. It costs one pass of the model and spares the two-pole fit on
// records that show no second pole.
double PredictedDrop(const FitSamples& whole, const BoundedFit& onePole, const std::vector<FitParameter>& withSecond) {
    CircuitParameters at = onePole.parameters;
    at.tau2 = TestPoleSamples * onePole.setting.sampleInterval;
    const CircuitResidual residual(onePole.setting, whole, at, withSecond);
    const Eigen::VectorXd u = residual.StartVector();
    const int n = residual.NumResiduals(), m = residual.NumParameters();
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, m);
    if (!residual(u.data(), r.data(), J.data()) || !r.allFinite() || !J.allFinite()) return 0.0;
    const Eigen::VectorXd norms = J.colwise().norm().cwiseMax(1e-300);
    J = J * norms.cwiseInverse().asDiagonal();
    const Eigen::VectorXd gradient = J.transpose() * r;
    const Eigen::VectorXd step = -(J.transpose() * J).ldlt().solve(gradient);
    if (!step.allFinite() || !(step(m - 1) > 0.0)) return 0.0;
    return -gradient.dot(step);
}

}  // namespace

FrontEndChoice ChooseFrontEnd(const FitSamples& whole, BoundedFit& fit, int maxIterations) {
    FrontEndChoice choice;
    const std::vector<FitParameter>& free = fit.residual.Free();
    // A front end pinned on its floor has no second pole to show.
    if (std::find(free.begin(), free.end(), FitParameter::FrontEnd) == free.end()) return choice;
    const int dof = std::max(fit.residual.NumResiduals() - fit.residual.NumParameters(), 1);
    if (!(2.0 * fit.summary.cost / dof > MisfitQuality * MisfitQuality)) return choice;
    std::vector<FitParameter> withSecond = free;
    withSecond.push_back(FitParameter::FrontEnd2);
    // The information criterion's price of a parameter, in chi-square.
    const double price = std::log(static_cast<double>(std::max(fit.residual.NumResiduals(), 2)));
    if (!(PredictedDrop(whole, fit, withSecond) > price)) return choice;
    CircuitParameters start = fit.parameters;
    start.tau = 0.5 * fit.parameters.tau;
    start.tau2 = start.tau;
    BoundedFit two = SolveBounded(fit.setting, whole, start, withSecond, maxIterations);
    const CircuitParameters& p = two.parameters;
    if (!(std::isfinite(two.summary.cost) && std::isfinite(p.L) && std::isfinite(p.R) && p.L > 0.0 &&
          std::isfinite(p.tau2)) || two.summary.iterationLimitReached) {
        return choice;
    }
    // The cost is half the chi-square.
    if (!(2.0 * (fit.summary.cost - two.summary.cost) > price)) {
        choice.other = std::move(two);
        return choice;
    }
    two.summary.iterations += fit.summary.iterations;
    choice.other = std::move(fit);
    fit = std::move(two);
    choice.twoPoles = true;
    return choice;
}

}  // namespace coilfit::circuit
