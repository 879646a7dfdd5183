// Internal header, not for hosts: CALC_L_R calls recorded by one build and
// replayed by another, bit for bit.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "toolkit/exported_call.h"

namespace coilfit::testing {

// The arguments of one CALC_L_R call. `samples` is the caller's buffer; it
// may be longer or shorter than `sampleCount` says.
struct CalcLRArguments {
    int dischargeIndex = 500;
    int auxInt[3] = {0, 0, 0};
    int rateCode = 5;
    double auxReal[4] = {0.0, 0.0, 0.0, 0.0};
    double voltageFactor[3] = {10.0, 10.0, 10.0};
    int capacitanceCode = 10;
    std::vector<double> samples;
    int sampleCount = 0;
};

// What one call left in the caller's seven outputs, the waveform as long as
// the buffer handed over. Every output starts as OutputCanary, so a value
// that was not written shows as the canary.
using CalcLROutputs = toolkit::ExportedResult;

struct CalcLRCase {
    std::string name;
    CalcLRArguments arguments;
    CalcLROutputs outputs;
};

// A quiet NaN with a payload no computation produces.
inline constexpr std::uint64_t OutputCanaryBits = 0x7FF8C0FFEE0C0FFEull;
inline constexpr int IterationsCanary = -123456;

// Room for the waveform: never less than the samples handed over.
std::size_t WaveformCapacity(const CalcLRArguments& arguments);

// Outputs set to the canaries, ready for a call.
CalcLROutputs CanaryOutputs(const CalcLRArguments& arguments);

// The records both builds analyse: synthetic discharges of several coils,
// sampling rates and capacitors, and records that the analysis must refuse.
std::vector<CalcLRCase> ComparisonCases();

// `count` further noisy discharges spread over inductance, resistance,
// sampling rate, capacitor and noise level, for a broader comparison.
std::vector<CalcLRCase> SweepCases(int count);

// One call of `calcLR` (CALC_L_R itself or a pointer to it) with the
// arguments of `a`, writing into the buffers of `o`.
template <typename CalcLRFunction>
void CallCalcLR(CalcLRFunction calcLR, const CalcLRArguments& a, CalcLROutputs& o) {
    calcLR(a.dischargeIndex, a.auxInt[0], a.auxInt[1], a.auxInt[2], a.rateCode, a.auxReal[0], a.auxReal[1],
           a.auxReal[2], a.auxReal[3], a.voltageFactor[0], a.voltageFactor[1], a.voltageFactor[2],
           a.capacitanceCode, a.samples.data(), a.sampleCount, &o.V0, &o.L, &o.R, &o.Cx, &o.error, &o.iterations,
           o.waveform.data());
}

// Text form, one token per number; doubles as the hexadecimal digits of
// their bits, so nothing is lost or rounded on the way.
void WriteCases(std::ostream& out, const std::vector<CalcLRCase>& cases);
bool ReadCases(std::istream& in, std::vector<CalcLRCase>& cases);

}  // namespace coilfit::testing
