#include "toolkit/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "exports/calc_l_r.h"
#include "support/synthetic_record.h"

namespace coilfit::toolkit {
namespace {

using coilfit::testing::MakeRecord;
using coilfit::testing::RecordSetup;

// The test circuit of most cases: 100 uH, 0.5 ohm on 10 nF at 200 MHz,
// charged to 1000 V with 100 pF of load, discharging at sample 500.
RecordSetup TypicalSetup() {
    RecordSetup setup;
    setup.V0 = coilfit::testing::ChargeSharedVoltage(1000.0, 10e-9, 100e-12);
    setup.noiseRms = 0.5;
    return setup;
}

AnalysisCall TypicalCall(std::vector<double> samples) {
    AnalysisCall call;
    call.dischargeIndex = 500;
    call.rateCode = 5;
    call.voltageFactor1 = 1000.0;
    call.voltageFactor2 = 1.0;
    call.voltageFactor3 = 1.0;
    call.capacitanceCode = 10;
    call.samples = std::move(samples);
    return call;
}

class AnalysisTest : public ::testing::Test {
protected:
    Verdict Judge(const AnalysisCall& call) {
        RunCall(*workspace, call);
        return JudgeAnalysis(*workspace);
    }
    std::unique_ptr<AnalysisWorkspace> workspace = std::make_unique<AnalysisWorkspace>();
};

TEST_F(AnalysisTest, TypicalRecordIsAGoodFitCloseToTheTruth) {
    const Verdict verdict = Judge(TypicalCall(MakeRecord(TypicalSetup())));
    EXPECT_EQ(verdict.kind, VerdictKind::GoodFit) << verdict.text;
    const MultiStartBlock& m = workspace->multiStart;
    EXPECT_NEAR(m.bestL, 100e-6, 0.5e-6);
    EXPECT_NEAR(m.bestR, 0.5, 0.05);
    EXPECT_NEAR(m.bestV0, TypicalSetup().V0, 1.0);
    EXPECT_LT(RelativeResidual(*workspace), 1e-3);
}

// The tool runs the analysis exactly as the exported call does: the same
// numbers, to the bit, whatever the record.
TEST_F(AnalysisTest, ResultsEqualTheExportedCallToTheBit) {
    AnalysisCall call = TypicalCall(MakeRecord(TypicalSetup()));
    call.auxInt2 = 3;
    call.auxReal1 = 0.25;
    RunCall(*workspace, call);
    double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
    int iterations = 0;
    std::vector<double> waveform(call.samples.size());
    ASSERT_TRUE(CalcLR(DefaultBufferAllocator(), call.dischargeIndex, call.auxInt2, call.auxInt3, call.auxInt4,
                       call.rateCode, call.auxReal1, call.auxReal2, call.auxReal3, call.auxReal4,
                       call.voltageFactor1, call.voltageFactor2, call.voltageFactor3, call.capacitanceCode,
                       call.samples.data(), static_cast<int>(call.samples.size()), &V0, &L, &R, &Cx, &error,
                       &iterations, waveform.data()));
    const MultiStartBlock& m = workspace->multiStart;
    EXPECT_EQ(std::memcmp(&V0, &m.bestV0, sizeof V0), 0);
    EXPECT_EQ(std::memcmp(&L, &m.bestL, sizeof L), 0);
    EXPECT_EQ(std::memcmp(&R, &m.bestR, sizeof R), 0);
    EXPECT_EQ(std::memcmp(&Cx, &m.bestCx, sizeof Cx), 0);
    EXPECT_EQ(std::memcmp(&error, &m.bestError, sizeof error), 0);
    EXPECT_EQ(iterations, m.bestIterations);
    EXPECT_EQ(std::memcmp(waveform.data(), m.bestWaveform, waveform.size() * sizeof(double)), 0);
}

struct VerdictCase {
    const char* name;
    AnalysisCall call;
    VerdictKind kind;
    const char* text;  // part of the verdict
};

std::vector<VerdictCase> RealCases() {
    std::vector<VerdictCase> cases;
    const auto typical = [] { return TypicalCall(MakeRecord(TypicalSetup())); };
    {
        RecordSetup setup = TypicalSetup();
        setup.count = 100;
        cases.push_back({"100 samples", TypicalCall(MakeRecord(setup)), VerdictKind::RecordTooShort,
                         "record too short: 100 samples, at least 101 needed"});
    }
    {
        AnalysisCall call = typical();
        call.rateCode = 0;
        cases.push_back({"rate code 0", call, VerdictKind::UnknownRate, "unknown sampling rate"});
    }
    {
        AnalysisCall call = typical();
        call.voltageFactor1 = -1000.0;
        cases.push_back({"negative voltage", call, VerdictKind::NoChargeVoltage, "give -1000 V"});
    }
    {
        RecordSetup setup = TypicalSetup();
        setup.dischargeIndex = 5000;  // noise only
        cases.push_back({"no discharge", TypicalCall(MakeRecord(setup)), VerdictKind::NoPulse, "no rising edge"});
    }
    {
        std::vector<double> step(4000, 0.0);
        for (std::size_t k = 500; k < step.size(); ++k) step[k] = 900.0;
        cases.push_back({"a step that never swings negative", TypicalCall(step), VerdictKind::NoTrough, "no trough"});
    }
    {
        RecordSetup setup = TypicalSetup();
        setup.L = 50e-6;
        setup.sampleRate = 50e6;  // half a period is about 70 samples
        AnalysisCall call = TypicalCall(MakeRecord(setup));
        call.rateCode = 3;
        cases.push_back({"fast ringing at a slow rate", call, VerdictKind::WindowTooShort, "fit window too short"});
    }
    {
        AnalysisCall call = typical();
        call.dischargeIndex = 1200;  // after the trough: every weight is 0
        cases.push_back({"discharge after the window", call, VerdictKind::NoWeights, "no fit weights"});
    }
    {
        AnalysisCall call = typical();
        call.dischargeIndex = 530;  // after the window start
        cases.push_back({"discharge inside the window", call, VerdictKind::SimplexRefused,
                         "simplex refused its inputs: the discharge index 530 lies after the fit window start"});
    }
    {
        AnalysisCall call = typical();
        call.dischargeIndex = 0;  // the model starts 500 samples early
        cases.push_back({"discharge at the first sample", call, VerdictKind::PoorFit, "poor fit: rms residual"});
    }
    return cases;
}

TEST_F(AnalysisTest, EveryReasonForNoUsableResult) {
    for (const VerdictCase& c : RealCases()) {
        const Verdict verdict = Judge(c.call);
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.text), std::string::npos) << c.name << ": " << verdict.text;
    }
}

