// Internal header, not for hosts: the per-sample fit weights.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Builds weights, weightCount and weightSum over the fit window, or leaves
// them at their reset values when the window or the mask is unusable.
void BuildFitWeights(AnalysisWorkspace& workspace);

}  // namespace coilfit
