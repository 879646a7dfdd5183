#include "conditioning/steep_mask.h"

namespace coilfit {

int WindowStdDev(double& result, const double*, int, int, int) {
    result = 0.0;
    return -1;
}

int BuildSteepMask(AnalysisWorkspace& workspace, double) {
    workspace.weight.quietMaskCount = 0;
    workspace.weight.steepEndIndex = workspace.conditioning.windowStart;
    return -1;
}

}  // namespace coilfit
