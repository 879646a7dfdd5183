// The circuit fit's switch instant: where the rising edge of the record is,
// when the declared discharge index is off by more than a sample.
#pragma once

#include <climits>
#include <initializer_list>
#include <span>

#include "circuit/circuit_model.h"

namespace coilfit::circuit {

// A number of samples as an int; spans far beyond any record (a fallback
// start may give a period of any length) stay far beyond it.
inline int SampleSpan(double samples) {
    constexpr int Beyond = INT_MAX / 4;
    return samples < static_cast<double>(Beyond) ? static_cast<int>(samples) : Beyond;
}

// The switch index whose model of `shape`, with the best offset and gain,
// matches the rising edge best; candidates near the declared index and the
// onsets (those not above 0 are not known). `period` (s) sets how much of the
// ringing is compared.
int SearchSwitch(const CircuitSetting& setting, const CircuitParameters& shape, std::span<const double> y,
                 std::span<const unsigned char> excluded, int declared, std::initializer_list<int> onsets,
                 double period);

}  // namespace coilfit::circuit
