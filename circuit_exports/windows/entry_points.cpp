// The circuit fit's exports as coilfit_circuit.dll gives them: each entry
// realigns the stack and computes in the fixed floating-point state of
// coilfit.dll, handing the host's back on return. The DLL is built without
// exceptions (runtime_support.cpp), so none can escape into the host.
#include <windows.h>

#include <Eigen/Core>

#include "circuit_exports/circuit_interface.h"
#include "coilfit_circuit.h"
#include "exports/windows/fp_environment.h"

// The DLL's function-local statics are built without thread-safe guards (no
// thread runtime in the DLL); Eigen's one, its cache sizes, is made here,
// before any call can run.
extern "C" COILFIT_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) (void)Eigen::l1CacheSize();
    return TRUE;
}

extern "C" {

COILFIT_ENTRY int COILFIT_CALL coilfit_fit_circuit(const coilfit_circuit_problem* problem,
                                                   coilfit_circuit_result* result) {
    const coilfit::HostFpState host = coilfit::EnterAnalysisFpState();
    int status = coilfit::circuit_exports::PrepareResult(result);
    if (status == 0) status = coilfit::circuit_exports::FitInto(problem, *result);
    coilfit::RestoreHostFpState(host);
    return status;
}

COILFIT_ENTRY const char* COILFIT_CALL coilfit_circuit_status_text(int status) {
    return coilfit::circuit_exports::StatusText(status);
}

}  // extern "C"
