// Internal header, not for hosts: the body of the circuit fit's C interface,
// shared by the Windows DLL's entry points and the portable ones.
#pragma once

#include "coilfit_circuit.h"

namespace coilfit::circuit_exports {

// 0 when `result` can be written (it is then cleared, its size kept), else
// the refusal's status; nothing is written to a refused result.
int PrepareResult(coilfit_circuit_result* result);

// The fit of `problem` into a prepared result; returns its status. Where
// C++ exceptions exist, a failed allocation leaves as std::bad_alloc.
int FitInto(const coilfit_circuit_problem* problem, coilfit_circuit_result& result);

// Writes the refusal for working storage that could not be had.
int RefuseOutOfMemory(coilfit_circuit_result& result);

// The stable code of a status, "unknown-status" for a number that is none.
const char* StatusText(int status);

}  // namespace coilfit::circuit_exports
