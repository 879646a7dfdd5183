// Internal header, not for hosts: the one entry to the runtime's power function.
#pragma once

namespace coilfit {

// Every power of the analysis goes through here, so that the platform's
// behaviour of pow is decided in one place.
//
// The two uses of the analysis give the same bits on every platform:
//  - exponent 0.25 with a positive finite base: the fourth root, correctly
//    rounded to nearest;
//  - base 10 with a whole exponent from -22 to 22: 10^k, correctly rounded
//    (10^k is exact for k >= 0, and 1 / 10^-k is one correctly rounded
//    division for k < 0).
// Everything else is the runtime's pow, whose last bit may vary by platform.
double Power(double base, double exponent);

// x^(1/4) correctly rounded to nearest, for positive finite x.
double CorrectlyRoundedFourthRoot(double x);

}  // namespace coilfit
