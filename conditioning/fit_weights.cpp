#include "conditioning/fit_weights.h"

namespace coilfit {

void BuildFitWeights(AnalysisWorkspace&) {}

}  // namespace coilfit
