// The circuit fit's C functions in libcoilfit_circuit (every platform but
// 32-bit Windows, whose DLL has entry points of its own).
#include "coilfit_circuit.h"

#include <new>

#include "circuit_exports/circuit_interface.h"

namespace {

// No exception may leave into a C caller: a failed allocation is a status,
// anything else ends the process here.
int Fit(const coilfit_circuit_problem* problem, coilfit_circuit_result* result) noexcept {
    if (const int refused = coilfit::circuit_exports::PrepareResult(result)) return refused;
    try {
        return coilfit::circuit_exports::FitInto(problem, *result);
    } catch (const std::bad_alloc&) {
        return coilfit::circuit_exports::RefuseOutOfMemory(*result);
    }
}

}  // namespace

extern "C" {

COILFIT_CIRCUIT_EXPORT int COILFIT_CALL coilfit_fit_circuit(const coilfit_circuit_problem* problem,
                                                            coilfit_circuit_result* result) {
    return Fit(problem, result);
}

COILFIT_CIRCUIT_EXPORT const char* COILFIT_CALL coilfit_circuit_status_text(int status) {
    return coilfit::circuit_exports::StatusText(status);
}

}  // extern "C"
