#include "estimation/simplex_search.h"

namespace coilfit {

void SortSimplex(Simplex&) {}

void SimplexFit(double& V0, double& L, double& R, double& Cx, double& error, int& iterations, double*,
                const double*, const double*, int, int, int, int, int, int, int, double, double, double, double,
                double, double initialV0, double initialL, double initialR, double, double, double, double,
                double, double, double, double, double, double) {
    V0 = initialV0;
    L = initialL;
    R = initialR;
    Cx = 0.0;
    error = 0.0;
    iterations = 0;
}

}  // namespace coilfit
