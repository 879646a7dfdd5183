// The circuit fit's uncertainties (the covariance of every parameter, the
// declared model uncertainty, the second front-end pole) and its convergence
// on records with few samples per period.
#include "circuit/circuit_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "circuit/circuit_model.h"
#include "circuit/circuit_residual.h"
#include "circuit/classic_estimate.h"
#include "toolkit/gaussian_noise.h"

namespace coilfit::circuit {
namespace {

struct Record {
    CircuitParameters truth;
    CircuitSetting setting;
    int count = 4000;
    double noiseRms = 0.0;  // V
    double quantum = 0.0;   // V per digitiser step
    std::uint64_t seed = 1;
};

// 100 uH, 0.5 ohm, 100 pF on 10 nF at 200 MHz with a 3.2 ns front end, 1 V
// of noise on 1000 V.
Record Typical() {
    Record r;
    r.truth.L = 100e-6;
    r.truth.R = 0.5;
    r.truth.Cx = 100e-12;
    r.truth.tau = 3.2e-9;
    r.truth.delay = 0.3;
    r.setting.sampleInterval = 1.0 / 200e6;
    r.setting.chargeVoltage = 1000.0;
    r.setting.sourceCapacitance = 10e-9;
    r.setting.sourceResistance = SourceResistance;
    r.setting.switchIndex = 500;
    r.noiseRms = 1.0;
    return r;
}

// Noise, then the digitiser, as `coilfit simulate` makes them.
std::vector<double> Samples(const Record& r) {
    std::vector<double> y(static_cast<std::size_t>(r.count));
    SampleCircuit(r.setting, r.truth, 0, r.count - 1, y.data(), nullptr);
    toolkit::GaussianNoise noise(r.seed);
    for (double& v : y) {
        if (r.noiseRms > 0.0) v += r.noiseRms * noise.Next();
        if (r.quantum > 0.0) v = std::nearbyint(v / r.quantum) * r.quantum + 0.0;
    }
    return y;
}

CircuitProblem ProblemOf(const Record& r, const std::vector<double>& y) {
    CircuitProblem p;
    p.samples = y;
    p.sampleRate = 1.0 / r.setting.sampleInterval;
    p.chargeVoltage = r.setting.chargeVoltage;
    p.sourceCapacitance = r.setting.sourceCapacitance;
    p.sourceResistance = r.setting.sourceResistance;
    p.dischargeIndex = r.setting.switchIndex;
    return p;
}

double Entry(const CircuitResult& f, const std::string& a, const std::string& b) {
    const auto index = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(f.covarianceNames.begin(), f.covarianceNames.end(), name) -
                                        f.covarianceNames.begin());
    };
    const std::size_t i = index(a), j = index(b), m = f.covarianceNames.size();
    return i < m && j < m ? f.covariance[i * m + j] : NAN;
}

// The matrix names every fitted parameter, is symmetric, and its entries are
// the sigmas and the L-R correlation the result gives; chi-square over its
// degrees of freedom is the fit quality squared.
TEST(CircuitCovariance, NamesEveryParameterAndAgreesWithTheSigmas) {
    const Record r = Typical();
    const std::vector<double> y = Samples(r);
    const CircuitResult f = FitCircuit(ProblemOf(r, y));
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    const std::vector<std::string> names{"L", "R", "Cx", "frontEndTimeConstant", "offset", "switchDelay"};
    ASSERT_EQ(f.covarianceNames, names);
    const std::size_t m = names.size();
    ASSERT_EQ(f.covariance.size(), m * m);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) EXPECT_EQ(f.covariance[i * m + j], f.covariance[j * m + i]);
    }
    const struct {
        const char* name;
        double sigma;
    } sigmas[] = {{"L", f.sigmaL},
                  {"R", f.sigmaR},
                  {"Cx", f.sigmaCx},
                  {"frontEndTimeConstant", f.sigmaFrontEnd},
                  {"offset", f.sigmaOffset},
                  {"switchDelay", f.sigmaSwitchDelay}};
    for (const auto& s : sigmas) {
        EXPECT_GT(s.sigma, 0.0) << s.name;
        EXPECT_DOUBLE_EQ(Entry(f, s.name, s.name), s.sigma * s.sigma) << s.name;
    }
    EXPECT_NEAR(Entry(f, "L", "R") / (f.sigmaL * f.sigmaR), f.correlationLR, 1e-12);
    EXPECT_EQ(f.sigmaGain, 0.0);
    EXPECT_EQ(f.sigmaFrontEnd2, 0.0);
    // V0 = Vc Cs / (Cs + Cx) moves with Cx alone while the gain is fixed.
    const double Cs = r.setting.sourceCapacitance;
    EXPECT_NEAR(f.sigmaV0, r.setting.chargeVoltage * Cs / ((Cs + f.Cx) * (Cs + f.Cx)) * f.sigmaCx, 1e-9 * f.V0);
    EXPECT_EQ(f.degreesOfFreedom, f.samplesUsed - static_cast<int>(m));
    EXPECT_NEAR(f.chiSquare / f.degreesOfFreedom, f.fitQuality * f.fitQuality, 0.05);
}

