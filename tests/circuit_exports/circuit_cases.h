// Internal header, not for hosts: records for the circuit fit's C interface
// with the results one build gives them, written by the native build and
// replayed against coilfit_circuit.dll under Wine; and the calls the
// interface must refuse, run against both libraries.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "coilfit_circuit.h"

namespace coilfit::testing {

// One record with its conditions, and what coilfit_fit_circuit gave for it.
struct CircuitCase {
    std::string name;
    std::vector<double> samples;
    double sampleRate = 0.0, chargeVoltage = 0.0, sourceCapacitance = 0.0;
    int dischargeIndex = 0;
    coilfit_circuit_result result{};
    // How far the same build's fit moves when every sample moves by one ulp:
    // L, R and Cx in units of their sigma, and whether the status changed.
    // Where the fit itself turns that small a change into a large one, no
    // other build can be expected to agree more closely.
    double ulpShift[3] = {0.0, 0.0, 0.0};
    bool ulpChangesStatus = false;
};

// The shifts of `moved` from `base` in units of base's sigmas (infinite for
// a change where the sigma is 0), for L, R and Cx.
void SigmaShifts(const coilfit_circuit_result& base, const coilfit_circuit_result& moved, double (&shift)[3]);

// The record with every sample one ulp further from zero.
CircuitCase MovedByOneUlp(const CircuitCase& c);

// The problem of a case (its samples stay in the case).
coilfit_circuit_problem ProblemOf(const CircuitCase& c);

// A result ready for a call: its size set, every other byte 0xA5, so that
// a field the call left alone shows.
coilfit_circuit_result FreshResult();

// Text form; doubles as the decimal digits of their bits, so nothing is
// rounded on the way. Results carry every field but the message.
void WriteCircuitCases(std::ostream& out, const std::vector<CircuitCase>& cases);
bool ReadCircuitCases(std::istream& in, std::vector<CircuitCase>& cases);

// A call the interface refuses: how the problem and the result are spoilt
// from a valid call, and the status and verdict code it must give.
struct RefusedCall {
    const char* name;
    void (*spoil)(coilfit_circuit_problem& problem, coilfit_circuit_result& result);
    bool nullProblem, nullResult;
    int status;
    const char* verdict;  // nullptr: the result must stay untouched
};

// Every refusal, each a row; `valid` is a problem the interface fits.
const std::vector<RefusedCall>& RefusedCalls();

// A ringing record of 4000 samples at 200 MHz, 1000 V on 10 nF, switch at
// sample 500: 100 uH, 0.5 ohm, a little noise. Fits in well under a second.
CircuitCase SyntheticCase();

}  // namespace coilfit::testing
