#include "circuit/circuit_fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include <Eigen/Eigenvalues>

#include "circuit/circuit_model.h"
#include "circuit/circuit_residual.h"
#include "circuit/classic_estimate.h"
#include "circuit/prefit.h"

namespace coilfit::circuit {
namespace {

// A run of at least this many samples at the record's extreme code is clipping.
constexpr int SaturationRun = 3;
// Samples the fit needs after the switch, and per period of the ringing.
constexpr int MinimumSamplesAfterSwitch = 32;
constexpr double MinimumSamplesPerPeriod = 8.0;
// The ringing must swing this many noise rms beyond the baseline to count.
constexpr double CrossingNoiseFactor = 4.0;
// ... and at least this fraction of its largest swing.
constexpr double CrossingSwingFraction = 0.01;
// The onset: the first sample this fraction of the largest swing off the baseline.
constexpr double OnsetSwingFraction = 0.1;
// Switch candidates: this many samples either side of the declared index,
// and from this many before the onset to one after it.
constexpr int SearchAroundDeclared = 2;
constexpr int SearchBeforeOnset = 8;
// Samples of the search window before the earliest candidate, and at most
// after the latest.
constexpr int SearchLeadSamples = 16;
constexpr int SearchTailSamples = 256;
// Front-end time constants, in samples, that the search tries.
constexpr double SearchFrontEnds[] = {0.25, 1.0, 4.0};
// A fitted front end below this many samples sits on its floor; the fit is
// then started again from this front end.
constexpr double FrontEndFloorSamples = 0.05;
constexpr double RetryFrontEndSamples[] = {1.0};
// Iterations of that second start at most: where it finds the better
// minimum it does within about 15.
constexpr int RetryIterations = 30;
// Start of the front end, in samples, when nothing else gives one.
constexpr double StartFrontEndSamples = 0.5;
// Iterations of the prefit, and the residual scale it needs at least,
// relative to the charge.
constexpr int PrefitIterations = 50;
constexpr double PrefitScaleFraction = 1e-4;
// The noise the fit assumes at least, relative to the charge: a record can
// be no cleaner than the quantisation of a 16-bit digitiser over twice the
// charge. It floors sigma as well.
constexpr double NoiseFloorFraction = 1e-5;
// Samples beyond this many times the charging voltage cannot come from the
// test; they are left out like samples that are not a number.
constexpr double ImplausibleSampleFactor = 1e3;
// The standard deviation of normal noise over its median absolute deviation.
constexpr double MadToSigma = 1.4826;
// A ringing that still swings this fraction of its largest swing at the
// end of the record was cut off, not damped out.
constexpr double CutOffSwingFraction = 0.1;
// Samples between the end of the baseline the noise is read from and the
// switch index.
constexpr int SwitchMargin = 3;
// Relative eigenvalues of J'J below this are directions the record does not fix.
constexpr double CovarianceRankTolerance = 1e-14;
// Samples per block of the batch-means covariance.
constexpr int CovarianceBlock = 64;

// A number of samples as an int; spans far beyond any record (a fallback
// start may give a period of any length) stay far beyond it.
int SampleSpan(double samples) {
    constexpr int Beyond = INT_MAX / 4;
    return samples < static_cast<double>(Beyond) ? static_cast<int>(samples) : Beyond;
}

std::string Text(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

CircuitResult Refuse(CircuitResult result, CircuitStatus status, std::string message) {
    result.status = status;
    result.message = std::move(message);
    result.waveform.clear();
    return result;
}

// A sample the test can have produced: finite, and within a wide margin of
// the charging voltage.
bool Usable(double sample, double chargeVoltage) { return std::abs(sample) <= ImplausibleSampleFactor * chargeVoltage; }

// Samples that are not usable, and runs held at the record's extreme codes
// far from the baseline: a clipped digitiser.
void MarkExcluded(std::span<const double> y, double baseline, double chargeVoltage,
                  std::vector<unsigned char>& excluded, int& saturated) {
    const std::size_t n = y.size();
    double high = -std::numeric_limits<double>::infinity(), low = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        excluded[k] = Usable(y[k], chargeVoltage) ? 0 : 1;
        if (!excluded[k]) {
            high = std::max(high, y[k]);
            low = std::min(low, y[k]);
        }
    }
    saturated = 0;
    const double swing = std::max(high - baseline, baseline - low);
    for (const double extreme : {high, low}) {
        if (!(std::abs(extreme - baseline) > 0.5 * swing)) continue;
        std::size_t k = 0;
        while (k < n) {
            if (y[k] != extreme) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < n && y[end] == extreme) ++end;
            if (end - k >= SaturationRun) {
                for (std::size_t j = k; j < end; ++j) excluded[j] = 1;
                saturated += static_cast<int>(end - k);
            }
            k = end;
        }
    }
}

struct Baseline {
    double mean = 0.0;
    double rms = 0.0;  // sample standard deviation, 0 with fewer than two samples
    int count = 0;
};

Baseline BaselineOf(std::span<const double> y, const std::vector<unsigned char>& excluded, int begin, int end) {
    Baseline b;
    double sum = 0.0;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        sum += y[static_cast<std::size_t>(k)];
        ++b.count;
    }
    if (b.count == 0) return b;
    b.mean = sum / b.count;
    double squares = 0.0;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        const double d = y[static_cast<std::size_t>(k)] - b.mean;
        squares += d * d;
    }
    b.rms = b.count > 1 ? std::sqrt(squares / (b.count - 1)) : 0.0;
    return b;
}

