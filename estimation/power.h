// Internal header, not for hosts: the one entry to the runtime's power function.
#pragma once

namespace coilfit {

// Every power of the analysis goes through here, so that the platform's
// behaviour of pow is decided in one place.
double Power(double base, double exponent);

}  // namespace coilfit
