/*
 * Checks the search for a breakdown in a series of pulses, on pulse values computed from a chosen
 * L and R instead of fitted records. Pulse turns the two into the frequency, damping and sigmas
 * handed to FindBreakdown and ChangeOf, and Unfitted gives a pulse that has no fit.
 * LoopUncertaintyOf, on which Pulse itself relies, is compared with numerical derivatives, and
 * FindSlowComponent is run on synthetic sample arrays.
 */
#include "series/breakdown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace coilfit::series {
namespace {

constexpr double Cs = 10e-9, R0 = 12.0;

// A pulse of a coil of 100 uH and 1 ohm, with sigmas of 0.001 % of L and
// 1 mohm; `dL` and `dR` move L (relative) and R (ohm).
PulseValues Pulse(double voltage, double dL = 0.0, double dR = 0.0) {
    PulseValues p;
    p.fitted = true;
    p.chargeVoltage = voltage;
    p.L = 100e-6 * (1.0 + dL), p.sigmaL = 1e-9;
    p.R = 1.0 + dR, p.sigmaR = 1e-3;
    // At 100 uH and 1 ohm, alpha is 13 / 200e-6 = 65000 per second and the frequency about 158.8
    // kHz. An L lower by 2 % raises the frequency by about 1 %; 0.5 ohm more raises alpha by
    // nearly 4 % but lowers the frequency by less than 0.02 %.
    const double alpha = (p.R + R0) / (2.0 * p.L);
    p.frequency = std::sqrt(1.0 / (p.L * Cs) - alpha * alpha) / (2.0 * M_PI);
    const LoopUncertainty u = LoopUncertaintyOf(p.L, p.sigmaL, p.R, p.sigmaR, 0.0, p.frequency, Cs, R0);
    p.sigmaFrequency = u.sigmaFrequency;
    p.damping = u.damping, p.sigmaDamping = u.sigmaDamping;
    return p;
}

PulseValues Unfitted(double voltage) {
    // Only the voltage and the message are set; the other fields keep their defaults.
    PulseValues p;
    p.chargeVoltage = voltage;
    p.fitMessage = "no ringing to fit";
    return p;
}

TEST(LoopUncertainty, AgreesWithFiniteDifferences) {
    const double L = 100e-6, R = 1.0, sL = 1e-8, sR = 0.02, rho = 0.4;
    const auto f = [&](double l, double r) {
        const double alpha = (r + R0) / (2.0 * l);
        return std::sqrt(1.0 / (l * Cs) - alpha * alpha) / (2.0 * M_PI);
    };
    // One h serves both central differences: relative for L, hence the division by 2 h L, and in
    // ohm for R. Both derivatives are negative, so with rho = 0.4 the cross term adds to the
    // variance, and leaving it out would fail the comparison.
    const double h = 1e-6;
    const double dfL = (f(L * (1 + h), R) - f(L * (1 - h), R)) / (2 * h * L);
    const double dfR = (f(L, R + h) - f(L, R - h)) / (2 * h);
    const double expected = std::sqrt(dfL * dfL * sL * sL + dfR * dfR * sR * sR + 2 * rho * dfL * dfR * sL * sR);
    const LoopUncertainty u = LoopUncertaintyOf(L, sL, R, sR, rho, f(L, R), Cs, R0);
    EXPECT_NEAR(u.sigmaFrequency, expected, 1e-6 * expected);
    EXPECT_DOUBLE_EQ(u.damping, (R + R0) / (2 * L));
    // No ringing: no frequency sigma.
    EXPECT_TRUE(std::isnan(LoopUncertaintyOf(1e-9, 0.0, 1e3, 0.0, 0.0, 0.0, Cs, R0).sigmaFrequency));
}

struct BreakdownCase {
    const char* name;
    std::vector<PulseValues> pulses;
    int expected;  // the first broken pulse, -1 for none
};

TEST(FindBreakdown, FirstLastingStep) {
    // Expected pulses count from 0, so "from pulse 3 on" is 2. An L lower by 0.0015 is 150 times
    // sigmaL, yet moves the frequency by only about 0.075 %: a significant change can still be too
    // small to report. The 0.004 ohm of the 5 sigma case is four times sigmaR.
    const BreakdownCase cases[] = {
        {"healthy", {Pulse(300), Pulse(400), Pulse(500), Pulse(600)}, -1},
        {"a shorted turn from pulse 3 on", {Pulse(300), Pulse(400), Pulse(500, -0.02), Pulse(600, -0.03)}, 2},
        {"a lossy arc: R alone rises", {Pulse(300), Pulse(400), Pulse(500, 0.0, 0.5), Pulse(600, 0.0, 0.6)}, 2},
        {"breakdown at the last pulse", {Pulse(300), Pulse(400), Pulse(500), Pulse(600, -0.02)}, 3},
        {"a change that goes away again", {Pulse(300), Pulse(400, -0.02), Pulse(500), Pulse(600)}, -1},
        {"a drift by small steps", {Pulse(300), Pulse(400, 0.0012), Pulse(500, 0.0024), Pulse(600, 0.0036), Pulse(700, 0.0048)}, -1},
        {"pulses without a fit after the step", {Pulse(300), Pulse(400), Pulse(500, -0.02), Unfitted(600)}, 2},
        {"within 5 sigma", {Pulse(300), Pulse(400, 0.0, 0.004), Pulse(500, 0.0, 0.004)}, -1},
        {"beyond 5 sigma but below the minimum shift", {Pulse(300), Pulse(400, -0.0015), Pulse(500, -0.0015)}, -1},
        {"no fit of the first pulse", {Unfitted(300), Pulse(400, -0.02), Pulse(500, -0.02)}, -1},
    };
    for (const BreakdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BreakdownResult r = FindBreakdown(c.pulses);
        EXPECT_EQ(r.detected, c.expected >= 0);
        EXPECT_EQ(r.pulse, c.expected);
        // In the rows with a breakdown the pulse just before it has a fit, so lastGood is its
        // direct neighbour.
        EXPECT_EQ(r.lastGood, c.expected >= 0 ? c.expected - 1 : -1);
        // A reason is due even when nothing is detected.
        EXPECT_FALSE(r.reason.empty());
    }
}

TEST(FindBreakdown, DirectionAndReasonInWords) {
    // An L higher by 2 % lowers the frequency by about 1 %. The message counts pulses from 1, so
    // the pulse at index 0 reads as 1.
    const std::vector<PulseValues> fall{Pulse(300), Pulse(400, 0.02), Pulse(500, 0.02)};
    const BreakdownResult r = FindBreakdown(fall);
    ASSERT_TRUE(r.detected);
    EXPECT_NE(r.reason.find("frequency fell"), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find("400 V"), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find("the last good pulse is 1 (300 V)"), std::string::npos) << r.reason;
}

TEST(ChangeOf, BurstsLeaveOnlyTheFrequencyToJudge) {
    PulseValues lossy = Pulse(500, 0.0, 0.5);
    lossy.slowComponent = true;
    EXPECT_TRUE(ChangeOf(Pulse(300), lossy).changed);
    // Only this flag differs from the check above: the extra 0.5 ohm shows in the damping, which
    // no longer counts, and hardly in the frequency.
    lossy.discharging = true;
    EXPECT_FALSE(ChangeOf(Pulse(300), lossy).changed);
    PulseValues shorted = Pulse(500, -0.02);
    shorted.discharging = true;
    EXPECT_TRUE(ChangeOf(Pulse(300), shorted).changed);
}

TEST(FindSlowComponent, AnExponentialButNotTheRinging) {
    constexpr int N = 4000, Switch = 100;
    constexpr double Period = 400.0, Noise = 0.1, Charge = 500.0;
    // With a fitted curve of zeros, the arrays below are the whole misfit.
    const std::vector<double> fitted(N, 0.0);
    std::vector<double> misfit(N, 0.0), exponential(N, 0.0);
    for (int k = Switch; k < N; ++k) {
        // A misfit at the ringing's own frequency averages out over a period.
        misfit[static_cast<std::size_t>(k)] = 2.0 * std::sin(2 * M_PI * (k - Switch) / Period);
        exponential[static_cast<std::size_t>(k)] = 2.0 * std::exp(-(k - Switch) / 1500.0);
    }
    EXPECT_FALSE(FindSlowComponent(misfit, fitted, {}, Switch, Period, Noise, Charge).found);
    const SlowComponent slow = FindSlowComponent(exponential, fitted, {}, Switch, Period, Noise, Charge);
    EXPECT_TRUE(slow.found);
    // The mean of the exponential over its first period of 400 samples is still about 1.76, so the
    // bound of 1 leaves room.
    EXPECT_GT(slow.amplitude, 1.0);
    // Too few samples for a period, or no period: nothing to say.
    EXPECT_FALSE(FindSlowComponent(exponential, fitted, {}, Switch, 2.0 * N, Noise, Charge).found);
    EXPECT_FALSE(FindSlowComponent(exponential, fitted, {}, Switch, std::nan(""), Noise, Charge).found);
}

}  // namespace
}  // namespace coilfit::series
