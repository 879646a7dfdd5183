// Internal header, not for hosts: optional counts of the circuit fit's
// arithmetic for its benchmark, which builds the fit once more with
// COILFIT_COUNT_CIRCUIT_WORK. Without it the macro compiles to nothing.
#pragma once

#ifdef COILFIT_COUNT_CIRCUIT_WORK

namespace coilfit::circuit {

// The multiply-adds the model's and the residual's sample loops did on the
// calling thread (each multiply and each add of a sum counted as one), by
// pass: values only, or with the sensitivities and the normal equations.
struct CircuitWorkCounters {
    long long valueSamples = 0, valueMultiplyAdds = 0;
    long long jacobianSamples = 0, jacobianMultiplyAdds = 0;
};

CircuitWorkCounters& ThreadCircuitWorkCounters();

}  // namespace coilfit::circuit

#define COILFIT_COUNT_CIRCUIT_WORK_ADD(field, n) \
    (::coilfit::circuit::ThreadCircuitWorkCounters().field += static_cast<long long>(n))

#else

#define COILFIT_COUNT_CIRCUIT_WORK_ADD(field, n) ((void)0)

#endif
