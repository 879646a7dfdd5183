// What a host sees for the hostile inputs of docs/hostile-inputs.md that the
// export tests do not already cover: each row spoils the typical call in one
// way and states the documented answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#include "coilfit.h"
#include "support/synthetic_record.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct Call {
    int dischargeIndex = 500;
    int rateCode = 5;
    double chargeVoltage = 1000.0;
    std::vector<double> record;
};

struct Outputs {
    double V0, L, R, Cx, error;
    int iterations;
    std::vector<double> waveform;
};

// The typical call: 4000 samples at 200 MHz, 1000 V, 10 nF, a 100 uH coil
// discharging at sample 500, optionally after a linear rise.
Call Typical(int riseSamples = 0) {
    coilfit::testing::RecordSetup setup;
    setup.V0 = coilfit::testing::ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
    setup.noiseRms = 0.5;
    setup.riseSamples = riseSamples;
    return Call{500, 5, 1000.0, coilfit::testing::MakeRecord(setup)};
}

Outputs Analyse(const Call& c) {
    Outputs o{0, 0, 0, 0, 0, 0, std::vector<double>(c.record.size())};
    CALC_L_R(c.dischargeIndex, 0, 0, 0, c.rateCode, 0, 0, 0, 0, c.chargeVoltage, 1.0, 1.0, 10, c.record.data(),
             static_cast<int>(c.record.size()), &o.V0, &o.L, &o.R, &o.Cx, &o.error, &o.iterations,
             o.waveform.data());
    return o;
}

std::vector<std::uint64_t> Bits(const Outputs& o) {
    std::vector<std::uint64_t> bits;
    for (double v : {o.V0, o.L, o.R, o.Cx, o.error}) bits.push_back(std::bit_cast<std::uint64_t>(v));
    bits.push_back(static_cast<std::uint32_t>(o.iterations));
    for (double v : o.waveform) bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
}

enum class Answer {
    NothingEstimated,  // no fit; V0, L and R at -1
    NoFit,             // no fit; V0, L and R hold an unfinished estimate
    SameAsClean,       // the bits of the unspoilt typical call
    NegativeCx,        // a fit whose load capacitance comes out negative
};

void Fill(std::vector<double>& record, std::size_t first, std::size_t count, double value) {
    for (std::size_t i = first; i < first + count; ++i) record[i] = value;
}

struct Case {
    const char* name;
    Call call;
    Answer answer;
};

std::vector<Case> Cases() {
    Call noise = Typical();
    for (std::size_t i = 0; i < noise.record.size(); ++i) noise.record[i] = 0.5 * ((i * 7919) % 13 - 6.0) / 6.0;
    Call offset = Typical();
    for (double& v : offset.record) v += 300.0;
    Call denormal = Typical();
    for (double& v : denormal.record) v *= std::numeric_limits<double>::denorm_min();
    Call lateNaN = Typical();
    Fill(lateNaN.record, 2500, 40, NaN);
    Call lateInf = Typical();
    Fill(lateInf.record, 3000, 2, Inf);
    Fill(lateInf.record, 3500, 1, -Inf);
    Call lowVoltage = Typical();
    lowVoltage.chargeVoltage = 500.0;
    auto withIndex = [](int dischargeIndex, int riseSamples = 0) {
        Call c = Typical(riseSamples);
        c.dischargeIndex = dischargeIndex;
        return c;
    };
    // Fit windows (a quarter of the way up the pulse to the trough) of fewer
    // than 101 samples: a step that stays up, whose trough is its peak; a
    // pulse near the record's end; a fast coil at a low rate.
    Call heldStep = Typical();
    for (std::size_t i = 0; i < heldStep.record.size(); ++i) heldStep.record[i] = i < 500 ? 0.0 : 1000.0;
    auto shortWindow = [](double L, double sampleRate, int rateCode, int count, int dischargeIndex) {
        coilfit::testing::RecordSetup setup;
        setup.L = L;
        setup.sampleRate = sampleRate;
        setup.count = count;
        setup.dischargeIndex = dischargeIndex;
        setup.noiseRms = 0.2;
        return Call{dischargeIndex, rateCode, 1000.0, coilfit::testing::MakeRecord(setup)};
    };
    return {
        {"step that stays up", heldStep, Answer::NoFit},
        {"pulse 42 samples before the record's end", shortWindow(100e-6, 200e6, 5, 8192, 8150), Answer::NoFit},
        {"150 uH coil at 10 MHz", shortWindow(150e-6, 10e6, 1, 2000, 200), Answer::NoFit},
        {"50 uH coil at 20 MHz", shortWindow(50e-6, 20e6, 2, 3000, 300), Answer::NoFit},
        {"noise without a pulse", noise, Answer::NothingEstimated},
        {"offset putting the first sample above a tenth of the voltage", offset, Answer::NothingEstimated},
        {"denormal samples", denormal, Answer::NothingEstimated},
        {"discharge index negative", withIndex(-1), Answer::NoFit},
        {"discharge index INT_MIN", withIndex(INT_MIN), Answer::NoFit},
        {"discharge index at the record end", withIndex(4000), Answer::NoFit},
        {"discharge index INT_MAX", withIndex(INT_MAX), Answer::NoFit},
        {"discharge index after the window start", withIndex(500, 40), Answer::NoFit},
        {"NaN samples long after the trough", lateNaN, Answer::SameAsClean},
        {"infinite samples long after the trough", lateInf, Answer::SameAsClean},
        {"charging voltage below the pulse", lowVoltage, Answer::NegativeCx},
    };
}

TEST(HostileInputs, EachGetsItsDocumentedAnswer) {
    const Outputs clean = Analyse(Typical());
    ASSERT_GT(clean.iterations, 0);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outputs o = Analyse(c.call);
        switch (c.answer) {
            case Answer::NothingEstimated:
                EXPECT_EQ(o.V0, -1.0);
                EXPECT_EQ(o.L, -1.0);
                EXPECT_EQ(o.R, -1.0);
                [[fallthrough]];
            case Answer::NoFit:
                EXPECT_EQ(o.iterations, 0);
                EXPECT_EQ(o.Cx, 0.0);
                EXPECT_EQ(o.error, 0.0);
                EXPECT_TRUE(std::all_of(o.waveform.begin(), o.waveform.end(), [](double w) { return w == 0.0; }));
                break;
            case Answer::SameAsClean:
                EXPECT_EQ(Bits(o), Bits(clean));
                break;
            case Answer::NegativeCx:
                EXPECT_GT(o.iterations, 0);
                EXPECT_LT(o.Cx, 0.0);
                EXPECT_NEAR(o.L, clean.L, 1e-3 * clean.L) << "the charging voltage does not enter L";
                break;
        }
    }
}

}  // namespace
