#include "circuit/setup_calibration.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

namespace coilfit::circuit {
namespace {

bool UsableSigma(double sigma) { return std::isfinite(sigma) && sigma >= 0.0; }

// The covariance of (source resistance, gain) in a calibration's result; zero
// where the result has none.
Eigen::Matrix2d SetupCovariance(const CircuitResult& fit) {
    const auto index = [&fit](const char* name) {
        const auto at = std::find(fit.covarianceNames.begin(), fit.covarianceNames.end(), name);
        return at == fit.covarianceNames.end() ? -1 : static_cast<int>(at - fit.covarianceNames.begin());
    };
    const int i[2] = {index("sourceResistance"), index("gain")};
    const std::size_t m = fit.covarianceNames.size();
    Eigen::Matrix2d c = Eigen::Matrix2d::Zero();
    if (i[0] < 0 || i[1] < 0 || fit.covariance.size() != m * m) return c;
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            c(a, b) = fit.covariance[static_cast<std::size_t>(i[a]) * m + static_cast<std::size_t>(i[b])];
        }
    }
    return c;
}

Eigen::Vector2d SetupVector(const CircuitSetup& s) { return {s.sourceResistance, s.gain}; }

}  // namespace

CombinedSetup CalibrateSetupFrom(std::span<const CircuitProblem> problems, const KnownCoil& coil,
                                 const CircuitOptions& options) {
    CombinedSetup combined;
    for (const CircuitProblem& problem : problems) combined.fits.push_back(CalibrateSetup(problem, coil, options));
    if (combined.fits.empty()) return combined;
    combined.setup = combined.fits.front().setup;
    if (combined.fits.size() == 1) return combined;
    for (const CircuitResult& fit : combined.fits) {
        if (fit.status != CircuitStatus::Fitted) return combined;
    }
    // Each record's own noise: its calibration with the coil taken as exact
    // (the same fit, only its covariance without the coil's part).
    const bool coilHasSigma = coil.sigmaL > 0.0 || coil.sigmaR > 0.0;
    const KnownCoil exact{coil.L, 0.0, coil.R, 0.0};
    Eigen::Matrix2d information = Eigen::Matrix2d::Zero();
    Eigen::Vector2d weighted = Eigen::Vector2d::Zero();
    std::vector<Eigen::Matrix2d> weights, coilParts;
    for (std::size_t k = 0; k < problems.size(); ++k) {
        const Eigen::Matrix2d full = SetupCovariance(combined.fits[k]);
        const Eigen::Matrix2d noise =
            coilHasSigma ? SetupCovariance(CalibrateSetup(problems[k], exact, options)) : full;
        // A record without a usable covariance cannot be weighed: the first record's set-up stands.
        if (!(noise.determinant() > 0.0 && noise(0, 0) > 0.0)) return combined;
        const Eigen::Matrix2d w = noise.inverse();
        weights.push_back(w);
        coilParts.push_back(full - noise);
        information += w;
        weighted += w * SetupVector(combined.fits[k].setup);
    }
    // x = (sum W_k)^-1 sum W_k x_k; chi2 = sum (x_k - x)' W_k (x_k - x).
    const Eigen::Matrix2d noiseCovariance = information.inverse();
    const Eigen::Vector2d x = noiseCovariance * weighted;
    Eigen::Matrix2d coilPart = Eigen::Matrix2d::Zero();
    for (std::size_t k = 0; k < weights.size(); ++k) {
        const Eigen::Vector2d d = SetupVector(combined.fits[k].setup) - x;
        combined.chiSquare += d.dot(weights[k] * d);
        coilPart += noiseCovariance * weights[k] * coilParts[k];
    }
    combined.degreesOfFreedom = 2 * static_cast<int>(weights.size() - 1);
    const double birge = std::max(1.0, combined.chiSquare / combined.degreesOfFreedom);
    const Eigen::Matrix2d covariance = birge * noiseCovariance + 0.5 * (coilPart + coilPart.transpose());
    combined.setup.sourceResistance = x(0);
    combined.setup.gain = x(1);
    combined.setup.sigmaSourceResistance = std::sqrt(std::max(covariance(0, 0), 0.0));
    combined.setup.sigmaGain = std::sqrt(std::max(covariance(1, 1), 0.0));
    return combined;
}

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

std::vector<FitParameter> CovarianceParameters(std::vector<FitParameter> free) {
    const auto has = [&free](FitParameter p) { return std::find(free.begin(), free.end(), p) != free.end(); };
    if (has(FitParameter::SourceResistance) && !has(FitParameter::LoadCapacitance)) {
        free.push_back(FitParameter::LoadCapacitance);
    }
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
