// Internal header, not for hosts: coordinate-wise refinement of the estimate.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Vertex of the least-squares parabola through five (x, y) points, clamped
// to [x0, x4]; an end with the smallest score is returned as it is.
double ParabolicMinimum(double x0, double x1, double x2, double x3, double x4, double y0, double y1, double y2,
                        double y3, double y4);

// refinedV0, refinedL, refinedR, refinedCx from the linear estimate.
int RefineCoordinates(AnalysisWorkspace& workspace);

}  // namespace coilfit
