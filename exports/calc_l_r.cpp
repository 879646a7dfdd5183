/*
 * Runs one analysis and copies its best fit from the workspace to the caller's pointers. The
 * overload that takes a workspace does the work; the other two only obtain one, from a pool or
 * from an allocator, and pass everything on. Both return false before any output is touched if
 * that fails. The results live inside the workspace, so they have to be copied out before it is
 * given back or destroyed.
 */
#include "exports/calc_l_r.h"

#include <new>

#include "conditioning/run_analysis.h"

namespace coilfit {
namespace {

// Constant-initialised, so no call can see it before it is built; its
// destructor runs when the library is unloaded.
constinit WorkspacePool ProcessPool{HeapBufferAllocator};

// Lets a caller pass null for a result it does not want.
template <typename T>
void Store(T* destination, T value) {
    if (destination != nullptr) *destination = value;
}

}  // namespace

void CalcLR(AnalysisWorkspace& workspace, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4, int rateCode,
            double auxReal1, double auxReal2, double auxReal3, double auxReal4, double voltageFactor1,
            double voltageFactor2, double voltageFactor3, int capacitanceCode, const double* samples,
            int sampleCount, double* outV0, double* outL, double* outR, double* outCx, double* outError,
            int* outIterations, double* outWaveform) {
    RunAnalysis(workspace, dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode, auxReal1, auxReal2, auxReal3,
                auxReal4, voltageFactor1, voltageFactor2, voltageFactor3, capacitanceCode, samples, sampleCount,
                ToleranceDigits);
    // A reference, not a copy: it is valid only while this workspace lives and holds this
    // analysis.
    const MultiStartBlock& result = workspace.multiStart;
    Store(outV0, result.bestV0);
    Store(outL, result.bestL);
    Store(outR, result.bestR);
    Store(outCx, result.bestCx);
    Store(outError, result.bestError);
    Store(outIterations, result.bestIterations);
    // A sampleCount of zero or less makes no pass through the loop, so nothing is written.
    if (outWaveform != nullptr) {
        // The caller's count decides how much is copied; past the buffer
        // (a record the workspace could not take) the waveform is zero.
        for (int i = 0; i < sampleCount; ++i) outWaveform[i] = i < MaxSamples ? result.bestWaveform[i] : 0.0;
    }
}

bool CalcLR(WorkspacePool& pool, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4, int rateCode,
            double auxReal1, double auxReal2, double auxReal3, double auxReal4, double voltageFactor1,
            double voltageFactor2, double voltageFactor3, int capacitanceCode, const double* samples,
            int sampleCount, double* outV0, double* outL, double* outR, double* outCx, double* outError,
            int* outIterations, double* outWaveform) {
    AnalysisWorkspace* workspace = TakeWorkspace(pool);
    if (workspace == nullptr) return false;
    CalcLR(*workspace, dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode, auxReal1, auxReal2, auxReal3, auxReal4,
           voltageFactor1, voltageFactor2, voltageFactor3, capacitanceCode, samples, sampleCount, outV0, outL, outR,
           outCx, outError, outIterations, outWaveform);
    // Comes after the copy to the outputs, because from here on another call may take this
    // workspace and overwrite the results.
    GiveBackWorkspace(pool, workspace);
    return true;
}

bool CalcLR(const BufferAllocator& allocator, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
            int rateCode, double auxReal1, double auxReal2, double auxReal3, double auxReal4,
            double voltageFactor1, double voltageFactor2, double voltageFactor3, int capacitanceCode,
            const double* samples, int sampleCount, double* outV0, double* outL, double* outR, double* outCx,
            double* outError, int* outIterations, double* outWaveform) {
#if defined(__cpp_exceptions)
    // In a build without exceptions the try block drops out, and the HoldsBuffers test below is
    // what reports a failed allocation.
    try {
#endif
        AnalysisWorkspace workspace(allocator);
        // Must precede the analysis, which works in these buffers.
        if (!HoldsBuffers(workspace)) return false;
        CalcLR(workspace, dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode, auxReal1, auxReal2, auxReal3,
               auxReal4, voltageFactor1, voltageFactor2, voltageFactor3, capacitanceCode, samples, sampleCount,
               outV0, outL, outR, outCx, outError, outIterations, outWaveform);
        return true;
#if defined(__cpp_exceptions)
    } catch (const std::bad_alloc&) {
        // Outputs are stored only after RunAnalysis has returned, and storing allocates nothing,
        // so a bad_alloc caught here means that none was written.
        return false;
    }
#endif
}

// Every caller gets the same pool, so a workspace given back by one call can serve a later one.
WorkspacePool& ProcessWorkspacePool() { return ProcessPool; }

}  // namespace coilfit
