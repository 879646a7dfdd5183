/*
 * Derives comparison limits from a good and a shorted record, checks them against values worked by
 * hand, then uses them. The computed limits are written as text, parsed back as a limits file and
 * handed to the comparison, which has to fail the shorted record and pass the good one. The
 * samples and the record around them come from two helpers that must agree on sampling rate,
 * voltage and switch position.
 */
#include "lot/reference_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "toolkit/lot_workflow.h"

namespace coilfit::lot {
namespace {

// A damped ringing of `frequency` after the switch at sample 100, 1000 V.
std::vector<double> Ringing(double frequency) {
    std::vector<double> v(4000, 0.0);
    for (int k = 100; k < 4000; ++k) {
        // The rate of 100e6 and the switch at 100 are repeated in the waveform that Record fills
        // in, so a change here has to be made there too.
        const double t = (k - 100) / 100e6;
        v[static_cast<std::size_t>(k)] = 1000.0 * std::exp(-t * 2e4) * std::cos(2 * M_PI * frequency * t);
    }
    return v;
}

// L, R and the frequency are taken as given and not fitted from the samples, which is why the
// tests can expect exact percentages.
ComparedRecord Record(const std::vector<double>& samples, double L, double R, double frequency) {
    ComparedRecord r;
    r.waveform = {samples, 100e6, 1000.0, 100.0, 0.0};
    r.circuit = {true, L, R, 1e-9, 1e-3, frequency};
    return r;
}

TEST(LimitsFromReference, MidwayWithTheShortedSide) {
    const std::vector<double> good = Ringing(100e3), shorted = Ringing(103e3);
    const ReferenceLimits r =
        LimitsFromReference(Record(good, 100e-6, 1.0, 100e3), Record(shorted, 94e-6, 1.5, 103e3));
    ASSERT_EQ(r.status, ReferenceStatus::Computed) << r.message;
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_TRUE(r.notComputed.empty());
    EXPECT_STREQ(r.rows[1].name, LLimitName);
    // 94 uH against 100 uH is -6 %, and the limit lies halfway, at 3 %.
    EXPECT_NEAR(r.rows[1].shortedPercent, -6.0, 1e-9);
    EXPECT_NEAR(*r.limits.L, 3.0, 1e-9);
    EXPECT_FALSE(r.rows[1].failsAbove);
    // 1.5 ohm against 1 ohm is +50 %, halfway 25 %. R rises with the short where L falls, so the
    // two rows fail on opposite sides.
    EXPECT_NEAR(*r.limits.R, 25.0, 1e-9);
    EXPECT_TRUE(r.rows[2].failsAbove);
    EXPECT_GT(*r.limits.ear, 0.0);
    // The ear of the shorted record follows from the two waveforms and has no hand value, so only
    // the halfway rule is checked.
    EXPECT_NEAR(*r.limits.ear, 0.5 * r.rows[0].shortedPercent, 1e-12);

    // The file reads back as a limits file with the same limits, and the
    // shorted coil fails it while the good one passes.
    std::ostringstream text;
    WriteReferenceLimits(text, r, "good.json", "shorted.json");
    const toolkit::LimitsFile file = toolkit::ParseLimitsFile(text.str(), "limits");
    // The relative tolerance leaves room for digits lost when the number is written as text.
    EXPECT_NEAR(*file.limits.L, *r.limits.L, 1e-5 * *r.limits.L);
    EXPECT_NEAR(*file.limits.ear, *r.limits.ear, 1e-5 * *r.limits.ear);
    ComparisonOptions options;
    options.limits = file.limits;
    // The window length comes from the file as well, so that the comparison runs under the
    // conditions the file states.
    options.windowPeriods = *file.windowPeriods;
    EXPECT_FALSE(CompareWithMaster(Record(good, 100e-6, 1.0, 100e3), Record(shorted, 94e-6, 1.5, 103e3), options).Passed());
    EXPECT_TRUE(CompareWithMaster(Record(good, 100e-6, 1.0, 100e3), Record(good, 100e-6, 1.0, 100e3), options).Passed());
}

TEST(LimitsFromReference, NothingToCompare) {
    ComparedRecord good = Record(Ringing(100e3), 100e-6, 1.0, 100e3);
    ComparedRecord none;
    const ReferenceLimits r = LimitsFromReference(good, none);
    EXPECT_EQ(r.status, ReferenceStatus::NotCompared);
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.notComputed.size(), 3u);  // ear, L, R, each said
}

}  // namespace
}  // namespace coilfit::lot
