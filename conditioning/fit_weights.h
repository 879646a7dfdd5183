// Internal header, not for hosts: the per-sample fit weights.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Builds weights, weightCount and weightSum over the fit window: every
// decimationStep-th sample from dischargeIndex (step clamped to 1..50) gets
// mask * r^2, r rising from 0 at windowStart to 1 at troughIndex. Leaves them
// at their reset values when the mask is unbuilt or does not cover the window,
// or when the window is a single sample.
void BuildFitWeights(AnalysisWorkspace& workspace);

}  // namespace coilfit
