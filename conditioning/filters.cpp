#include "conditioning/filters.h"

namespace coilfit {

void MovingAverage(double*, const double*, int, int) {}

int CenteredSlope(double*, const double*, int, double) { return -1; }

}  // namespace coilfit