// A front end on its floor shifts the edge as the switch instant does; held
// there (sigma 0, as a load on its floor), it leaves the switch instant a
// sigma of a small part of a sample, not tens of samples.
TEST(CircuitCovariance, HoldsAFrontEndOnItsFloor) {
    Record r = Typical();
    r.truth.tau = 1e-12;
    r.noiseRms = 0.0;
    const std::vector<double> y = Samples(r);
    const CircuitResult f = FitCircuit(ProblemOf(r, y));
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    ASSERT_LT(f.frontEndTimeConstant, 0.01 * r.setting.sampleInterval);
    EXPECT_EQ(f.sigmaFrontEnd, 0.0);
    EXPECT_EQ(std::find(f.covarianceNames.begin(), f.covarianceNames.end(), "frontEndTimeConstant"),
              f.covarianceNames.end());
    EXPECT_GT(f.sigmaSwitchDelay, 0.0);
    EXPECT_LT(f.sigmaSwitchDelay, 0.05);
    EXPECT_LT(std::abs(f.switchDelay - r.truth.delay), 4.0 * f.sigmaSwitchDelay);
}

// The sigma of each parameter is the spread of its fitted value over noise
// draws: a unit or a scale carried wrongly to the physical parameters shows
// here, whatever the covariance's own consistency.
TEST(CircuitCovariance, SigmasAreTheSpreadOverNoiseDraws) {
    constexpr int Draws = 30;
    struct Spread {
        const char* name;
        double truth;
        std::vector<double> values, sigmas;
    };
    const Record typical = Typical();
    Spread spreads[] = {{"L", typical.truth.L, {}, {}},
                        {"R", typical.truth.R, {}, {}},
                        {"Cx", typical.truth.Cx, {}, {}},
                        {"frontEndTimeConstant", typical.truth.tau, {}, {}},
                        {"offset", 0.0, {}, {}},
                        {"switchDelay", typical.truth.delay, {}, {}}};
    for (int seed = 1; seed <= Draws; ++seed) {
        Record r = typical;
        r.noiseRms = 3.0;
        r.seed = static_cast<std::uint64_t>(seed);
        const std::vector<double> y = Samples(r);
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << seed << ": " << f.message;
        const double values[] = {f.L, f.R, f.Cx, f.frontEndTimeConstant, f.offset, f.switchDelay};
        for (std::size_t k = 0; k < std::size(spreads); ++k) {
            spreads[k].values.push_back(values[k]);
            spreads[k].sigmas.push_back(std::sqrt(Entry(f, spreads[k].name, spreads[k].name)));
        }
    }
    for (Spread& s : spreads) {
        double squares = 0.0;
        for (const double v : s.values) squares += (v - s.truth) * (v - s.truth);
        const double spread = std::sqrt(squares / Draws);
        std::sort(s.sigmas.begin(), s.sigmas.end());
        const double sigma = s.sigmas[Draws / 2];
        // 30 draws: the spread is known to about 13 %; the sigma may be wider
        // where the half-record term adds to it.
        EXPECT_GT(spread, 0.6 * sigma) << s.name;
        EXPECT_LT(spread, 1.4 * sigma) << s.name;
    }
}

