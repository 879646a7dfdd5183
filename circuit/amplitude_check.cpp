#include "circuit/amplitude_check.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "circuit/covariance.h"
#include "circuit/setup_calibration.h"

namespace coilfit::circuit {
namespace {

// Iterations of the fit with the gain freed: it starts from the solution.
constexpr int FreedGainIterations = 30;
// A load on its floor starts that fit from this share of Cs, off the mirror.
constexpr double FreedLoadStart = 1e-3;

}  // namespace

FreedGain FreedGainOf(const CircuitProblem& problem, const CircuitOptions& options, const FitSamples& data,
                      const BoundedFit& fit, const FreedGainNoise& noise) {
    FreedGain freed;
    if (!(problem.sigmaGain > 0.0) || options.fitGain || options.knownCoil) return freed;
    // Every parameter free again: a load pinned on its floor may be the
    // fixed gain's way of meeting a pulse above its charge.
    std::vector<FitParameter> free = FreeParameters(options);
    free.push_back(FitParameter::Gain);
    CircuitParameters start = fit.parameters;
    start.Cx = std::max(start.Cx, FreedLoadStart * fit.setting.sourceCapacitance);
    const BoundedFit other = SolveBounded(fit.setting, data, start, free, FreedGainIterations);
    const CircuitResidual& residual = other.residual;
    const int dof = std::max(residual.NumResiduals() - residual.NumParameters(), 1);
    const double s = std::sqrt(2.0 * other.summary.cost / dof) * data.scale;
    // The gain's variance from the whole covariance, so that its trade with Cx and L counts.
    const Uncertainty un = CovarianceOf(residual, other.u, s, noise.sigmaFloor, data.scale, noise.blockSamples);
    const double variance = un.Variance(FitParameter::Gain);
    if (std::isfinite(other.parameters.gain) && std::isfinite(variance) && variance > 0.0) {
        freed.gain = other.parameters.gain;
        freed.sigma = std::sqrt(variance);
    }
    return freed;
}

}  // namespace coilfit::circuit
