#include "circuit/model_term.h"

#include <algorithm>
#include <cmath>

namespace coilfit::circuit {
namespace {

// d^2 up to its variance under the model (for the half record sigma_half^2 -
// sigma^2) is what noise alone gives; what lies beyond it is counted
// ModelTermWeight times, so that sigma' reaches about twice |d| where the
// model misses by far more than the noise. The half record may hold little of
// the decay (a record of one period), and d is then mostly noise: the terms
// together add at most ModelTermCap times sigma^2, so that where the model
// holds sigma grows at most by a factor sqrt(1 + ModelTermCap), about 2.45.
constexpr double ModelTermThreshold = 1.0;
constexpr double ModelTermWeight = 4.0;
constexpr double ModelTermCap = 5.0;
// Variance per unit of q^2 - MisfitQuality^2, in units of the variance: at a
// fit quality of 1.1 sigma grows by about 1.4 (within the cap).
constexpr double MisfitWeight = 10.0;

// Variance a difference d adds beyond the variance `expected` that noise alone gives it.
double Term(double d, double expected) {
    return ModelTermWeight * std::max(0.0, d * d - ModelTermThreshold * std::max(expected, 0.0));
}

ModelTerm Finished(ModelTerm term) {
    term.fitted = std::isfinite(term.varianceL) && std::isfinite(term.varianceR);
    if (!term.fitted) term.varianceL = term.varianceR = 0.0;
    return term;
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
    const Uncertainty& all = whole.uncertainty;
    term.varianceL = Term(term.dL, un.Variance(FitParameter::LogInductance) - all.Variance(FitParameter::LogInductance));
    term.varianceR =
        Term(term.dR, un.Variance(FitParameter::LoopResistance) - all.Variance(FitParameter::LoopResistance));
    return Finished(term);
}

ModelTerm FrontEndTerm(const ModelFit& inForce, const ModelFit& other, bool inForceHasTwoPoles) {
    ModelTerm term;
    const Uncertainty& two = inForceHasTwoPoles ? inForce.uncertainty : other.uncertainty;
    const Uncertainty& one = inForceHasTwoPoles ? other.uncertainty : inForce.uncertainty;
    term.dL = inForce.parameters.L - other.parameters.L;
    term.dR = inForce.parameters.R - other.parameters.R;
    term.varianceL = Term(term.dL, two.Variance(FitParameter::LogInductance) - one.Variance(FitParameter::LogInductance));
    term.varianceR =
        Term(term.dR, two.Variance(FitParameter::LoopResistance) - one.Variance(FitParameter::LoopResistance));
    return Finished(term);
}

ModelTerm MisfitTerm(double fitQuality, const Uncertainty& un) {
    ModelTerm term;
    // (q^2 - q0^2) w sigma^2, 0 at or below q0
    const double excess = MisfitWeight * std::max(0.0, fitQuality * fitQuality - MisfitQuality * MisfitQuality);
    term.varianceL = excess * un.Variance(FitParameter::LogInductance);
    term.varianceR = excess * un.Variance(FitParameter::LoopResistance);
    return Finished(term);
}

ModelTerm CombinedTerm(const ModelTerm& half, const ModelTerm& frontEnd, const ModelTerm& misfit,
                       const Uncertainty& un) {
    ModelTerm term;
    term.fitted = half.fitted || frontEnd.fitted || misfit.fitted;
    term.dL = half.dL;
    term.dR = half.dR;
    const double capL = ModelTermCap * un.Variance(FitParameter::LogInductance);
    const double capR = ModelTermCap * un.Variance(FitParameter::LoopResistance);
    term.varianceL = std::min(half.varianceL + frontEnd.varianceL + misfit.varianceL, capL);
    term.varianceR = std::min(half.varianceR + frontEnd.varianceR + misfit.varianceR, capR);
    return term;
}

}  // namespace coilfit::circuit
