// Series of pulses on one coil: which kind of series the records form, and
// the order in which they are compared.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace coilfit::series {

// A ramp: charging voltages that all differ, compared from the lowest up. A
// repeat series: one voltage, compared in the order given.
enum class SeriesKind { Ramp, Repeat };

// "ramp", "repeat".
const char* SeriesKindCode(SeriesKind kind);

// Two charging voltages within this relative difference are one voltage.
inline constexpr double SameVoltageTolerance = 1e-9;

// What a series needs of each record before it is ordered.
struct PulseConditions {
    double chargeVoltage = 0.0;      // V
    double sourceCapacitance = 0.0;  // F
};

enum class OrderingStatus {
    Ordered,
    TooFewRecords,         // fewer than two
    InvalidVoltage,        // a charging voltage that is not a positive number
    MixedCapacitors,       // not every record discharged the same source capacitor
    NeitherRampNorRepeat,  // some voltages repeat and others differ
    AmplitudeOffTarget,    // with a calibrated set-up, a pulse did not reach its declared charge
};

struct Ordering {
    OrderingStatus status = OrderingStatus::TooFewRecords;
    std::string message;  // why, in words, when not ordered
    SeriesKind kind = SeriesKind::Ramp;
    std::vector<std::size_t> order;  // indices of the records, in the order of the series
};

Ordering OrderSeries(std::span<const PulseConditions> pulses);

}  // namespace coilfit::series
