#include "circuit/setup_calibration.h"

#include <algorithm>
#include <cmath>

#include "circuit/covariance.h"

namespace coilfit::circuit {
namespace {

bool UsableSigma(double sigma) { return std::isfinite(sigma) && sigma >= 0.0; }

// Iterations of the fit with the gain freed: it starts from the solution.
constexpr int FreedGainIterations = 30;
// A load on its floor starts that fit from this share of Cs, off the mirror.
constexpr double FreedLoadStart = 1e-3;

}  // namespace

CircuitResult CalibrateSetup(const CircuitProblem& problem, const KnownCoil& coil, CircuitOptions options) {
    options.knownCoil = coil;
    options.fitGain = true;
    return FitCircuit(problem, options);
}

std::string RefusedSetup(const CircuitProblem& problem, const CircuitOptions& options) {
    if (!(std::isfinite(problem.gain) && problem.gain > 0.0)) return "no usable gain of the set-up";
    if (!UsableSigma(problem.sigmaSourceResistance)) {
        return "the sigma of the source resistance is negative or not a number";
    }
    if (!UsableSigma(problem.sigmaGain)) return "the sigma of the gain is negative or not a number";
    if (const std::optional<KnownCoil>& coil = options.knownCoil) {
        if (!(std::isfinite(coil->L) && coil->L > 0.0)) return "no usable known inductance";
        if (!(std::isfinite(coil->R) && coil->R >= 0.0)) return "no usable known resistance";
        if (!UsableSigma(coil->sigmaL) || !UsableSigma(coil->sigmaR)) {
            return "a sigma of the known coil is negative or not a number";
        }
    }
    return {};
}

std::vector<FitParameter> FreeParameters(const CircuitOptions& options) {
    if (options.knownCoil) {
        return {FitParameter::SourceResistance, FitParameter::Gain, FitParameter::LoadCapacitance,
                FitParameter::FrontEnd, FitParameter::Offset, FitParameter::Delay};
    }
    std::vector<FitParameter> free{FitParameter::LogInductance, FitParameter::LoopResistance,
                                   FitParameter::LoadCapacitance, FitParameter::FrontEnd,
                                   FitParameter::Offset, FitParameter::Delay};
    if (options.fitGain) free.push_back(FitParameter::Gain);
    return free;
}

CircuitParameters StartOfMode(CircuitParameters start, const CircuitOptions& options) {
    if (options.knownCoil) {
        start.L = options.knownCoil->L;
        start.R = options.knownCoil->R;
    }
    return start;
}

std::vector<HeldParameter> HeldParameters(const CircuitProblem& problem, const CircuitOptions& options) {
    std::vector<HeldParameter> held;
    if (const std::optional<KnownCoil>& coil = options.knownCoil) {
        if (coil->sigmaL > 0.0) held.push_back({FitParameter::LogInductance, coil->sigmaL});
        if (coil->sigmaR > 0.0) held.push_back({FitParameter::LoopResistance, coil->sigmaR});
        return held;
    }
    if (problem.sigmaSourceResistance > 0.0) {
        held.push_back({FitParameter::SourceResistance, problem.sigmaSourceResistance});
    }
    if (!options.fitGain && problem.sigmaGain > 0.0) held.push_back({FitParameter::Gain, problem.sigmaGain});
    return held;
}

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

CircuitSetup SetupOf(const CircuitProblem& problem, const CircuitOptions& options, const BoundedFit& fit) {
    CircuitSetup setup{problem.sourceResistance, problem.sigmaSourceResistance, problem.gain, problem.sigmaGain};
    if (options.knownCoil) {
        setup.sourceResistance = fit.setting.sourceResistance;
        setup.gain = fit.parameters.gain;
        setup.sigmaGain = 0.0;
        setup.sigmaSourceResistance = 0.0;
    }
    return setup;
}

}  // namespace coilfit::circuit
