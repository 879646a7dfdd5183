#include "circuit/setup_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_model.h"
#include "toolkit/gaussian_noise.h"

namespace coilfit::circuit {
namespace {

// A record of the circuit with a set-up of its own: a source resistance off
// the standard 12 ohm, a gain off 1, made by the model itself with noise.
struct SetupRecord {
    const char* name;
    double L, R, Cx, tau, Cs, rate;
    double R0, gain;
    double noise;  // V rms on a 1000 V charge
    double delay = 0.4;  // samples: switch instant after the declared index
};

std::vector<double> Samples(const SetupRecord& c, std::uint64_t seed) {
    CircuitSetting setting;
    setting.sampleInterval = 1.0 / c.rate;
    setting.chargeVoltage = 1000.0;
    setting.sourceCapacitance = c.Cs;
    setting.sourceResistance = c.R0;
    setting.switchIndex = 500;
    CircuitParameters truth;
    truth.L = c.L;
    truth.R = c.R;
    truth.Cx = c.Cx;
    truth.tau = c.tau;
    truth.delay = c.delay;
    truth.gain = c.gain;
    std::vector<double> y(4000);
    SampleCircuit(setting, truth, 0, static_cast<int>(y.size()) - 1, y.data(), nullptr);
    toolkit::GaussianNoise noise(seed);
    for (double& v : y) v += c.noise * noise.Next();
    return y;
}

CircuitProblem ProblemOf(const SetupRecord& c, const std::vector<double>& y) {
    CircuitProblem p;
    p.samples = y;
    p.sampleRate = c.rate;
    p.chargeVoltage = 1000.0;
    p.sourceCapacitance = c.Cs;
    p.dischargeIndex = 500;
    return p;
}

const SetupRecord Records[] = {
    {"typical", 100e-6, 0.5, 100e-12, 3.2e-9, 10e-9, 200e6, 12.3, 1.004, 0.3},
    {"switch and low probe", 1e-3, 2.0, 50e-12, 5e-9, 30e-9, 50e6, 12.45, 0.995, 0.5},
    {"small coil", 20e-6, 0.2, 150e-12, 2e-9, 10e-9, 200e6, 12.1, 1.002, 0.3},
};

// Calibration with the coil known recovers the set-up within its sigma and
// within 0.01 ohm, and the set-up found brings a later coil's L and R back
// to the truth that the standard set-up misses.
TEST(SetupCalibration, RecoversTheSourceResistanceAndTheGain) {
    for (const SetupRecord& c : Records) {
        SCOPED_TRACE(c.name);
        const std::vector<double> reference = Samples(c, 7);
        const CircuitResult cal = CalibrateSetup(ProblemOf(c, reference), {c.L, 0.0, c.R, 0.0});
        ASSERT_EQ(cal.status, CircuitStatus::Fitted) << cal.message;
        EXPECT_EQ(cal.L, c.L);
        EXPECT_EQ(cal.R, c.R);
        EXPECT_NEAR(cal.setup.sourceResistance, c.R0, std::max(4.0 * cal.setup.sigmaSourceResistance, 1e-9));
        EXPECT_NEAR(cal.setup.sourceResistance, c.R0, 0.01);
        EXPECT_NEAR(cal.setup.gain, c.gain, std::max(4.0 * cal.setup.sigmaGain, 1e-12));
        EXPECT_GT(cal.setup.sigmaSourceResistance, 0.0);
        EXPECT_GT(cal.setup.sigmaGain, 0.0);
        EXPECT_LT(cal.fitQuality, 1.1);

        // Another record of the same coil on this set-up: the standard
        // set-up reads R off by about the switch's resistance.
        const std::vector<double> later = Samples(c, 8);
        CircuitProblem problem = ProblemOf(c, later);
        const CircuitResult standard = FitCircuit(problem);
        problem.sourceResistance = cal.setup.sourceResistance;
        problem.sigmaSourceResistance = cal.setup.sigmaSourceResistance;
        problem.gain = cal.setup.gain;
        problem.sigmaGain = cal.setup.sigmaGain;
        const CircuitResult calibrated = FitCircuit(problem);
        ASSERT_EQ(calibrated.status, CircuitStatus::Fitted) << calibrated.message;
        EXPECT_GT(std::abs(standard.R - c.R), 0.5 * (c.R0 - SourceResistance) - 0.01);
        EXPECT_NEAR(calibrated.R, c.R, 3.0 * calibrated.sigmaR);
        EXPECT_NEAR(calibrated.L, c.L, 3.0 * calibrated.sigmaL);
        EXPECT_NEAR(calibrated.V0 * (c.Cs + calibrated.Cx) / c.Cs, 1000.0, 1.0);  // at the coil, gain taken out
        EXPECT_EQ(calibrated.setup.sourceResistance, problem.sourceResistance);
        EXPECT_EQ(calibrated.setup.gain, problem.gain);
    }
}

// The set-up's sigma carried to first order through the Jacobian agrees with
// refits at the shifted set-up, for each held parameter alone.
TEST(SetupCalibration, HeldSigmaAgreesWithRefitsAtTheShiftedSetup) {
    const SetupRecord& c = Records[0];
    const std::vector<double> y = Samples(c, 11);
    CircuitProblem problem = ProblemOf(c, y);
    problem.sourceResistance = c.R0;
    problem.gain = c.gain;
    const CircuitResult base = FitCircuit(problem);
    ASSERT_EQ(base.status, CircuitStatus::Fitted) << base.message;
    struct Shift {
        const char* name;
        double CircuitProblem::*sigma;
        double CircuitProblem::*value;
        double by;
    };
    const Shift shifts[] = {
        {"source resistance", &CircuitProblem::sigmaSourceResistance, &CircuitProblem::sourceResistance, 0.02},
        {"gain", &CircuitProblem::sigmaGain, &CircuitProblem::gain, 0.002},
    };
    for (const Shift& s : shifts) {
        SCOPED_TRACE(s.name);
        CircuitProblem held = problem;
        held.*s.sigma = s.by;
        const CircuitResult widened = FitCircuit(held);
        CircuitProblem moved = problem;
        moved.*s.value += s.by;
        const CircuitResult refit = FitCircuit(moved);
        ASSERT_EQ(refit.status, CircuitStatus::Fitted) << refit.message;
        // The values are those of the fit without the sigma; only sigma widens.
        EXPECT_EQ(widened.L, base.L);
        const double dL = std::sqrt(std::max(widened.sigmaL * widened.sigmaL - base.sigmaL * base.sigmaL, 0.0));
        const double dR = std::sqrt(std::max(widened.sigmaR * widened.sigmaR - base.sigmaR * base.sigmaR, 0.0));
        const double dCx = std::sqrt(std::max(widened.sigmaCx * widened.sigmaCx - base.sigmaCx * base.sigmaCx, 0.0));
        EXPECT_NEAR(dL, std::abs(refit.L - base.L), 0.1 * std::abs(refit.L - base.L) + 0.05 * base.sigmaL);
        EXPECT_NEAR(dR, std::abs(refit.R - base.R), 0.1 * std::abs(refit.R - base.R) + 0.05 * base.sigmaR);
        EXPECT_NEAR(dCx, std::abs(refit.Cx - base.Cx), 0.1 * std::abs(refit.Cx - base.Cx) + 0.05 * base.sigmaCx);
    }
}

// The known coil's own uncertainty widens the set-up's sigma.
TEST(SetupCalibration, TheKnownCoilsSigmaWidensTheSetups) {
    const SetupRecord& c = Records[0];
    const std::vector<double> y = Samples(c, 5);
    const CircuitResult exact = CalibrateSetup(ProblemOf(c, y), {c.L, 0.0, c.R, 0.0});
    const CircuitResult loose = CalibrateSetup(ProblemOf(c, y), {c.L, 1e-3 * c.L, c.R, 0.005});
    ASSERT_EQ(loose.status, CircuitStatus::Fitted) << loose.message;
    EXPECT_EQ(loose.setup.sourceResistance, exact.setup.sourceResistance);
    // R + R0 is what the damping fixes: an R known to 5 mOhm leaves R0 no better.
    EXPECT_GT(loose.setup.sigmaSourceResistance, 0.005);
    EXPECT_GT(loose.setup.sigmaGain, exact.setup.sigmaGain);
}

// With a calibrated gain the fit reads the charge the pulse reached: a
// charger 2 % short shows as an amplitude of 0.98, clear of 1 by more than
// 3 sigma, a pulse on target as 1, each within its sigma; without a sigma of
// the gain there is no reading.
TEST(SetupCalibration, ReadsTheAmplitudeThePulseReached) {
    for (const SetupRecord& c : Records) {
        SCOPED_TRACE(c.name);
        for (const double reached : {1.0, 0.98, 1.01}) {
            SetupRecord shot = c;
            shot.gain = c.gain * reached;
            const std::vector<double> y = Samples(shot, 21);
            CircuitProblem problem = ProblemOf(c, y);
            problem.sourceResistance = c.R0;
            problem.gain = c.gain;
            const CircuitResult plain = FitCircuit(problem);
            EXPECT_TRUE(std::isnan(plain.amplitude));
            problem.sigmaGain = 1e-4;
            const CircuitResult r = FitCircuit(problem);
            ASSERT_EQ(r.status, CircuitStatus::Fitted) << r.message;
            EXPECT_NEAR(r.amplitude, reached, std::max(3.0 * r.sigmaAmplitude, 5e-4)) << reached;
            EXPECT_GT(r.sigmaAmplitude, 0.0);
            if (reached < 1.0) {
                EXPECT_GT(1.0 - r.amplitude, 3.0 * r.sigmaAmplitude);
            }
        }
    }
}

// A set-up or a known coil the fit cannot use is refused in words.
TEST(SetupCalibration, RefusesUnusableSetupsAndCoils) {
    const SetupRecord& c = Records[0];
    const std::vector<double> y = Samples(c, 3);
    struct Case {
        const char* name;
        void (*spoil)(CircuitProblem&, KnownCoil&);
        bool calibrate;
        const char* says;
    };
    const Case cases[] = {
        {"negative sigma of R0", [](CircuitProblem& p, KnownCoil&) { p.sigmaSourceResistance = -0.01; }, false,
         "sigma of the source resistance"},
        {"sigma of the gain not a number",
         [](CircuitProblem& p, KnownCoil&) { p.sigmaGain = std::numeric_limits<double>::quiet_NaN(); }, false,
         "sigma of the gain"},
        {"zero gain", [](CircuitProblem& p, KnownCoil&) { p.gain = 0.0; }, false, "gain"},
        {"no known inductance", [](CircuitProblem&, KnownCoil& k) { k.L = 0.0; }, true, "known inductance"},
        {"negative sigma of the known R", [](CircuitProblem&, KnownCoil& k) { k.sigmaR = -1.0; }, true,
         "sigma of the known coil"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CircuitProblem problem = ProblemOf(c, y);
        KnownCoil coil{c.L, 0.0, c.R, 0.0};
        k.spoil(problem, coil);
        const CircuitResult r = k.calibrate ? CalibrateSetup(problem, coil) : FitCircuit(problem);
        EXPECT_EQ(r.status, CircuitStatus::InvalidConditions);
        EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
    }
}

// A small, heavily damped reference whose switch falls just after a sample:
// the edge hardly tells the load from the front end and the switch instant,
// and the fit ends with the load on its floor. The gain trades with the load
// through the amplitude, so the set-up's sigma counts the load as free: held
// there, it claimed a gain four times tighter than the record gives, and
// missed the truth by four of those sigmas.
TEST(SetupCalibration, ALoadOnItsFloorLeavesTheGainItsSigma) {
    const SetupRecord c{"damped, edge unresolved", 15e-6, 14.75, 20e-12, 3.2e-9, 30e-9, 100e6, 12.3, 1.004, 1.0, 0.05};
    const std::vector<double> y = Samples(c, 20);
    const CircuitResult cal = CalibrateSetup(ProblemOf(c, y), {c.L, 0.0, c.R, 0.0});
    ASSERT_EQ(cal.status, CircuitStatus::Fitted) << cal.message;
    ASSERT_EQ(cal.Cx, LoadFloorFraction * c.Cs);
    EXPECT_GT(cal.sigmaCx, 0.0);
    EXPECT_NEAR(cal.setup.gain, c.gain, 2.0 * cal.setup.sigmaGain);
    EXPECT_NEAR(cal.setup.sourceResistance, c.R0, 2.0 * cal.setup.sigmaSourceResistance);
}

// The reference coil on both source capacitors: each record's set-up is the
// one it gives alone, and together they give one set-up weighed by each
// record's own covariance. The known coil's uncertainty is the same in both
// records and does not average out; records of two different set-ups
// disagree beyond their noise and widen the sigma instead of hiding it.
TEST(SetupCalibration, RecordsOnBothCapacitorsCombineByTheirOwnSigma) {
    SetupRecord small = Records[0];
    SetupRecord large = small;
    large.Cs = 30e-9;
    const std::vector<double> y10 = Samples(small, 31), y30 = Samples(large, 32);
    const CircuitProblem problems[] = {ProblemOf(small, y10), ProblemOf(large, y30)};
    const KnownCoil exact{small.L, 0.0, small.R, 0.0};

    const CombinedSetup both = CalibrateSetupFrom(problems, exact);
    ASSERT_EQ(both.fits.size(), 2u);
    double tightest = INFINITY;
    for (std::size_t k = 0; k < 2; ++k) {
        const CircuitResult alone = CalibrateSetup(problems[k], exact);
        ASSERT_EQ(alone.status, CircuitStatus::Fitted) << alone.message;
        EXPECT_EQ(both.fits[k].setup.sourceResistance, alone.setup.sourceResistance);
        tightest = std::min(tightest, alone.setup.sigmaSourceResistance);
    }
    EXPECT_EQ(both.degreesOfFreedom, 2);
    EXPECT_LT(both.chiSquare, 13.8);  // chi-square of 2 degrees of freedom, one chance in a thousand
    EXPECT_LT(both.setup.sigmaSourceResistance, tightest);
    EXPECT_NEAR(both.setup.sourceResistance, small.R0, 4.0 * both.setup.sigmaSourceResistance);
    EXPECT_NEAR(both.setup.gain, small.gain, 4.0 * both.setup.sigmaGain);

    // R + R0 is what the damping fixes: R known to 5 mOhm in both records
    // leaves R0 no better than 5 mOhm, however many records there are.
    const CombinedSetup loose = CalibrateSetupFrom(problems, {small.L, 0.0, small.R, 0.005});
    EXPECT_EQ(loose.setup.sourceResistance, both.setup.sourceResistance);
    EXPECT_GT(loose.setup.sigmaSourceResistance, 0.0045);

    // The 30 nF record on a switch 50 mOhm worse.
    SetupRecord changed = large;
    changed.R0 += 0.05;
    const std::vector<double> moved = Samples(changed, 32);
    const CircuitProblem disagreeing[] = {problems[0], ProblemOf(changed, moved)};
    const CombinedSetup apart = CalibrateSetupFrom(disagreeing, exact);
    const double gap = apart.fits[1].setup.sourceResistance - apart.fits[0].setup.sourceResistance;
    EXPECT_GT(apart.chiSquare, 13.8);
    EXPECT_GT(apart.setup.sigmaSourceResistance, 0.25 * gap);
}

}  // namespace
}  // namespace coilfit::circuit
