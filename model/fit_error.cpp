#include "model/fit_error.h"

namespace coilfit {

int EvaluateFitError(double& result, const double*, const double*, int, int, int, int, int, double, double,
                     double, double, double, double, double) {
    result = 1e99;
    return -1;
}

int FitErrorDense(double& result, const double*, const double*, int, int, int, double, double, double, double,
                  double, double, double) {
    result = 0.0;
    return 0;
}

int FitErrorStrided(double& result, const double*, const double*, int, int, int, int, double, double, double,
                    double, double, double, double) {
    result = 0.0;
    return 0;
}

}  // namespace coilfit
