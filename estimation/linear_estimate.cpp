#include "estimation/linear_estimate.h"

namespace coilfit {

int CopyWindow(double*, int& destinationCount, int, int, int, double, const double*, int) {
    destinationCount = 0;
    return -1;
}

void SolveNormalEquations(double& firstCoefficient, double& secondCoefficient, const double*, const double*,
                          const double*) {
    firstCoefficient = 0.0;
    secondCoefficient = 0.0;
}

int EstimateLinear(AnalysisWorkspace&) { return -1; }

}  // namespace coilfit
