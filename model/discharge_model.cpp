#include "model/discharge_model.h"

namespace coilfit {

void SimulateDischarge(double*, int, int, double, double, double, double, double, double) {}

int WeightedResidual(double& result, const double*, const double*, const double*, int, int, double) {
    result = 0.0;
    return -1;
}

}  // namespace coilfit
