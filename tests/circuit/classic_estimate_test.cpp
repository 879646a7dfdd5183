#include "circuit/classic_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "common/constants.h"

namespace coilfit::circuit {
namespace {

// A damped cosine of known frequency and decay reads back the L and R it
// implies; a flat record has no crossing.
TEST(EstimateClassic, ReadsPeriodAndDecay) {
    const double rate = 100e6, Cs = 10e-9, R0 = SourceResistance;
    const double L = 200e-6, R = 1.5;
    const double alpha = (R + R0) / (2.0 * L);
    const double omega = std::sqrt(1.0 / (L * Cs) - alpha * alpha);
    std::vector<double> y(6000, 2.0);
    const std::vector<unsigned char> excluded(y.size(), 0);
    for (std::size_t k = 100; k < y.size(); ++k) {
        const double t = (k - 100.0) / rate;
        y[k] += 900.0 * std::exp(-alpha * t) * std::cos(omega * t + 0.3);
    }
    const ClassicEstimate e = EstimateClassic(y, excluded, 100, 6000, 2.0, 5.0, rate, Cs, R0);
    ASSERT_TRUE(e.usable);
    EXPECT_GE(e.crossings, 8);
    EXPECT_NEAR(e.omega, omega, 1e-4 * omega);
    EXPECT_NEAR(e.alpha, alpha, 1e-3 * alpha);
    EXPECT_NEAR(e.L, L, 1e-3 * L);
    EXPECT_NEAR(e.R, R, 0.05);

    const std::vector<double> flat(6000, 2.0);
    const ClassicEstimate none = EstimateClassic(flat, excluded, 100, 6000, 2.0, 5.0, rate, Cs, R0);
    EXPECT_FALSE(none.usable);
    EXPECT_EQ(none.crossings, 0);
}

// Once the ringing has died away, noise that crosses the band now and then
// is no half period: the reading keeps to the regular crossings, as on the
// 8000-sample record of a heavily damped 200 uH coil at 10 MHz.
TEST(EstimateClassic, EndsWhereTheRingingHasDiedAway) {
    const double rate = 10e6, Cs = 30e-9, R0 = SourceResistance;
    const double L = 200e-6, R = 0.5;
    const double alpha = (R + R0) / (2.0 * L);
    const double omega = std::sqrt(1.0 / (L * Cs) - alpha * alpha);
    std::vector<double> y(8000, 0.0);
    const std::vector<unsigned char> excluded(y.size(), 0);
    for (std::size_t k = 500; k < y.size(); ++k) {
        const double t = (k - 500.0) / rate;
        y[k] = 1000.0 * std::exp(-alpha * t) * std::cos(omega * t);
    }
    // Noise spikes through the band, far apart, long after the ringing.
    for (const std::size_t k : {3100, 4700, 5200, 6900, 7400}) y[k] = (k % 2 ? -50.0 : 50.0);
    const ClassicEstimate e = EstimateClassic(y, excluded, 500, 8000, 0.0, 35.0, rate, Cs, R0);
    ASSERT_TRUE(e.usable);
    EXPECT_NEAR(e.omega, omega, 0.01 * omega);
    EXPECT_NEAR(e.L, L, 0.03 * L);
}

}  // namespace
}  // namespace coilfit::circuit
