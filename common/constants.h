// Internal header, not for hosts: the constants that every layer shares (the
// exported analysis, the circuit fit, the lot, the toolkit), each defined
// here once, and the one median.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>

namespace coilfit {

// Most samples a record may hold: the capacity of the exported analysis'
// buffers, and what the readers accept.
inline constexpr int MaxRecordSamples = 8192;

// Series resistance of the test circuit's source, ohm.
inline constexpr double SourceResistance = 12.0;

// Least noise a record is taken to hold, as a share of the charging voltage:
// a record can be no cleaner than the quantisation of a 16-bit digitiser over
// twice the charge. The circuit fit floors its noise and sigma with it, and
// the verdicts their noise-relative checks.
inline constexpr double NoiseFloorShare = 1e-5;

// Samples before the switch that give a record's baseline and noise: they see
// only the offset.
inline constexpr int PreTriggerSamples = 400;

// The standard deviation of normal noise over its median absolute deviation,
// 1 / z(0.75) with z the standard normal quantile.
inline constexpr double SigmaPerMedianAbsoluteDeviation = 1.482602218505602;

// The median of `values`, which it reorders: the middle value, or the mean of
// the two middle values of an even count; not a number when there are none.
inline double Median(std::span<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t middle = values.size() / 2;
    const auto upper = values.begin() + static_cast<std::ptrdiff_t>(middle);
    std::nth_element(values.begin(), upper, values.end());
    if (values.size() % 2 == 1) return *upper;
    return 0.5 * (*std::max_element(values.begin(), upper) + *upper);
}

}  // namespace coilfit