// A declared model uncertainty adds eps L and eps |R| in quadrature, of
// their own (the covariance of L and R stays); none, or a negative one, adds
// nothing.
TEST(CircuitCovariance, DeclaredModelUncertaintyAddsInQuadrature) {
    const Record r = Typical();
    const std::vector<double> y = Samples(r);
    const CircuitResult plain = FitCircuit(ProblemOf(r, y));
    ASSERT_EQ(plain.status, CircuitStatus::Fitted) << plain.message;
    CircuitOptions options;
    options.modelUncertainty = 1e-3;
    const CircuitResult declared = FitCircuit(ProblemOf(r, y), options);
    EXPECT_EQ(declared.L, plain.L);
    EXPECT_NEAR(declared.sigmaL, std::hypot(plain.sigmaL, 1e-3 * plain.L), 1e-12 * plain.L);
    EXPECT_NEAR(declared.sigmaR, std::hypot(plain.sigmaR, 1e-3 * plain.R), 1e-12);
    const double covariance = plain.correlationLR * plain.sigmaL * plain.sigmaR;
    EXPECT_NEAR(declared.correlationLR * declared.sigmaL * declared.sigmaR, covariance, 1e-9 * std::abs(covariance));
    EXPECT_EQ(declared.sigmaCx, plain.sigmaCx);
    options.modelUncertainty = -1.0;
    EXPECT_EQ(FitCircuit(ProblemOf(r, y), options).sigmaL, plain.sigmaL);
}

// A front end with two poles rounds the leading edge as one does not: the
// fit gains the second pole where the record shows it, and reads L and R
// within their sigma; a record of one pole keeps one.
TEST(CircuitFrontEnd, GainsASecondPoleWhereTheRecordShowsOne) {
    Record two = Typical();
    two.noiseRms = 0.3;
    two.truth.tau = 5e-9;
    two.truth.tau2 = 5e-9;
    const std::vector<double> y = Samples(two);
    const CircuitResult f = FitCircuit(ProblemOf(two, y));
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    EXPECT_GT(f.frontEndTimeConstant2, 0.0);
    EXPECT_NEAR(f.frontEndTimeConstant + f.frontEndTimeConstant2, 10e-9, 1e-9);
    EXPECT_GT(f.sigmaFrontEnd2, 0.0);
    EXPECT_NE(std::find(f.covarianceNames.begin(), f.covarianceNames.end(), "frontEndTimeConstant2"),
              f.covarianceNames.end());
    EXPECT_LT(std::abs(f.L - two.truth.L), 3.0 * f.sigmaL);
    EXPECT_LT(std::abs(f.R - two.truth.R), 3.0 * f.sigmaR);

    Record one = Typical();
    one.noiseRms = 0.3;
    const std::vector<double> z = Samples(one);
    const CircuitResult g = FitCircuit(ProblemOf(one, z));
    ASSERT_EQ(g.status, CircuitStatus::Fitted) << g.message;
    EXPECT_EQ(g.frontEndTimeConstant2, 0.0);
}

// A plain least-squares fit of every parameter from the classic reading at
// the declared switch: what the circuit fit must do at least as well as.
CircuitParameters PlainFit(const Record& r, const std::vector<double>& y) {
    const std::vector<unsigned char> excluded(y.size(), 0);
    const int d = r.setting.switchIndex;
    double mean = 0.0;
    for (int k = 0; k < d; ++k) mean += y[static_cast<std::size_t>(k)] / d;
    const ClassicEstimate classic =
        EstimateClassic(y, excluded, d, r.count, mean, 0.05 * r.setting.chargeVoltage,
                        1.0 / r.setting.sampleInterval, r.setting.sourceCapacitance, r.setting.sourceResistance);
    CircuitParameters start;
    start.L = classic.L;
    start.R = std::max(classic.R, 0.0);
    start.Cx = LoadFloorFraction * r.setting.sourceCapacitance;
    start.tau = 0.5 * r.setting.sampleInterval;
    start.offset = mean;
    const FitSamples samples{y, excluded, std::max(d - 400, 0), r.count - 1, r.noiseRms};
    return SolveBounded(r.setting, samples, start,
                        {FitParameter::LogInductance, FitParameter::LoopResistance, FitParameter::LoadCapacitance,
                         FitParameter::FrontEnd, FitParameter::Offset, FitParameter::Delay},
                        200)
        .parameters;
}

