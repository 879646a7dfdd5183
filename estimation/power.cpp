#include "estimation/power.h"

#include <cmath>

namespace coilfit {

double Power(double base, double exponent) { return std::pow(base, exponent); }

}  // namespace coilfit
