// Internal header, not for hosts: one analysis from the exported arguments.
#pragma once

#include "workspace/analysis_workspace.h"
#include "workspace/workspace_pool.h"

namespace coilfit {

// The body of CALC_L_R in `workspace`, which a C++ caller owns and may reuse
// for any number of calls (one call at a time). Always writes the outputs.
void CalcLR(AnalysisWorkspace& workspace, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4, int rateCode,
            double auxReal1, double auxReal2, double auxReal3, double auxReal4, double voltageFactor1,
            double voltageFactor2, double voltageFactor3, int capacitanceCode, const double* samples,
            int sampleCount, double* outV0, double* outL, double* outR, double* outCx, double* outError,
            int* outIterations, double* outWaveform);

// The same in a workspace taken from `pool` and given back after the call.
// Returns false, having written no output, when no workspace could be had.
bool CalcLR(WorkspacePool& pool, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4, int rateCode,
            double auxReal1, double auxReal2, double auxReal3, double auxReal4, double voltageFactor1,
            double voltageFactor2, double voltageFactor3, int capacitanceCode, const double* samples,
            int sampleCount, double* outV0, double* outL, double* outR, double* outCx, double* outError,
            int* outIterations, double* outWaveform);

// The same in a new workspace with its storage taken from `allocator`,
// released before returning. Returns false, having written no output, when
// an allocation failed.
bool CalcLR(const BufferAllocator& allocator, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
            int rateCode, double auxReal1, double auxReal2, double auxReal3, double auxReal4,
            double voltageFactor1, double voltageFactor2, double voltageFactor3, int capacitanceCode,
            const double* samples, int sampleCount, double* outV0, double* outL, double* outR, double* outCx,
            double* outError, int* outIterations, double* outWaveform);

// The pool behind the exported CALC_L_R: workspaces on the process heap,
// released when the library is unloaded.
WorkspacePool& ProcessWorkspacePool();

}  // namespace coilfit
