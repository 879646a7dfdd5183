// Internal header, not for hosts: one analysis from the exported arguments.
#pragma once

#include "workspace/analysis_workspace.h"

namespace coilfit {

// The body of CALC_L_R with the workspace storage taken from `allocator`.
// Returns false, having written no output, when an allocation failed.
bool CalcLR(const BufferAllocator& allocator, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
            int rateCode, double auxReal1, double auxReal2, double auxReal3, double auxReal4,
            double voltageFactor1, double voltageFactor2, double voltageFactor3, int capacitanceCode,
            const double* samples, int sampleCount, double* outV0, double* outL, double* outR, double* outCx,
            double* outError, int* outIterations, double* outWaveform);

}  // namespace coilfit
