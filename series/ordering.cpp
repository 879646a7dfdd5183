/*
 * Decides whether the pulses of one coil form a ramp or a repeat series and gives the order in
 * which to compare them, as indices into the caller's span. The checks run from record count to
 * voltages to capacitors, and the first that fails ends the work with a status and a message. Only
 * then are the voltages compared, since both the sort and the tolerance test rely on finite,
 * positive values.
 */
#include "series/ordering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace coilfit::series {
namespace {

// The tolerance scales with the larger magnitude: at 1000 V, values up to 1e-6 V apart are the
// same. Two zeros match, a NaN matches nothing.
bool Same(double a, double b) { return std::abs(a - b) <= SameVoltageTolerance * std::max(std::abs(a), std::abs(b)); }

std::string Volts(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6g V", v);
    return text;
}

// The order stays empty and the kind keeps its default, so both mean something only when the
// status is Ordered.
Ordering Refuse(OrderingStatus status, std::string message) {
    Ordering o;
    o.status = status;
    o.message = std::move(message);
    return o;
}

}  // namespace

const char* SeriesKindCode(SeriesKind kind) { return kind == SeriesKind::Ramp ? "ramp" : "repeat"; }

Ordering OrderSeries(std::span<const PulseConditions> pulses) {
    if (pulses.size() < 2) {
        return Refuse(OrderingStatus::TooFewRecords,
                      "a series needs at least 2 records of one coil, " + std::to_string(pulses.size()) + " given");
    }
    // A NaN would break the strict ordering that the sort below requires.
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        if (!(std::isfinite(pulses[k].chargeVoltage) && pulses[k].chargeVoltage > 0.0)) {
            return Refuse(OrderingStatus::InvalidVoltage,
                          "record " + std::to_string(k + 1) + " has no usable charging voltage");
        }
    }
    for (std::size_t k = 1; k < pulses.size(); ++k) {
        if (!Same(pulses[k].sourceCapacitance, pulses[0].sourceCapacitance)) {
            char text[160];
            std::snprintf(text, sizeof text, "record %zu discharged %.3g nF, record 1 %.3g nF: a series needs one source capacitor",
                          k + 1, pulses[k].sourceCapacitance * 1e9, pulses[0].sourceCapacitance * 1e9);
            return Refuse(OrderingStatus::MixedCapacitors, text);
        }
    }
    Ordering o;
    o.status = OrderingStatus::Ordered;
    o.order.resize(pulses.size());
    std::iota(o.order.begin(), o.order.end(), std::size_t{0});
    const auto sameAsFirst = [&](const PulseConditions& p) { return Same(p.chargeVoltage, pulses[0].chargeVoltage); };
    if (std::all_of(pulses.begin(), pulses.end(), sameAsFirst)) {
        o.kind = SeriesKind::Repeat;
        return o;
    }
    // A stable sort keeps equal voltages in the order given, to name them.
    std::stable_sort(o.order.begin(), o.order.end(),
                     [&](std::size_t a, std::size_t b) { return pulses[a].chargeVoltage < pulses[b].chargeVoltage; });
    // Sorting has made equal voltages neighbours, so comparing adjacent pairs is enough: 100, 200,
    // 100 V sorts to indices 0, 2, 1 and names records 1 and 3.
    for (std::size_t k = 1; k < o.order.size(); ++k) {
        const PulseConditions& a = pulses[o.order[k - 1]];
        const PulseConditions& b = pulses[o.order[k]];
        if (Same(a.chargeVoltage, b.chargeVoltage)) {
            return Refuse(OrderingStatus::NeitherRampNorRepeat,
                          "records " + std::to_string(o.order[k - 1] + 1) + " and " + std::to_string(o.order[k] + 1) +
                              " share the charging voltage " + Volts(a.chargeVoltage) +
                              " while others differ: give a ramp (every voltage once) or a repeat series (one voltage)");
        }
    }
    o.kind = SeriesKind::Ramp;
    return o;
}

}  // namespace coilfit::series
