#include "estimation/power.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct PowerCase {
    const char* name;
    double base;
    double exponent;
    double expected;
};

// Fourth roots whose correctly rounded value was worked out in 150-digit
// decimal arithmetic. The "hard" ones are where the runtime's pow of the
// Linux or of the Windows build is one unit in the last place off.
constexpr PowerCase FourthRoots[] = {
    {"hard-1", 0x1.98d02793ba51dp+1, 0.25, 0x1.563b0024b3783p+0},
    {"hard-2", 0x1.49c2cc9ed3963p+13, 0.25, 0x1.445482545b28cp+3},
    {"hard-3", 0x1.8743cb503d1cdp-246, 0.25, 0x1.928b19f1ae40fp-62},
    {"hard-4", 0x1.8f8682ff7f83ep+709, 0.25, 0x1.54451aa288b47p+177},
    {"hard-5", 0x1.4d2b3d05dc396p+11, 0.25, 0x1.cbda3fb2eb479p+2},
    {"hard-6", 0x1.be35e65ba2a92p+1017, 0.25, 0x1.5dcd57628ccdap+254},
    {"exact-16", 16.0, 0.25, 2.0},
    {"exact-1/16", 0.0625, 0.25, 0.5},
    {"exact-2^-1072", 0x1p-1072, 0.25, 0x1p-268},
    {"next-above-1", 0x1.0000000000001p+0, 0.25, 1.0},
    {"smallest-subnormal", 0x0.0000000000001p-1022, 0.25, 0x1.6a09e667f3bcdp-269},
    {"smallest-normal", 0x1p-1022, 0.25, 0x1.6a09e667f3bcdp-256},
    {"largest", 0x1.fffffffffffffp+1023, 0.25, 0x1p+256},
};

// 10^k as the compiler rounds the decimal literal.
constexpr PowerCase DecimalPowers[] = {
    {"1e-10", 10.0, -10.0, 1e-10}, {"1e-22", 10.0, -22.0, 1e-22}, {"1e-1", 10.0, -1.0, 1e-1},
    {"1e0", 10.0, 0.0, 1.0},       {"1e22", 10.0, 22.0, 1e22},
};

TEST(Power, FourthRootIsCorrectlyRounded) {
    for (const PowerCase& c : FourthRoots) {
        EXPECT_EQ(coilfit::Power(c.base, c.exponent), c.expected) << c.name;
        EXPECT_EQ(coilfit::CorrectlyRoundedFourthRoot(c.base), c.expected) << c.name;
    }
}

TEST(Power, WholeDecimalPowersAreCorrectlyRounded) {
    for (const PowerCase& c : DecimalPowers) EXPECT_EQ(coilfit::Power(c.base, c.exponent), c.expected) << c.name;
}

TEST(Power, ValuesOutsideTheExactCasesFollowTheRuntime) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(coilfit::Power(0.0, 0.25), 0.0);
    EXPECT_FALSE(std::signbit(coilfit::Power(-0.0, 0.25)));
    EXPECT_EQ(coilfit::Power(inf, 0.25), inf);
    EXPECT_TRUE(std::isnan(coilfit::Power(-1.0, 0.25)));
    EXPECT_TRUE(std::isnan(coilfit::Power(nan, 0.25)));
    EXPECT_TRUE(std::isnan(coilfit::Power(10.0, nan)));
    EXPECT_EQ(coilfit::Power(2.0, 3.0), 8.0);
    // Beyond 10^22 and between whole exponents the runtime decides.
    EXPECT_EQ(coilfit::Power(10.0, -23.0), std::pow(10.0, -23.0));
    EXPECT_EQ(coilfit::Power(10.0, -2.5), std::pow(10.0, -2.5));
}

}  // namespace
