// CALC_L_R and Test as the DLL exports them. Hosts built with other
// compilers call with only 4-byte stack alignment and with their own
// floating-point state, so each entry realigns the stack before any SSE2
// code runs, and CALC_L_R computes in a fixed state and hands the host's
// back on return. The DLL is built without exceptions, so none can escape
// into the host; a failed allocation leaves the outputs unwritten.
#include <cstdint>

#include "coilfit.h"
#include "exports/calc_l_r.h"
#include "exports/windows/fp_environment.h"

extern "C" {

COILFIT_ENTRY void COILFIT_CALL CALC_L_R(int dischargeIndex, int auxInt2, int auxInt3, int auxInt4, int rateCode,
                                         double auxReal1, double auxReal2, double auxReal3, double auxReal4,
                                         double voltageFactor1, double voltageFactor2, double voltageFactor3,
                                         int capacitanceCode, const double* samples, int sampleCount,
                                         double* outV0, double* outL, double* outR, double* outCx,
                                         double* outError, int* outIterations, double* outWaveform) {
    const coilfit::HostFpState host = coilfit::EnterAnalysisFpState();
    // An allocation failure comes back as false with no output written.
    coilfit::CalcLR(coilfit::ProcessWorkspacePool(), dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode, auxReal1,
                    auxReal2, auxReal3, auxReal4, voltageFactor1, voltageFactor2, voltageFactor3, capacitanceCode,
                    samples, sampleCount, outV0, outL, outR, outCx, outError, outIterations, outWaveform);
    coilfit::RestoreHostFpState(host);
}

COILFIT_ENTRY int COILFIT_CALL Test(int a, int b) {
    // Two's-complement wrap-around without signed overflow.
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // extern "C"
