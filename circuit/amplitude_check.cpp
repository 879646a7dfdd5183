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
// Two solutions whose chi-squares differ by no more than this fit alike.
constexpr double AlikeChiSquare = 1.0;

}  // namespace

FreedGain FreedGainOf(const CircuitProblem& problem, const CircuitOptions& options, const FitSamples& data,
                      const BoundedFit& fit, const FreedGainNoise& noise) {
    FreedGain freed;
    if (!(problem.sigmaGain > 0.0) || options.fitGain || options.knownCoil) return freed;
    // Every parameter free again: a load pinned on its floor may be the
    // fixed gain's way of meeting a pulse above its charge.
    std::vector<FitParameter> free = FreeParameters(options);
    free.push_back(FitParameter::Gain);
    // V0 = g Vc Cs / (Cs + Cx): the gain trades with the load along a valley
    // so flat that the solver stops where it enters it. The fit's own load
    // (which may have taken up a short charge) and a load near its floor
    // start it at the valley's two ends; the better solution stands.
    const double floorLoad = FreedLoadStart * fit.setting.sourceCapacitance;
    CircuitParameters start = fit.parameters;
    start.Cx = std::max(start.Cx, floorLoad);
    BoundedFit other = SolveBounded(fit.setting, data, start, free, FreedGainIterations);
    double valley = 0.0;
    if (start.Cx > floorLoad) {
        start.Cx = floorLoad;
        BoundedFit bare = SolveBounded(fit.setting, data, start, free, FreedGainIterations);
        // Ends that fit alike are one to the record: the gain is known no
        // better than their difference.
        const double gap = 2.0 * std::abs(bare.summary.cost - other.summary.cost) * noise.chiSquareScale;
        if (gap <= AlikeChiSquare) valley = bare.parameters.gain - other.parameters.gain;
        if (bare.summary.cost < other.summary.cost) other = std::move(bare);
    }
    const CircuitResidual& residual = other.residual;
    const int dof = std::max(residual.NumResiduals() - residual.NumParameters(), 1);
    const double s = std::sqrt(2.0 * other.summary.cost / dof) * data.scale;
    // The gain's variance from the whole covariance, so that its trade with Cx and L counts.
    const Uncertainty un = CovarianceOf(residual, other.u, s, noise.sigmaFloor, data.scale, noise.blockSamples);
    const double variance = un.Variance(FitParameter::Gain) + valley * valley;
    if (!(std::isfinite(other.parameters.gain) && std::isfinite(variance) && variance > 0.0)) return freed;
    freed.gain = other.parameters.gain;
    freed.sigma = std::sqrt(variance);
    freed.chiSquare = 2.0 * other.summary.cost * noise.chiSquareScale;
    std::vector<FitParameter> lossy = free;
    lossy.push_back(FitParameter::SourceResistance);
    const BoundedFit loss = SolveBounded(other.setting, data, other.parameters, lossy, FreedGainIterations);
    // A loss fit that failed tells nothing: it then mends nothing either.
    const double lossChiSquare = 2.0 * loss.summary.cost * noise.chiSquareScale;
    freed.lossChiSquare = std::isfinite(lossChiSquare) ? std::min(lossChiSquare, freed.chiSquare) : freed.chiSquare;
    return freed;
}

}  // namespace coilfit::circuit
