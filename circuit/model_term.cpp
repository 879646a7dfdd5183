#include "circuit/model_term.h"

#include <algorithm>
#include <cmath>

namespace coilfit::circuit {
namespace {

// d^2 up to its variance under the model, (sigma_half^2 - sigma^2), is what
// noise alone gives; what lies beyond it is counted ModelTermWeight times, so
// that sigma' reaches about twice |d| where the model misses by far more than
// the noise. The half record may hold little of the decay (a record of one
// period), and d is then mostly noise: the term adds at most ModelTermCap
// times sigma^2, so that where the model holds sigma grows at most by a
// factor sqrt(1 + ModelTermCap), about 2.45.
constexpr double ModelTermThreshold = 1.0;
constexpr double ModelTermWeight = 4.0;
constexpr double ModelTermCap = 5.0;

// Variance the half-record difference adds beyond what noise explains.
double Term(double d, double varianceHalf, double variance) {
    const double expected = std::max(varianceHalf - variance, 0.0);
    const double term = ModelTermWeight * std::max(0.0, d * d - ModelTermThreshold * expected);
    return std::min(term, ModelTermCap * variance);
}

}  // namespace

ModelTerm HalfRecordTerm(const WholeRecordFit& whole) {
    ModelTerm term;
    FitSamples half = whole.samples;
    half.last = whole.switchIndex + (whole.samples.last - whole.switchIndex) / 2;
    const BoundedFit& fit = whole.fit;
    const CircuitResidual residual(fit.setting, half, fit.parameters, whole.free);
    const int n = residual.NumResiduals(), m = residual.NumParameters();
    if (n <= m) return term;
    // The half record's fit moves from the whole record's solution by about
    // one Gauss-Newton step, as its misfit is small; the noise alone moves it
    // by sigma_half^2 - sigma^2, the half record's scale being the whole's s.
    const Eigen::VectorXd u = residual.StartVector();
    const double s = std::sqrt(2.0 * fit.summary.cost / std::max(fit.residual.NumResiduals() - m, 1)) * half.scale;
    const Uncertainty un = CovarianceOf(residual, u, s, whole.sigmaFloor, half.scale, whole.blockSamples);
    const int iL = un.IndexOf(FitParameter::LogInductance), iR = un.IndexOf(FitParameter::LoopResistance);
    if (iL < 0 || iR < 0) return term;
    term.dL = un.step(iL);
    term.dR = un.step(iR);
    term.varianceL = Term(term.dL, un.Variance(FitParameter::LogInductance),
                          whole.uncertainty.Variance(FitParameter::LogInductance));
    term.varianceR = Term(term.dR, un.Variance(FitParameter::LoopResistance),
                          whole.uncertainty.Variance(FitParameter::LoopResistance));
    term.fitted = std::isfinite(term.varianceL) && std::isfinite(term.varianceR);
    if (!term.fitted) term.varianceL = term.varianceR = 0.0;
    return term;
}

}  // namespace coilfit::circuit
