// The exported C functions over the analysis core.
#include "coilfit.h"

#include <cstdint>

#include "exports/calc_l_r.h"

extern "C" {

// Passes the arguments on unchanged to the pool overload of CalcLR, whose three-way choice of
// overload rests on the first argument's type.
COILFIT_EXPORT void COILFIT_CALL CALC_L_R(int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
                                          int rateCode, double auxReal1, double auxReal2, double auxReal3,
                                          double auxReal4, double voltageFactor1, double voltageFactor2,
                                          double voltageFactor3, int capacitanceCode, const double* samples,
                                          int sampleCount, double* outV0, double* outL, double* outR,
                                          double* outCx, double* outError, int* outIterations,
                                          double* outWaveform) {
    // The bool result is dropped because this signature has no way to report it; on false the
    // caller's variables keep the values they had before the call.
    coilfit::CalcLR(coilfit::ProcessWorkspacePool(), dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode,
                    auxReal1, auxReal2, auxReal3, auxReal4, voltageFactor1, voltageFactor2, voltageFactor3,
                    capacitanceCode, samples, sampleCount, outV0, outL, outR, outCx, outError, outIterations,
                    outWaveform);
}

// The sum is formed modulo 2^32: for -1 and 1 it is 4294967295 + 1, which wraps to 0.
COILFIT_EXPORT int COILFIT_CALL Test(int a, int b) {
    // Two's-complement wrap-around without signed overflow.
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // extern "C"