// Median and 1.4826 times the median absolute deviation: the baseline and
// noise of samples that may hold some of the discharge when the declared
// index lies late.
Baseline RobustBaselineOf(std::span<const double> y, const std::vector<unsigned char>& excluded, int begin, int end) {
    std::vector<double> values;
    for (int k = std::max(begin, 0); k < end; ++k) {
        if (!excluded[static_cast<std::size_t>(k)]) values.push_back(y[static_cast<std::size_t>(k)]);
    }
    Baseline b;
    b.count = static_cast<int>(values.size());
    if (values.empty()) return b;
    const auto median = [](std::vector<double>& v) {
        const std::size_t middle = v.size() / 2;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(middle), v.end());
        return v[middle];
    };
    b.mean = median(values);
    for (double& v : values) v = std::abs(v - b.mean);
    b.rms = MadToSigma * median(values);
    return b;
}

// The digitiser's step: the smallest gap between distinct sample values.
double QuantumOf(std::span<const double> y, const std::vector<unsigned char>& excluded);

// The spread of the baseline samples; where they are all equal, the
// digitiser's quantisation noise; never below the floor.
double NoiseOf(const Baseline& baseline, std::span<const double> y, const std::vector<unsigned char>& excluded,
               double chargeVoltage) {
    double noise = baseline.rms;
    if (noise == 0.0) noise = QuantumOf(y, excluded) / std::sqrt(12.0);
    return std::max(noise, NoiseFloorFraction * chargeVoltage);
}

double QuantumOf(std::span<const double> y, const std::vector<unsigned char>& excluded) {
    std::vector<double> values;
    values.reserve(y.size());
    for (std::size_t k = 0; k < y.size(); ++k) {
        if (!excluded[k]) values.push_back(y[k]);
    }
    std::sort(values.begin(), values.end());
    double quantum = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < values.size(); ++k) {
        const double gap = values[k] - values[k - 1];
        if (gap > 0.0) quantum = std::min(quantum, gap);
    }
    return std::isfinite(quantum) ? quantum : 0.0;
}

// First sample from `begin` on that lies OnsetSwingFraction of the largest swing off the baseline.
int OnsetOf(std::span<const double> y, const std::vector<unsigned char>& excluded, int begin, double baseline,
            double noise) {
    double swing = 0.0;
    const int n = static_cast<int>(y.size());
    for (int k = begin; k < n; ++k) {
        if (!excluded[static_cast<std::size_t>(k)]) swing = std::max(swing, std::abs(y[static_cast<std::size_t>(k)] - baseline));
    }
    const double level = std::max(OnsetSwingFraction * swing, CrossingNoiseFactor * noise);
    for (int k = begin; k < n; ++k) {
        if (!excluded[static_cast<std::size_t>(k)] && std::abs(y[static_cast<std::size_t>(k)] - baseline) > level) return k;
    }
    return -1;
}

