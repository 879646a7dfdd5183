#include "estimation/coordinate_refinement.h"

namespace coilfit {

double ParabolicMinimum(double x0, double, double, double, double, double, double, double, double, double) {
    return x0;
}

int RefineCoordinates(AnalysisWorkspace&) { return 0; }

}  // namespace coilfit