// The checks of a finished search, on a good fit with one value spoilt.
TEST_F(AnalysisTest, FitChecksOnAFinishedSearch) {
    const struct {
        const char* name;
        void (*spoil)(MultiStartBlock&);
        VerdictKind kind;
        const char* text;
    } cases[] = {
        {"error not a number", [](MultiStartBlock& m) { m.bestError = std::numeric_limits<double>::quiet_NaN(); },
         VerdictKind::ErrorNotANumber, "fit error is not a number"},
        {"infinite L", [](MultiStartBlock& m) { m.bestL = std::numeric_limits<double>::infinity(); },
         VerdictKind::PoorFit, "not finite"},
        {"negative R", [](MultiStartBlock& m) { m.bestR = -0.5; }, VerdictKind::PoorFit, "non-physical"},
        {"V0 above the charging voltage", [](MultiStartBlock& m) { m.bestV0 = 1000.5; }, VerdictKind::PoorFit,
         "above the charging voltage"},
        {"rms residual just above 2 %", [](MultiStartBlock& m) { m.bestError = 20.001 * 20.001; },
         VerdictKind::PoorFit, "rms residual 2 % of the charging voltage"},
        {"rms residual at 2 %", [](MultiStartBlock& m) { m.bestError = 20.0 * 20.0; }, VerdictKind::GoodFit,
         "good fit"},
        {"V0 at the charging voltage", [](MultiStartBlock& m) { m.bestV0 = 1000.0; }, VerdictKind::GoodFit,
         "good fit"},
    };
    const AnalysisCall call = TypicalCall(MakeRecord(TypicalSetup()));
    for (const auto& c : cases) {
        RunCall(*workspace, call);
        c.spoil(workspace->multiStart);
        const Verdict verdict = JudgeAnalysis(*workspace);
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.text), std::string::npos) << c.name << ": " << verdict.text;
    }
}

TEST(PrepareCall, NamesTheOptionOfAMissingCondition) {
    RecordFile record;
    record.path = "r.txt";
    record.samples = {1.0};
    TestConditions options;
    options.rateCode = 5;
    options.voltageFactor1 = 1000.0;
    options.voltageFactor2 = 1.0;
    options.voltageFactor3 = 1.0;
    options.capacitanceCode = 10;
    try {
        PrepareCall(record, options);
        ADD_FAILURE() << "no discharge index accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "r.txt: no discharge index; give --discharge-index");
    }
    record.conditions.dischargeIndex = 42;
    record.auxReal2 = 7.0;
    const AnalysisCall call = PrepareCall(record, options);
    EXPECT_EQ(call.dischargeIndex, 42);
    EXPECT_EQ(call.rateCode, 5);
    EXPECT_EQ(call.auxReal2, 7.0);
    EXPECT_EQ(call.samples, record.samples);
}

}  // namespace
}  // namespace coilfit::toolkit