// Records with 60 to 450 samples per period, heavy noise and a coarse
// digitiser, among them one on which the fit once stopped at its iteration
// limit with R below zero (noise crossings after the ringing had died away
// made its start 22 times too large an L): the fit converges, finds the
// switch within a sample, and reads L and R as well as a plain least-squares
// fit from the classic start does (within 2 sigma of it) and within 4 sigma of
// the truth.
TEST(CircuitConvergence, FewSamplesPerPeriod) {
    struct Case {
        const char* name;
        double L, R, Cx, tau;  // H, ohm, F, s
        double Cs, rate;       // F, Hz
        int count;
        double noise, quantum, delay;  // V, V, samples
        std::uint64_t seed;
    };
    const Case cases[] = {
        {"155 per period, 1 %", 202.59940473543125e-6, 0.49121663191725895, 128.4007121936122e-12, 7.96e-9, 30e-9,
         10e6, 8000, 10.0, 0.537109375, 0.17, 99},
        {"60 per period", 8.2e-6, 0.8, 50e-12, 30e-9, 30e-9, 20e6, 6000, 10.0, 2.1484375, 0.8, 2},
        {"90 per period, lossy", 52e-6, 2.7, 200e-12, 10e-9, 10e-9, 20e6, 4000, 10.0, 0.537109375, 0.5, 3},
        {"250 per period", 560e-6, 1.5, 0.0, 90e-9, 30e-9, 10e6, 8000, 10.0, 2.1484375, 0.85, 4},
        {"415 per period", 58e-6, 0.5, 150e-12, 15e-9, 30e-9, 50e6, 8000, 10.0, 0.0, 0.55, 5},
    };
    for (const Case& c : cases) {
        Record r;
        r.truth.L = c.L;
        r.truth.R = c.R;
        r.truth.Cx = std::max(c.Cx, LoadFloorFraction * c.Cs);
        r.truth.tau = c.tau;
        r.truth.delay = c.delay;
        r.setting.sampleInterval = 1.0 / c.rate;
        r.setting.chargeVoltage = 1000.0;
        r.setting.sourceCapacitance = c.Cs;
        r.setting.sourceResistance = SourceResistance;
        r.setting.switchIndex = 500;
        r.count = c.count;
        r.noiseRms = c.noise;
        r.quantum = c.quantum;
        r.seed = c.seed;
        const std::vector<double> y = Samples(r);
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << c.name << ": " << f.message;
        EXPECT_LT(f.frontEndTimeConstant, MaximumFrontEnd) << c.name;
        EXPECT_NEAR(f.switchDelay, c.delay, 1.0) << c.name;
        // Sigma itself stays that of a record that fixes L and the switch.
        EXPECT_LT(f.sigmaL, 0.05 * c.L) << c.name;
        EXPECT_LT(f.sigmaSwitchDelay, 0.5) << c.name;
        EXPECT_LT(std::abs(f.L - c.L), 4.0 * f.sigmaL) << c.name;
        EXPECT_LT(std::abs(f.R - c.R), 4.0 * f.sigmaR) << c.name;
        const CircuitParameters plain = PlainFit(r, y);
        EXPECT_LT(std::abs(f.L - c.L), std::abs(plain.L - c.L) + 2.0 * f.sigmaL) << c.name;
        EXPECT_LT(std::abs(f.R - c.R), std::abs(plain.R - c.R) + 2.0 * f.sigmaR) << c.name;
    }
}

}  // namespace
}  // namespace coilfit::circuit
