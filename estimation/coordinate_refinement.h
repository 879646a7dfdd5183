// Internal header, not for hosts: coordinate-wise refinement of the estimate.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Vertex of the least-squares parabola through five (x, y) points, clamped
// to [x0, x4]; an end with the smallest score is returned as it is.
double ParabolicMinimum(double x0, double x1, double x2, double x3, double x4, double y0, double y1, double y2,
                        double y3, double y4);

// The point being refined and the bracket factor of each quantity.
struct RefinementState {
    double V0;  // V
    double L;   // H
    double R;   // ohm
    double factorV0;
    double factorL;
    double factorR;
    double V0LowCap;  // 0.99 * chargeVoltage, the highest low end of a V0 bracket
};

// The state at the start of a refinement: the linear estimate of `workspace`
// with the start factors 1.1, 1.6, 1.6.
RefinementState StartRefinement(const AnalysisWorkspace& workspace);

// One round: a five-point sweep of V0, then of L, then of R, each scored by
// the fit error of `workspace` and using the values the sweeps before it left.
void RefineRound(const AnalysisWorkspace& workspace, RefinementState& state);

// refinedV0, refinedL, refinedR, refinedCx from the linear estimate.
int RefineCoordinates(AnalysisWorkspace& workspace);

}  // namespace coilfit
