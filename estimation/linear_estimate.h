// Internal header, not for hosts: the linear least-squares first estimate.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Copies source[first..last] to destination[0..], flattening positions
// 0..fillEnd-first to fillValue. First clears min(sourceCount, MaxSamples)
// entries of destination. Returns 0, or -1 (destinationCount 0) unless
// sourceCount >= 101 and 1 <= first < fillEnd < last < min(sourceCount, MaxSamples).
int CopyWindow(double* destination, int& destinationCount, int first, int fillEnd, int last, double fillValue,
               const double* source, int sourceCount);

// Least-squares coefficients of target ~ first * a + second * b over
// RegressionRows rows, by the normal equations.
void SolveNormalEquations(double& firstCoefficient, double& secondCoefficient, const double* firstColumn,
                          const double* secondColumn, const double* target);

// linearV0, linearL, linearR, linearCx from the window onset..trough; all
// -1.0 and status -1 when the inputs are unusable.
int EstimateLinear(AnalysisWorkspace& workspace);

}  // namespace coilfit