// The switch index whose model, with the best offset and gain, matches the
// rising edge best; candidates near the declared index and the onsets.
int SearchSwitch(const CircuitSetting& setting, const CircuitParameters& shape, std::span<const double> y,
                 const std::vector<unsigned char>& excluded, int declared, std::initializer_list<int> onsets,
                 double period) {
    const int n = static_cast<int>(y.size());
    std::vector<int> candidates;
    const auto add = [&](int from, int to) {
        for (int c = std::max(from, 1); c <= std::min(to, n - 2); ++c) candidates.push_back(c);
    };
    add(declared - SearchAroundDeclared, declared + SearchAroundDeclared);
    for (int onset : onsets) {
        if (onset > 0) add(onset - SearchBeforeOnset, onset + 1);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) return declared;
    const int tail = std::clamp(SampleSpan(0.25 * period / setting.sampleInterval), SearchLeadSamples,
                                SearchTailSamples);
    const int first = std::max(candidates.front() - SearchLeadSamples, 0);
    const int last = std::min(candidates.back() + tail, n - 1);
    std::vector<double> model(static_cast<std::size_t>(last - first + 1));
    int best = declared;
    double bestCost = std::numeric_limits<double>::infinity();
    for (const int c : candidates) {
        for (const double frontEnd : SearchFrontEnds) {
            CircuitSetting s = setting;
            s.switchIndex = c;
            CircuitParameters p = shape;
            p.offset = 0.0;
            p.gain = 1.0;
            p.delay = -0.5;  // between the candidate and the sample before it
            p.tau = frontEnd * setting.sampleInterval;
            SampleCircuit(s, p, first, last, model.data(), nullptr);
            // y = b + g m by linear least squares
            double sm = 0.0, sy = 0.0, smm = 0.0, smy = 0.0, syy = 0.0, count = 0.0;
            for (int k = first; k <= last; ++k) {
                if (excluded[static_cast<std::size_t>(k)]) continue;
                const double m = model[static_cast<std::size_t>(k - first)], v = y[static_cast<std::size_t>(k)];
                sm += m;
                sy += v;
                smm += m * m;
                smy += m * v;
                syy += v * v;
                count += 1.0;
            }
            const double det = count * smm - sm * sm;
            if (!(det > 0.0)) continue;
            const double g = (count * smy - sm * sy) / det;
            const double b = (sy - g * sm) / count;
            const double cost = syy - 2.0 * g * smy - 2.0 * b * sy + g * g * smm + 2.0 * g * b * sm + b * b * count;
            if (cost < bestCost) {
                bestCost = cost;
                best = c;
            }
        }
    }
    return best;
}

// Damped frequency of the fitted loop: the slowest oscillating mode of A.
double RingingFrequency(const CircuitSetting& setting, const CircuitParameters& p) {
    const Eigen::EigenSolver<StateMatrix> solver(SystemMatrix(setting, p), false);
    if (solver.info() != Eigen::Success) return 0.0;
    double frequency = 0.0;
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& lambda : solver.eigenvalues()) {
        if (lambda.imag() > 0.0 && std::abs(lambda) < slowest) {
            slowest = std::abs(lambda);
            frequency = lambda.imag() / (2.0 * std::numbers::pi);
        }
    }
    return frequency;
}

// Residuals the model leaves correlated over many samples (a front end it
// does not contain, say) make s^2 (J'J)^-1 too narrow. The sandwich
// (J'J)^-1 M (J'J)^-1 with M summed over blocks of CovarianceBlock samples,
// sum_b (sum_(i in b) r_i J_i)' (sum_(i in b) r_i J_i), counts correlations
// within a block; for white noise it agrees with s^2 (J'J)^-1 on average.
// Each parameter's variance is raised to the sandwich's where that is larger.
// `cov` is (J'J)^-1 of the scaled J on entry and keeps its correlations.
void WidenForCorrelatedResiduals(const Eigen::MatrixXd& J, const Eigen::VectorXd& r, double s,
                                 Eigen::MatrixXd& cov) {
    const Eigen::Index n = J.rows(), m = J.cols();
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(m, m);
    Eigen::RowVectorXd block = Eigen::RowVectorXd::Zero(m);
    for (Eigen::Index i = 0; i < n; ++i) {
        block += r(i) * J.row(i);
        if ((i + 1) % CovarianceBlock == 0 || i + 1 == n) {
            meat += block.transpose() * block;
            block.setZero();
        }
    }
    const Eigen::MatrixXd sandwich = cov * meat * cov;
    for (Eigen::Index j = 0; j < m; ++j) {
        const double plain = s * s * cov(j, j);
        if (plain > 0.0 && sandwich(j, j) > plain) {
            const double widen = std::sqrt(sandwich(j, j) / plain);
            cov.row(j) *= widen;
            cov.col(j) *= widen;
        }
    }
}

