// Internal header, not for hosts: the final stage and its multi-start search.
#pragma once

#include <array>

#include "workspace/analysis_workspace.h"

namespace coilfit {

// multiplierV0, multiplierL, multiplierR of each start's initial simplex.
inline constexpr std::array<std::array<double, 3>, MaxStarts> StartMultipliers{{
    {1.051, 0.9, 1.08},
    {0.952, 0.9, 1.1},
    {1.053, 1.101, 1.1},
    {1.054, 1.101, 0.9},
    {1.055, 0.902, 0.901},
    {0.956, 0.902, 0.901},
    {0.957, 1.103, 1.101},
    {0.958, 1.103, 0.901},
}};

// Fills the result block (bestV0 ... bestWaveform) by fitMode: the linear
// (0) or refined (1) estimate, or the best of the simplex starts. Returns 0.
int FinalStage(AnalysisWorkspace& workspace);

}  // namespace coilfit
