// CALC_L_R as a host calls it: recovery of known coils, the outputs of an
// unusable record, and the guarantees on repeatability and arguments.
#include "coilfit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/synthetic_record.h"

namespace {

using coilfit::testing::ChargeSharedVoltage;
using coilfit::testing::MakeRecord;
using coilfit::testing::RecordSetup;

// Far from the values these tests expect back, so an entry that still holds it was not written.
constexpr double Guard = -12345.0;  // marks output entries the call must not touch

// Each scalar starts at a value the tests do not expect back, so an output that the call leaves
// alone shows up as Guard or -999 and cannot pass for a real result.
struct Outputs {
    double V0 = Guard, L = Guard, R = Guard, Cx = Guard, error = Guard;
    int iterations = -999;
    std::vector<double> waveform;
};

// Default arguments for a usable 200 MHz, 10 nF record whose discharge starts at sample 500. A
// test changes only the field it is about. auxInt fills all three integer auxiliary slots and
// auxReal all four real ones.
struct Call {
    int dischargeIndex = 500;
    int rateCode = 5;
    double chargeVoltage = 1000.0;
    int capacitanceCode = 10;
    int auxInt = 0;
    double auxReal = 0.0;
};

// The count passed to the call and the room in the waveform buffer are separate, so a test can
// claim a count that differs from the record, or leave spare entries that reveal a write past the
// end. For a positive count, room must be at least that count. The charging voltage goes in as the
// first of three factors, with the other two at 1.0.
Outputs Analyse(const std::vector<double>& record, const Call& call, int sampleCount, std::size_t room) {
    Outputs out;
    out.waveform.assign(room, Guard);
    CALC_L_R(call.dischargeIndex, call.auxInt, call.auxInt, call.auxInt, call.rateCode, call.auxReal, call.auxReal,
             call.auxReal, call.auxReal, call.chargeVoltage, 1.0, 1.0, call.capacitanceCode, record.data(),
             sampleCount, &out.V0, &out.L, &out.R, &out.Cx, &out.error, &out.iterations, out.waveform.data());
    return out;
}

// The ordinary case: the count, the record and the waveform buffer all have the same length.
Outputs Analyse(const std::vector<double>& record, const Call& call = {}) {
    return Analyse(record, call, static_cast<int>(record.size()), record.size());
}

// Comparing bits is stricter than == on doubles: 0.0 and -0.0 differ, while a NaN equals a NaN
// with the same bits.
std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void ExpectBitIdentical(const Outputs& a, const Outputs& b) {
    EXPECT_EQ(Bits(a.V0), Bits(b.V0));
    EXPECT_EQ(Bits(a.L), Bits(b.L));
    EXPECT_EQ(Bits(a.R), Bits(b.R));
    EXPECT_EQ(Bits(a.Cx), Bits(b.Cx));
    EXPECT_EQ(Bits(a.error), Bits(b.error));
    EXPECT_EQ(a.iterations, b.iterations);
    // This has to stop the helper on a mismatch, because the loop below indexes both waveforms by
    // the size of the first.
    ASSERT_EQ(a.waveform.size(), b.waveform.size());
    for (std::size_t i = 0; i < a.waveform.size(); ++i) ASSERT_EQ(Bits(a.waveform[i]), Bits(b.waveform[i])) << i;
}

// The outputs of a record the analysis cannot use: the search refuses its
// inputs and hands back the reset estimate with a zero waveform.
void ExpectUnusable(const Outputs& out, std::size_t waveformEntries) {
    // The comparisons are exact because these are fixed values, not results of a fit.
    EXPECT_EQ(out.V0, -1.0);
    EXPECT_EQ(out.L, -1.0);
    EXPECT_EQ(out.R, -1.0);
    EXPECT_EQ(out.Cx, 0.0);
    EXPECT_EQ(out.error, 0.0);
    EXPECT_EQ(out.iterations, 0);
    // ASSERT leaves the helper at the first wrong entry, so a bad waveform gives one message and
    // not thousands. The caller's remaining cases still run.
    for (std::size_t i = 0; i < waveformEntries; ++i) ASSERT_EQ(out.waveform[i], 0.0) << i;
}

RecordSetup TypicalSetup() {
    RecordSetup setup;
    // The 1000.0 matches the default chargeVoltage in Call, so the record and the arguments
    // describe the same discharge. Change both together.
    setup.V0 = ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
    setup.noiseRms = 0.5;
    return setup;
}

TEST(CalcLR, UnusableRecordsGiveTheRefusalOutputs) {
    const std::vector<double> good = MakeRecord(TypicalSetup());
    struct Case {
        std::string name;
        std::vector<double> record;
        Call call;
    };
    Call unknownRate;
    // One above 5, the highest code in the recovery table.
    unknownRate.rateCode = 6;
    Call noVoltage;
    noVoltage.chargeVoltage = 0.0;
    Call negativeVoltage;
    negativeVoltage.chargeVoltage = -1000.0;
    Call nanVoltage;
    // Every ordered comparison with NaN is false, so a plain test for a voltage at or below zero
    // would not catch this one.
    nanVoltage.chargeVoltage = std::numeric_limits<double>::quiet_NaN();
    // Each case spoils one thing and keeps the rest usable. The fifty-sample slice also ends well
    // before the default discharge index of 500.
    const std::vector<Case> cases{
        {"fifty samples", std::vector<double>(good.begin(), good.begin() + 50), Call{}},
        {"flat record", std::vector<double>(4000, 0.0), Call{}},
        {"unknown rate code", good, unknownRate},
        {"zero charging voltage", good, noVoltage},
        {"negative charging voltage", good, negativeVoltage},
        {"charging voltage not a number", good, nanVoltage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole waveform must come back as zeros, over the full length of the record that was
        // passed.
        ExpectUnusable(Analyse(c.record, c.call), c.record.size());
    }
}

TEST(CalcLR, CountsAtOrBelowZeroWriteTheScalarsButNoWaveform) {
    const std::vector<double> record = MakeRecord(TypicalSetup());
    // The smallest int is included because it has no positive counterpart: negating it overflows.
    for (int count : {0, -1, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(count);
        // The record itself is good and the buffer has 16 entries, so only the count can stop the
        // waveform from being written, and a stray write lands on a guard entry.
        const Outputs out = Analyse(record, Call{}, count, 16);
        EXPECT_EQ(out.V0, -1.0);
        EXPECT_EQ(out.iterations, 0);
        for (double v : out.waveform) EXPECT_EQ(v, Guard);
    }
}

TEST(CalcLR, ARecordAboveTheCapacityIsAnalysedAsEmpty) {
    RecordSetup setup = TypicalSetup();
    // One sample more than 8192, the longest record in the recovery table.
    setup.count = 8193;
    const std::vector<double> record = MakeRecord(setup);
    // The buffer has one entry more than the count. Index 8193 must keep its guard, while entries
    // 0 to 8192 must all be zeroed even though the record is too long to analyse.
    const Outputs out = Analyse(record, Call{}, 8193, 8194);
    ExpectUnusable(out, 8193);
    EXPECT_EQ(out.waveform[8193], Guard) << "one entry past the count was written";
}

TEST(CalcLR, NullPointersAreSkippedOrReadAsAnEmptyRecord) {
    double V0 = Guard;
    int iterations = -999;
    // The record pointer is null although the count says 4000, and only V0 and iterations have
    // somewhere to go. Those two must still receive the refusal values.
    CALC_L_R(500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, nullptr, 4000, &V0, nullptr, nullptr, nullptr,
             nullptr, &iterations, nullptr);
    EXPECT_EQ(V0, -1.0);
    EXPECT_EQ(iterations, 0);
}

TEST(CalcLR, RepeatedCallsAndAuxiliaryArgumentsChangeNoBit) {
    const std::vector<double> record = MakeRecord(TypicalSetup());
    const Outputs first = Analyse(record);
    // Two calls on the same record must agree in every bit, so nothing left over from one call may
    // influence the next.
    ExpectBitIdentical(first, Analyse(record));
    Call aux;
    aux.auxInt = -77;
    // A NaN or infinity spreads through nearly any arithmetic it enters, so an auxiliary value
    // that reached the fit would be likely to change the result bits.
    aux.auxReal = std::numeric_limits<double>::quiet_NaN();
    ExpectBitIdentical(first, Analyse(record, aux));
    aux.auxInt = std::numeric_limits<int>::max();
    aux.auxReal = -std::numeric_limits<double>::infinity();
    ExpectBitIdentical(first, Analyse(record, aux));
}

TEST(CalcLR, EveryCapacitorCodeButTenSelectsThirtyNanofarads) {
    RecordSetup setup = TypicalSetup();
    // The record is made for 30 nF, and V0 is worked out again because it depends on the source
    // capacitance.
    setup.sourceCapacitance = 30e-9;
    setup.V0 = ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
    const std::vector<double> record = MakeRecord(setup);
    Call call;
    call.capacitanceCode = 30;
    const Outputs thirty = Analyse(record, call);
    // Values around and below 10 must act exactly like code 30, down to the last bit.
    for (int code : {0, -1, 11}) {
        call.capacitanceCode = code;
        ExpectBitIdentical(thirty, Analyse(record, call));
    }
    call.capacitanceCode = 10;
    // Without this check the test would also pass if the code were ignored altogether.
    EXPECT_NE(Bits(Analyse(record, call).L), Bits(thirty.L));
}

}  // namespace

namespace {

// Known coils at every rate, both capacitors and several noise levels. The
// tolerances are a few times the largest error measured on these records
// (relative for L, R and V0; absolute for Cx).
struct RecoveryCase {
    // The record is built from sampleRate and sourceCapacitance, but the call is told rateCode and
    // capacitanceCode. Nothing checks that they agree, so a new row must keep each pair
    // consistent, such as code 4 with 100e6 or code 30 with 30e-9.
    const char* name;
    int rateCode;
    double sampleRate;
    int capacitanceCode;
    double sourceCapacitance;
    double L, R, Cx;
    int count, dischargeIndex, riseSamples;
    double noiseRms;
    double tolL, tolR, tolV0, tolCx;
};

const RecoveryCase RecoveryCases[] = {
    // name                            rate        cap           L       R    Cx       count  disch rise noise   tolL    tolR   tolV0  tolCx
    {"200MHz 10nF clean",              5, 200e6, 10, 10e-9, 100e-6, 0.5, 100e-12, 4000, 500, 0, 0.0,    3e-5,  5e-3,  4e-4,  4e-12},
    {"200MHz 10nF 0.5V noise",         5, 200e6, 10, 10e-9, 100e-6, 0.5, 100e-12, 4000, 500, 0, 0.5,    3e-4,  0.07,  2e-4,  2e-12},
    {"200MHz 10nF 2V noise",           5, 200e6, 10, 10e-9, 100e-6, 0.5, 100e-12, 4000, 500, 0, 2.0,    1.2e-3, 0.25, 2e-3,  2e-11},
    {"200MHz 10nF rising edge",        5, 200e6, 10, 10e-9, 100e-6, 0.5, 100e-12, 4000, 500, 20, 0.5,   3e-4,  0.06,  2e-4,  2e-12},
    {"200MHz 10nF 50uH long record",   5, 200e6, 10, 10e-9, 50e-6, 0.2, 20e-12, 8192, 1000, 0, 0.5,     2e-4,  0.17,  1e-4,  1e-12},
    {"100MHz 30nF",                    4, 100e6, 30, 30e-9, 100e-6, 1.0, 200e-12, 4000, 400, 0, 0.5,    8e-4,  0.04,  1.3e-3, 4e-11},
    {"50MHz 10nF 1mH",                 3, 50e6, 10, 10e-9, 1e-3, 2.0, 50e-12, 4000, 300, 0, 0.5,        1.2e-4, 8e-3, 9e-4,  9e-12},
    {"20MHz 30nF 2mH",                 2, 20e6, 30, 30e-9, 2e-3, 3.0, 100e-12, 4000, 300, 0, 1.0,       5e-4,  0.013, 9e-4,  3e-11},
    {"10MHz 30nF 10mH",                1, 10e6, 30, 30e-9, 10e-3, 5.0, 100e-12, 4000, 300, 0, 1.0,      5e-4,  0.022, 9e-4,  3e-11},
};

TEST(CalcLR, RecoversKnownCoils) {
    for (const RecoveryCase& c : RecoveryCases) {
        SCOPED_TRACE(c.name);
        RecordSetup setup;
        setup.L = c.L;
        setup.R = c.R;
        setup.sourceCapacitance = c.sourceCapacitance;
        // The expected V0 is the voltage after the source has shared its charge with Cx, not the
        // 1000 V charging voltage, and out.V0 is compared with this value below.
        setup.V0 = ChargeSharedVoltage(1000.0, c.sourceCapacitance, c.Cx);
        setup.sampleRate = c.sampleRate;
        setup.count = c.count;
        setup.dischargeIndex = c.dischargeIndex;
        setup.riseSamples = c.riseSamples;
        setup.noiseRms = c.noiseRms;
        // A fixed seed keeps the noise the same on every run, which the tight tolerances rely on.
        setup.seed = 42;
        Call call;
        call.rateCode = c.rateCode;
        call.capacitanceCode = c.capacitanceCode;
        call.dischargeIndex = c.dischargeIndex;
        const Outputs out = Analyse(MakeRecord(setup), call);
        const double relL = std::abs(out.L / c.L - 1.0);
        const double relR = std::abs(out.R / c.R - 1.0);
        const double relV0 = std::abs(out.V0 / setup.V0 - 1.0);
        const double absCx = std::abs(out.Cx - c.Cx);
        // A refused record reports 0 iterations, so this separates a fit from a refusal. The
        // limits below also fail on NaN, since NaN is not less than any tolerance.
        EXPECT_GT(out.iterations, 0);
        EXPECT_LT(relL, c.tolL);
        EXPECT_LT(relR, c.tolR);
        EXPECT_LT(relV0, c.tolV0);
        EXPECT_LT(absCx, c.tolCx);
    }
}

}  // namespace