struct Uncertainty {
    double sigmaL = 0.0, sigmaR = 0.0, sigmaCx = 0.0, correlationLR = 0.0;
};

// s^2 (J'J)^-1 in the physical parameters, from the scaled Jacobian at the
// solution, widened where the residuals are correlated; directions the
// record does not fix are left out (pseudo-inverse).
Uncertainty Covariance(const CircuitResidual& residual, const Eigen::VectorXd& u, double residualScale,
                       double sigmaFloor, double scale) {
    Uncertainty result;
    const int n = residual.NumResiduals();
    const int m = residual.NumParameters();
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, m);
    residual(u.data(), r.data(), J.data());
    const double s = std::max(residualScale, sigmaFloor) / scale;
    Eigen::VectorXd norms = J.colwise().norm();
    for (int j = 0; j < m; ++j) {
        if (norms(j) > 0.0) J.col(j) /= norms(j);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(J.transpose() * J);
    const Eigen::VectorXd values = eigen.eigenvalues();
    const double top = values.maxCoeff();
    Eigen::VectorXd inverse(m);
    for (int j = 0; j < m; ++j) inverse(j) = values(j) > CovarianceRankTolerance * top ? 1.0 / values(j) : 0.0;
    Eigen::MatrixXd cov = eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
    WidenForCorrelatedResiduals(J, r, s, cov);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) {
            const double di = norms(i) > 0.0 ? residual.Slope(i, u.data()) / norms(i) : 0.0;
            const double dj = norms(j) > 0.0 ? residual.Slope(j, u.data()) / norms(j) : 0.0;
            cov(i, j) *= s * s * di * dj;
        }
    }
    int iL = -1, iR = -1, iCx = -1;
    for (int j = 0; j < m; ++j) {
        switch (residual.Free()[static_cast<std::size_t>(j)]) {
            case FitParameter::LogInductance: iL = j; break;
            case FitParameter::LoopResistance: iR = j; break;
            case FitParameter::LoadCapacitance: iCx = j; break;
            default: break;
        }
    }
    if (iL >= 0) result.sigmaL = std::sqrt(cov(iL, iL));
    if (iR >= 0) result.sigmaR = std::sqrt(cov(iR, iR));
    if (iCx >= 0) result.sigmaCx = std::sqrt(cov(iCx, iCx));
    if (iL >= 0 && iR >= 0 && result.sigmaL > 0.0 && result.sigmaR > 0.0) {
        result.correlationLR = cov(iL, iR) / (result.sigmaL * result.sigmaR);
    }
    return result;
}

double FrontEndSamples(const CircuitParameters& p, double rate) { return p.tau * rate; }

bool Finite(const CircuitParameters& p) {
    return std::isfinite(p.L) && std::isfinite(p.R) && std::isfinite(p.Cx) && std::isfinite(p.tau) &&
           std::isfinite(p.offset) && std::isfinite(p.delay) && std::isfinite(p.gain);
}

}  // namespace

const char* CircuitStatusCode(CircuitStatus status) {
    switch (status) {
        case CircuitStatus::Fitted: return "fitted";
        case CircuitStatus::InvalidConditions: return "invalid-conditions";
        case CircuitStatus::RecordTooShort: return "record-too-short";
        case CircuitStatus::NoRinging: return "no-ringing";
        case CircuitStatus::TooFewSamplesPerPeriod: return "too-few-samples-per-period";
        case CircuitStatus::NoConvergence: return "no-convergence";
        case CircuitStatus::NonFiniteResult: return "non-finite-result";
    }
    return "unknown";
}

