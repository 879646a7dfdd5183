/*
 * Checks how OrderSeries sorts a set of pulses into a series or refuses it. Each row gives
 * voltages and capacitors and the expected status; rising voltages in any order given make a ramp,
 * equal ones a repeat, and every refusal must come with a message.
 */
#include "series/ordering.h"

#include <gtest/gtest.h>

#include <vector>

namespace coilfit::series {
namespace {

constexpr double C10 = 10e-9, C30 = 30e-9;

struct OrderingCase {
    const char* name;
    std::vector<PulseConditions> pulses;
    OrderingStatus status;
    SeriesKind kind;
    // Indices into the pulses as given, lowest voltage first: 500, 300, 400 V gives 1, 2, 0.
    std::vector<std::size_t> order;
};

TEST(OrderSeries, KindsOrdersAndRefusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The mixed capacitors carry 300 and 400 V, a valid ramp by voltage, so only the capacitors
    // can cause that refusal.
    const OrderingCase cases[] = {
        {"ramp given in order", {{300, C10}, {400, C10}, {500, C10}}, OrderingStatus::Ordered, SeriesKind::Ramp, {0, 1, 2}},
        {"ramp given out of order", {{500, C10}, {300, C10}, {400, C10}}, OrderingStatus::Ordered, SeriesKind::Ramp, {1, 2, 0}},
        {"repeat keeps the order given", {{600, C30}, {600, C30}, {600, C30}}, OrderingStatus::Ordered, SeriesKind::Repeat, {0, 1, 2}},
        {"two pulses are a series", {{600, C10}, {700, C10}}, OrderingStatus::Ordered, SeriesKind::Ramp, {0, 1}},
        {"one record", {{600, C10}}, OrderingStatus::TooFewRecords, SeriesKind::Ramp, {}},
        {"no record", {}, OrderingStatus::TooFewRecords, SeriesKind::Ramp, {}},
        {"mixed capacitors", {{300, C10}, {400, C30}}, OrderingStatus::MixedCapacitors, SeriesKind::Ramp, {}},
        {"a repeated voltage in a ramp", {{300, C10}, {400, C10}, {300, C10}}, OrderingStatus::NeitherRampNorRepeat, SeriesKind::Ramp, {}},
        {"a voltage that is not a number", {{300, C10}, {nan, C10}}, OrderingStatus::InvalidVoltage, SeriesKind::Ramp, {}},
        {"a voltage of zero", {{0, C10}, {300, C10}}, OrderingStatus::InvalidVoltage, SeriesKind::Ramp, {}},
    };
    for (const OrderingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Ordering o = OrderSeries(c.pulses);
        EXPECT_EQ(o.status, c.status);
        // For a refusal, the kind and order in the row are fillers and are not compared.
        if (c.status != OrderingStatus::Ordered) {
            EXPECT_FALSE(o.message.empty());
            continue;
        }
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.order, c.order);
    }
}

}  // namespace
}  // namespace coilfit::series
