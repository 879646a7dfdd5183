/*
 * Settles, by whether a known coil is given, what the fit varies, where it starts, what it holds
 * with an uncertainty and which set-up it reports. With a coil, L and R are held while the source
 * resistance and the gain are free; without one the roles swap, and the gain is free only on
 * request. The free and the held lists must stay disjoint, so a change to one needs the matching
 * change to the other.
 */
#include "circuit/setup_calibration.h"

#include <cmath>

namespace coilfit::circuit {
namespace {

// Zero passes and stands for a value taken as exact: HeldParameters then makes no entry for it.
bool UsableSigma(double sigma) { return std::isfinite(sigma) && sigma >= 0.0; }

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
        // Zero resistance is accepted, but L must be above zero because the fit works with its
        // logarithm.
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
        // L and R are absent from the free list in this mode, so the fit keeps the values set
        // here.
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
        // Returns before the set-up's own sigmas, as the source resistance and the gain are fitted
        // in this mode.
        return held;
    }
    if (problem.sigmaSourceResistance > 0.0) {
        held.push_back({FitParameter::SourceResistance, problem.sigmaSourceResistance});
    }
    // A free gain is left out, since its uncertainty already comes from the fit.
    if (!options.fitGain && problem.sigmaGain > 0.0) held.push_back({FitParameter::Gain, problem.sigmaGain});
    return held;
}

CircuitSetup SetupOf(const CircuitProblem& problem, const CircuitOptions& options, const BoundedFit& fit) {
    CircuitSetup setup{problem.sourceResistance, problem.sigmaSourceResistance, problem.gain, problem.sigmaGain};
    if (options.knownCoil) {
        setup.sourceResistance = fit.setting.sourceResistance;
        setup.gain = fit.parameters.gain;
        // The problem's sigmas belong to the declared values, not to the fitted ones that replace
        // them.
        setup.sigmaGain = 0.0;
        setup.sigmaSourceResistance = 0.0;
    }
    return setup;
}

}  // namespace coilfit::circuit