CircuitResult FitCircuit(const CircuitProblem& problem, const CircuitOptions& options) {
    CircuitResult result;
    const std::span<const double> y = problem.samples;
    const double rate = problem.sampleRate, Vc = problem.chargeVoltage;
    const double Cs = problem.sourceCapacitance, R0 = problem.sourceResistance;
    if (!(std::isfinite(rate) && rate > 0.0)) return Refuse(result, CircuitStatus::InvalidConditions, "no usable sampling rate");
    if (!(std::isfinite(Vc) && Vc > 0.0)) return Refuse(result, CircuitStatus::InvalidConditions, "no usable charging voltage");
    if (!(std::isfinite(Cs) && Cs > 0.0)) return Refuse(result, CircuitStatus::InvalidConditions, "no usable source capacitor");
    if (!(std::isfinite(R0) && R0 > 0.0)) return Refuse(result, CircuitStatus::InvalidConditions, "no usable source resistance");
    if (y.size() > static_cast<std::size_t>(INT_MAX / ShapeParameterCount)) {
        return Refuse(result, CircuitStatus::InvalidConditions, "record too long");
    }
    const int n = static_cast<int>(y.size());
    const int declared = problem.dischargeIndex;
    if (declared < 1 || declared >= n) {
        return Refuse(result, CircuitStatus::InvalidConditions,
                      "the discharge index " + std::to_string(declared) + " lies outside the record of " +
                          std::to_string(n) + " samples");
    }
    const int preTrigger = std::max(options.preTriggerSamples, 0);

    // Left-out samples, the baseline and the noise.
    std::vector<unsigned char> excluded(y.size(), 0);
    for (std::size_t k = 0; k < y.size(); ++k) excluded[k] = Usable(y[k], Vc) ? 0 : 1;
    const Baseline rough = RobustBaselineOf(y, excluded, declared - std::max(preTrigger, 1), declared);
    MarkExcluded(y, rough.mean, Vc, excluded, result.saturatedSamples);
    const std::span<const unsigned char> asked = problem.excludedSamples;
    for (std::size_t k = 0; k < std::min(asked.size(), y.size()); ++k) excluded[k] |= asked[k] != 0 ? 1 : 0;
    for (unsigned char e : excluded) result.excludedSamples += e;

    CircuitSetting setting;
    setting.sampleInterval = 1.0 / rate;
    setting.chargeVoltage = Vc;
    setting.sourceCapacitance = Cs;
    setting.sourceResistance = R0;
    setting.switchIndex = declared;

    // The classic reading of the ringing after the declared switch.
    const double hysteresisFloor = CrossingNoiseFactor * rough.rms;
    double swing = 0.0;
    for (int k = declared; k < n; ++k) {
        if (!excluded[static_cast<std::size_t>(k)]) swing = std::max(swing, std::abs(y[static_cast<std::size_t>(k)] - rough.mean));
    }
    const double hysteresis = std::max(hysteresisFloor, CrossingSwingFraction * swing);
    const ClassicEstimate classic =
        EstimateClassic(y, excluded, declared, n, rough.mean, hysteresis, rate, Cs, R0);
    CircuitParameters shape;
    shape.Cx = LoadFloorFraction * Cs;
    shape.tau = StartFrontEndSamples / rate;
    shape.offset = rough.mean;
    double period = classic.period;
    const bool exportedUsable = std::isfinite(problem.exportedL) && problem.exportedL > 0.0 &&
                                std::isfinite(problem.exportedR);
    if (classic.usable) {
        shape.L = classic.L;
        shape.R = std::max(classic.R, 0.0);  // a start with a loss-free coil at least
    } else if (exportedUsable) {
        shape.L = problem.exportedL;
        shape.R = std::max(problem.exportedR, 0.0);
        if (!(period > 0.0)) period = 2.0 * std::numbers::pi * std::sqrt(shape.L * Cs);
    } else if (classic.crossings >= 2) {
        // A period without a decay: start from a loss-free coil.
        shape.L = 1.0 / (Cs * classic.omega * classic.omega);
        shape.R = 0.0;
    } else {
        int end = n - 1;
        while (end > declared && excluded[static_cast<std::size_t>(end)]) --end;
        const double tail = std::abs(y[static_cast<std::size_t>(end)] - rough.mean);
        if (tail > CutOffSwingFraction * swing) {
            return Refuse(result, CircuitStatus::RecordTooShort,
                          "record too short after the switch: it ends with the ringing still at " +
                              Text("%.3g", 100.0 * tail / swing) + " % of its largest swing, before " +
                              (classic.crossings == 0 ? "its first" : "its second") + " zero crossing");
        }
        return Refuse(result, CircuitStatus::NoRinging,
                      "no ringing to fit: " + std::to_string(classic.crossings) +
                          " zero crossings after the discharge index, at least 2 needed");
    }
    if (!(period * rate >= MinimumSamplesPerPeriod)) {
        return Refuse(result, CircuitStatus::TooFewSamplesPerPeriod,
                      "too few samples per period: " + Text("%.3g", period * rate) + ", at least " +
                          Text("%g", MinimumSamplesPerPeriod) + " needed");
    }

    // The switch instant: where the rising edge is, near the declared index and the onsets.
    int switchIndex = declared;
    if (options.searchSwitchInstant) {
        const int onset = OnsetOf(y, excluded, 0, rough.mean, rough.rms);
        const int found = SearchSwitch(setting, shape, y, excluded, declared, {onset, problem.onsetIndex}, period);
        if (std::abs(found - declared) > 1) switchIndex = found;
    }
    setting.switchIndex = switchIndex;
    // The switch sample itself lies between the two states; it is left out.
    excluded[static_cast<std::size_t>(switchIndex)] = 1;
    const int preFirst = std::max(switchIndex - preTrigger, 0);
    // The search may place the switch index a sample or two past the true
    // instant: the noise comes from the samples before that margin.
    const Baseline pre = BaselineOf(y, excluded, preFirst, switchIndex - SwitchMargin);
    const double noise = NoiseOf(pre, y, excluded, Vc);
    shape.offset = pre.count > 0 ? pre.mean : rough.mean;

    int after = 0;
    for (int k = switchIndex + 1; k < n; ++k) after += excluded[static_cast<std::size_t>(k)] ? 0 : 1;
    if (after < MinimumSamplesAfterSwitch || (n - 1 - switchIndex) < 0.5 * period * rate) {
        return Refuse(result, CircuitStatus::RecordTooShort,
                      "record too short after the switch: " + std::to_string(after) + " samples, at least " +
                          std::to_string(std::max(MinimumSamplesAfterSwitch,
                                                  SampleSpan(std::ceil(0.5 * period * rate)))) +
                          " (half a period) needed");
    }

    // The prefit of the ideal loop over the first periods.
    // The ideal loop misses the load and the front end by far more than the
    // noise of a clean record; it needs no finer scale than that.
    const FitSamples early{y, excluded, preFirst,
                           std::min(n - 1, switchIndex + SampleSpan(PrefitPeriods * period * rate) + 1),
                           std::max(noise, PrefitScaleFraction * Vc)};
    CircuitParameters start = shape;
    const PrefitResult prefit = Prefit(setting, early, shape, PrefitIterations);
    if (prefit.usable) start = prefit.start;
    result.prefitIterations = prefit.iterations;

    // The complete circuit over the whole record.
    std::vector<FitParameter> free{FitParameter::LogInductance, FitParameter::LoopResistance,
                                   FitParameter::LoadCapacitance, FitParameter::FrontEnd,
                                   FitParameter::Offset, FitParameter::Delay};
    if (options.fitGain) free.push_back(FitParameter::Gain);
    const FitSamples whole{y, excluded, preFirst, n - 1, noise};
    BoundedFit fit = SolveBounded(setting, whole, start, free, options.maxIterations);
    // Charge sharing and front-end lag both round the leading edge: a fit
    // whose front end ends on its floor may have traded one for the other
    // and gets a second start with a front end of its own.
    int iterations = fit.summary.iterations;
    // (A fit still going at its limit is no describable record to begin with.)
    if (FrontEndSamples(fit.parameters, rate) < FrontEndFloorSamples && !fit.summary.iterationLimitReached) {
        for (const double frontEnd : RetryFrontEndSamples) {
            CircuitParameters retry = start;
            retry.tau = frontEnd / rate;
            BoundedFit other = SolveBounded(setting, whole, retry, free, std::min(options.maxIterations, RetryIterations));
            iterations += other.summary.iterations;
            if (other.summary.cost < fit.summary.cost) fit = std::move(other);
            if (FrontEndSamples(fit.parameters, rate) >= FrontEndFloorSamples) break;
        }
    }
    fit.summary.iterations = iterations;
    const CircuitResidual& residual = fit.residual;
    const Eigen::VectorXd& u = fit.u;
    const SolveSummary& summary = fit.summary;
    const CircuitParameters& p = fit.parameters;
    result.iterations = summary.iterations;
    result.iterationLimitReached = summary.iterationLimitReached;

    result.L = p.L;
    result.R = p.R;
    result.Cx = p.Cx;
    result.gain = p.gain;
    result.V0 = p.gain * Vc * Cs / (Cs + p.Cx);
    result.frontEndTimeConstant = p.tau;
    result.offset = p.offset;
    result.switchDelay = static_cast<double>(switchIndex - declared) + p.delay;
    result.firstSample = preFirst;
    result.lastSample = n - 1;
    result.samplesUsed = residual.NumResiduals();
    if (!Finite(p) || !(p.L > 0.0)) {
        return Refuse(result, CircuitStatus::NonFiniteResult, "the fit ended on a result that is not finite");
    }

    // The fitted record and its residual after the switch.
    result.waveform.resize(y.size());
    SampleCircuit(setting, p, 0, n - 1, result.waveform.data(), nullptr);
    double squares = 0.0;
    int count = 0;
    for (int k = switchIndex + 1; k < n; ++k) {
        if (excluded[static_cast<std::size_t>(k)]) continue;
        const double d = result.waveform[static_cast<std::size_t>(k)] - y[static_cast<std::size_t>(k)];
        squares += d * d;
        ++count;
    }
    result.residualRms = count > 0 ? std::sqrt(squares / count) : 0.0;
    // The noise once more, from every sample before the fitted switch instant.
    const double switchAt = std::floor(static_cast<double>(switchIndex) + p.delay);
    const int baselineEnd = switchAt < static_cast<double>(switchIndex) ? static_cast<int>(std::max(switchAt, 0.0))
                                                                        : switchIndex;
    result.noiseRms = NoiseOf(BaselineOf(y, excluded, preFirst, baselineEnd), y, excluded, Vc);
    result.fitQuality = result.residualRms / result.noiseRms;
    result.ringingFrequency = RingingFrequency(setting, p);

    // Uncertainties: s from all residuals, floored, and the voltage scale's accuracy.
    const int dof = std::max(residual.NumResiduals() - residual.NumParameters(), 1);
    const double s = std::sqrt(2.0 * summary.cost / dof) * noise;
    const Uncertainty un = Covariance(residual, u, s, NoiseFloorFraction * Vc, noise);
    double varL = un.sigmaL * un.sigmaL, varR = un.sigmaR * un.sigmaR;
    double covLR = un.correlationLR * un.sigmaL * un.sigmaR;
    const double eps = std::max(options.voltageAccuracy, 0.0);
    if (eps > 0.0) {
        // An amplitude error eps moves L by about eps L and R by about (R0 - R) eps.
        const double dL = eps * p.L, dR = eps * (R0 - p.R);
        varL += dL * dL;
        varR += dR * dR;
        covLR += dL * dR;
    }
    result.sigmaL = std::sqrt(varL);
    result.sigmaR = std::sqrt(varR);
    result.sigmaCx = un.sigmaCx;
    result.correlationLR = result.sigmaL > 0.0 && result.sigmaR > 0.0 ? covLR / (result.sigmaL * result.sigmaR) : 0.0;

    if (!std::isfinite(result.fitQuality) || !std::isfinite(result.sigmaL) || !std::isfinite(result.sigmaR) ||
        !std::isfinite(result.sigmaCx) || !std::isfinite(result.correlationLR) || !std::isfinite(result.V0)) {
        return Refuse(result, CircuitStatus::NonFiniteResult,
                      "the fit ended on a residual or an uncertainty that is not finite");
    }
    if (summary.iterationLimitReached) {
        result.status = CircuitStatus::NoConvergence;
        result.message = "the solver stopped at its limit of " + std::to_string(options.maxIterations) + " iterations";
        return result;
    }
    result.status = CircuitStatus::Fitted;
    return result;
}

}  // namespace coilfit::circuit
