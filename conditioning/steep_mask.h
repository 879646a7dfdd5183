// Internal header, not for hosts: the steep-sample mask of the early fit window.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Population standard deviation of series[first..last]. Writes 0.0 first;
// returns -1 when count < 101 or the range is not inside the series.
int WindowStdDev(double& result, const double* series, int count, int first, int last);

// Marks the steep samples of windowStart..mid in quietMask and finds
// steepEndIndex. Returns 0, or -1 with the mask untouched and
// quietMaskCount 0 when its inputs are unusable.
int BuildSteepMask(AnalysisWorkspace& workspace, double factor);

}  // namespace coilfit
