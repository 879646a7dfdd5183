/*
 * Runs synthetic discharge records through the exported analysis and the circuit fit and checks
 * the verdict on each. The tests share a fixture whose workspace receives the conditions and
 * results of the latest run, and the exported verdict is read from it. Some tests alter the input
 * so that a stage stops early, others spoil one or two values of a finished good fit and judge it
 * again. The remaining tests compare the workspace with the exported call bit for bit and check
 * how the conditions of a call are gathered.
 */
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
// charged to 1000 V with 10 pF of load, discharging at sample 500.
RecordSetup TypicalSetup() {
    RecordSetup setup;
    // The load takes its share of the charge: 1000 V * 10 nF / 10.01 nF is 999.0 V, just below the
    // charging voltage. A V0 of exactly 1000 V would count as pinned.
    setup.V0 = coilfit::testing::ChargeSharedVoltage(1000.0, 10e-9, 10e-12);
    setup.noiseRms = 0.5;
    return setup;
}

// These conditions have to describe the record from TypicalSetup: rate code 5 is 200 MHz,
// capacitance code 10 is 10 nF and the factors give 1000 V. A test that changes the record's rate
// must change the code with it.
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

// The test framework builds a new fixture for each test, so no results pass from one test to
// another. Within a test the calls share the workspace and overwrite it.
class AnalysisTest : public ::testing::Test {
protected:
    // Gives the exported verdict alone. The run also leaves its results in the workspace, where
    // the tests read them afterwards.
    Verdict Judge(const AnalysisCall& call) { return AnalyseRecord(*workspace, call).verdict; }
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
    // RunCall leaves its result in the workspace, while CallExported returns its own, so the two
    // can be compared side by side.
    RunCall(*workspace, call);
    const ExportedResult exported = CallExported(call);
    const MultiStartBlock& m = workspace->multiStart;
    // Bytes are compared because == would take 0.0 and -0.0 for equal and a NaN for different from
    // itself.
    EXPECT_EQ(std::memcmp(&exported.V0, &m.bestV0, sizeof m.bestV0), 0);
    EXPECT_EQ(std::memcmp(&exported.L, &m.bestL, sizeof m.bestL), 0);
    EXPECT_EQ(std::memcmp(&exported.R, &m.bestR, sizeof m.bestR), 0);
    EXPECT_EQ(std::memcmp(&exported.Cx, &m.bestCx, sizeof m.bestCx), 0);
    EXPECT_EQ(std::memcmp(&exported.error, &m.bestError, sizeof m.bestError), 0);
    EXPECT_EQ(exported.iterations, m.bestIterations);
    // The memcmp over the waveform takes its length from the exported result, so the lengths must
    // agree before it runs.
    ASSERT_EQ(exported.waveform.size(), call.samples.size());
    EXPECT_EQ(std::memcmp(exported.waveform.data(), m.bestWaveform, exported.waveform.size() * sizeof(double)), 0);
    // A shorter sampleCount is a call on the leading samples alone.
    AnalysisCall shorter = call;
    // This call keeps all 4000 samples and declares 3000, while the other one holds just 3000.
    // Equal results show that the samples beyond the count have no influence.
    shorter.sampleCount = 3000;
    AnalysisCall cut = call;
    cut.samples.resize(3000);
    const ExportedResult a = CallExported(shorter), b = CallExported(cut);
    EXPECT_EQ(std::memcmp(&a.L, &b.L, sizeof a.L), 0);
    EXPECT_EQ(a.waveform, b.waveform);
}

struct VerdictCase {
    const char* name;
    AnalysisCall call;
    VerdictKind kind;
    const char* text;  // part of the verdict
};

// Builds one input for each reason, roughly in the order in which the analysis can stop. Each
// input has to get past the earlier stages, or an earlier reason would be reported in place of its
// own.
std::vector<VerdictCase> RealCases() {
    std::vector<VerdictCase> cases;
    // Builds a new call each time, so what one case changes does not reach the next.
    const auto typical = [] { return TypicalCall(MakeRecord(TypicalSetup())); };
    {
        RecordSetup setup = TypicalSetup();
        // The record ends before its discharge at sample 500, so it has no pulse either. The
        // length is checked first and decides the verdict.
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
        // The discharge lies beyond the 4000 samples, so the record is noise around 0 V, while the
        // call still declares 500.
        setup.dischargeIndex = 5000;  // noise only
        cases.push_back({"no discharge", TypicalCall(MakeRecord(setup)), VerdictKind::NoPulse, "no rising edge"});
    }
    {
        std::vector<double> step(4000, 0.0);
        // The step has a rising edge, so it passes the pulse check and fails only when the trough
        // is sought.
        for (std::size_t k = 500; k < step.size(); ++k) step[k] = 900.0;
        cases.push_back({"a step that never swings negative", TypicalCall(step), VerdictKind::NoTrough, "no trough"});
    }
    {
        RecordSetup setup = TypicalSetup();
        setup.L = 50e-6;
        setup.sampleRate = 50e6;  // half a period is about 70 samples
        AnalysisCall call = TypicalCall(MakeRecord(setup));
        // Code 3 stands for the 50 MHz the record was made with. Left at 5, the call would
        // describe a different time scale.
        call.rateCode = 3;
        cases.push_back({"fast ringing at a slow rate", call, VerdictKind::WindowTooShort, "fit window too short"});
    }
    {
        AnalysisCall call = typical();
        // 100 uH on 10 nF has a half period of about 3.14 us, or 628 samples at 200 MHz. From
        // sample 500 the trough falls near 1128, so 1200 lies behind it.
        call.dischargeIndex = 1200;  // after the trough: every weight is 0
        cases.push_back({"discharge after the window", call, VerdictKind::NoWeights, "no fit weights"});
    }
    {
        AnalysisCall call = typical();
        // Unlike 1200, this index is still ahead of the trough, so there are weights and the
        // refusal comes from the simplex.
        call.dischargeIndex = 530;  // after the window start
        cases.push_back({"discharge inside the window", call, VerdictKind::SimplexRefused,
                         "simplex refused its inputs: the discharge index 530, the fit window"});
    }
    {
        AnalysisCall call = typical();
        call.dischargeIndex = 0;  // the model starts 500 samples early
        cases.push_back({"discharge at the first sample", call, VerdictKind::PoorFit, "poor fit ("});
    }
    return cases;
}

TEST_F(AnalysisTest, EveryReasonForNoUsableResult) {
    // The cases run one after another in the same workspace, so a result left over from the case
    // before must not show in the verdict.
    for (const VerdictCase& c : RealCases()) {
        const Verdict verdict = Judge(c.call);
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.text), std::string::npos) << c.name << ": " << verdict.text;
    }
}

// The checks of a finished search, on a good fit with one value or one
// stage's recorded status spoilt.
TEST_F(AnalysisTest, FitChecksOnAFinishedSearch) {
    // Each row gives the change, the verdict it must cause and a part of its text. In the residual
    // row, an error of 4.0 is a mean square: its root is 2 V, which is 0.2 % of 1000 V and above
    // the 1 V allowed.
    const struct {
        const char* name;
        void (*spoil)(AnalysisWorkspace&);
        VerdictKind kind;
        CheckId check;
        const char* text;
    } cases[] = {
        {"none", [](AnalysisWorkspace&) {}, VerdictKind::GoodFit, CheckId::None, "good fit"},
        {"error not a number", [](AnalysisWorkspace& w) { w.multiStart.bestError = std::numeric_limits<double>::quiet_NaN(); },
         VerdictKind::ErrorNotANumber, CheckId::None, "fit error is not a number"},
        {"infinite L", [](AnalysisWorkspace& w) { w.multiStart.bestL = std::numeric_limits<double>::infinity(); },
         VerdictKind::PoorFit, CheckId::Finite, "poor fit (non-physical): the result is not finite"},
        {"iteration limit", [](AnalysisWorkspace& w) { w.multiStart.startStatus[static_cast<std::size_t>(w.multiStart.bestStart)] = SearchStatus::IterationLimit; },
         VerdictKind::PoorFit, CheckId::IterationLimit, "poor fit (iteration-limit): the search stopped at its limit"},
        {"linear estimate refused", [](AnalysisWorkspace& w) { w.estimate.linearStatus = StageStatus::Refused; },
         VerdictKind::PoorFit, CheckId::FirstEstimate, "the linear estimate was refused"},
        {"V0 at the charging voltage", [](AnalysisWorkspace& w) { w.multiStart.bestV0 = 1000.0; }, VerdictKind::PoorFit,
         CheckId::V0Pinned, "V0 1e+03 V sits at the charging voltage"},
        {"V0 vanishing", [](AnalysisWorkspace& w) { w.multiStart.bestV0 = 2.5e-16; }, VerdictKind::PoorFit,
         CheckId::V0Vanishing, "% of the charging voltage, at least 5 % expected"},
        {"R at the bound", [](AnalysisWorkspace& w) { w.multiStart.bestR = 9e-14; }, VerdictKind::PoorFit,
         CheckId::RAtBound, "R 9e-14 \u03a9 sits at the lower bound"},
        {"Cx beyond its share", [](AnalysisWorkspace& w) { w.multiStart.bestCx = 1.2e11; }, VerdictKind::PoorFit,
         CheckId::LoadShare, "of the source capacitor, at most 10 % is plausible"},
        {"residual above the noise", [](AnalysisWorkspace& w) { w.multiStart.bestError = 4.0; }, VerdictKind::PoorFit,
         CheckId::Residual, "rms residual 2 V (0.2 % of the charging voltage), at most 1 V"},
        {"R off the circuit fit's", [](AnalysisWorkspace& w) { w.multiStart.bestR = 0.8; }, VerdictKind::Imprecise,
         CheckId::Agreement, "imprecise (agreement): R differs from the circuit fit's"},
    };
    const AnalysedRecord record = AnalyseRecord(*workspace, TypicalCall(MakeRecord(TypicalSetup())));
    // The exported fit is also checked against the circuit fit, so the rows mean something only if
    // the circuit fit is good to begin with.
    ASSERT_TRUE(IsGoodFit(record.physicalVerdict)) << record.physicalVerdict.text;
    for (const auto& c : cases) {
        // Running the call again restores the workspace. Without it, the values spoilt by earlier
        // rows would pile up and an earlier check would fail in place of the expected one.
        RunCall(*workspace, record.call);
        c.spoil(*workspace);
        // The circuit result stays untouched. That is why R set to 0.8 ohm disagrees with it, near
        // 0.5 ohm, and gives Imprecise where the other faults give PoorFit.
        const Verdict verdict = JudgeAnalysis(*workspace, record.physical);
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.text;
        EXPECT_EQ(verdict.check, c.check) << c.name << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(c.text), std::string::npos) << c.name << ": " << verdict.text;
    }
}

// Records with two faults at once: the verdict names the fault whose row
// comes first in VerdictChecks, for either fit, whatever order the checks
// were once written in.
TEST_F(AnalysisTest, TwoFaultsAtOnceGiveTheFirstFailingRow) {
    using Workspace = void (*)(AnalysisWorkspace&);
    using Circuit = void (*)(circuit::CircuitResult&);
    const Workspace none = [](AnalysisWorkspace&) {};
    const Circuit untouched = [](circuit::CircuitResult&) {};
    const Workspace pinned = [](AnalysisWorkspace& w) { w.multiStart.bestV0 = 1000.0; };
    // 2 nF is 20 % of the 10 nF source capacitor, twice the plausible share of 10 %.
    const Workspace loaded = [](AnalysisWorkspace& w) { w.multiStart.bestCx = 2e-9; };
    const Workspace lowR = [](AnalysisWorkspace& w) { w.multiStart.bestR = 9e-14; };
    const Workspace offR = [](AnalysisWorkspace& w) { w.multiStart.bestR = 0.8; };
    // The circuit verdict does not read the exported fit's values, so it stays None where only
    // those are spoilt. The exported verdict reads both. Three saturated samples fail its clipping
    // check but not the circuit fit's own, which does fail at samplesUsed / 50, or 2 %. A ringing
    // frequency of 2e8 / 400 is 500 kHz, 400 samples a period, and fails the range check.
    const struct {
        const char* name;
        Workspace spoilExported;
        Circuit spoilCircuit;  // the circuit fit's findings, which both verdicts read
        CheckId exported;      // the exported verdict's check
        CheckId circuit;       // the circuit fit's
    } cases[] = {
        {"V0 pinned, residual above the noise",
         [](AnalysisWorkspace& w) { w.multiStart.bestV0 = 1000.0; w.multiStart.bestError = 4.0; }, untouched,
         CheckId::Residual, CheckId::None},
        {"Cx beyond its share, clipped", loaded, [](circuit::CircuitResult& r) { r.saturatedSamples = 3; },
         CheckId::Clipping, CheckId::None},
        {"V0 pinned, trough at the record's end",
         [](AnalysisWorkspace& w) { w.multiStart.bestV0 = 1000.0; w.conditioning.troughIndex = w.settings.sampleCount - 5; },
         untouched, CheckId::Trough, CheckId::None},
        {"R at the bound, too fast for the rate",
         [](AnalysisWorkspace& w) { w.multiStart.bestR = 9e-14; w.multiStart.bestL = 1e-9; }, untouched,
         CheckId::Range, CheckId::None},
        {"R at the bound, switch late", lowR, [](circuit::CircuitResult& r) { r.switchDelay = 5.0; },
         CheckId::RAtBound, CheckId::None},
        {"R off the circuit fit's, offset", offR, [](circuit::CircuitResult& r) { r.offset = 100.0; },
         CheckId::Offset, CheckId::None},
        {"circuit: Cx beyond its share, residual above the noise", none,
         [](circuit::CircuitResult& r) { r.Cx = 2e-9; r.residualRms = 4.0 * r.noiseRms; }, CheckId::Agreement,
         CheckId::Residual},
        {"circuit: negative R, too fast for the rate", pinned,
         [](circuit::CircuitResult& r) { r.R = -2.2; r.ringingFrequency = 2e8 / 400.0; }, CheckId::V0Pinned,
         CheckId::Range},
        {"circuit: switch far off, clipped", none,
         [](circuit::CircuitResult& r) { r.switchDelay = 80.0; r.saturatedSamples = r.samplesUsed / 50; },
         CheckId::Clipping, CheckId::Clipping},
        {"circuit: iteration limit, clipped", none,
         [](circuit::CircuitResult& r) { r.iterationLimitReached = true; r.saturatedSamples = r.samplesUsed / 50; },
         CheckId::Clipping, CheckId::IterationLimit},
    };
    const AnalysedRecord record = AnalyseRecord(*workspace, TypicalCall(MakeRecord(TypicalSetup())));
    ASSERT_TRUE(IsGoodFit(record.physicalVerdict)) << record.physicalVerdict.text;
    for (const auto& c : cases) {
        // The order matters: the run restores the workspace, and only then may the row spoil it.
        RunCall(*workspace, record.call);
        c.spoilExported(*workspace);
        // The row spoils a copy, so the good circuit result is there again for the next row.
        circuit::CircuitResult physical = record.physical;
        c.spoilCircuit(physical);
        const Verdict exported = JudgeAnalysis(*workspace, physical);
        // The circuit fit is judged against the workspace's settings, which no row changes.
        const Verdict circuit = JudgeCircuit(physical, workspace->settings);
        EXPECT_EQ(exported.check, c.exported) << c.name << ": " << exported.text;
        EXPECT_EQ(circuit.check, c.circuit) << c.name << ": " << circuit.text;
    }
}

// AnalyseRecord runs the exported analysis and then the circuit fit on the
// conditions the workspace derived.
TEST_F(AnalysisTest, AnalysedRecordHoldsBothAnalyses) {
    const AnalysedRecord record = AnalyseRecord(*workspace, TypicalCall(MakeRecord(TypicalSetup())));
    EXPECT_EQ(record.verdict.kind, VerdictKind::GoodFit);
    // The record carries a copy of the exported results, and the workspace must still hold the
    // same values after the circuit fit has run.
    EXPECT_EQ(record.exported.L, workspace->multiStart.bestL);
    EXPECT_EQ(record.exported.iterations, workspace->multiStart.bestIterations);
    // L means nothing unless the fit was made. The value expected next is 99.90 uH, and its
    // tolerance of 0.05 uH is narrower than the 0.1 uH to the coil's 100 uH, so the two readings
    // are told apart.
    ASSERT_EQ(record.physical.status, circuit::CircuitStatus::Fitted) << record.physical.message;
    // The ideal loop's load only lowers V0; the circuit reads L Cs / (Cs + Cx).
    EXPECT_NEAR(record.physical.L, 100e-6 * 10e-9 / (10e-9 + 10e-12), 0.05e-6);
    EXPECT_STREQ(VerdictCode(record.physicalVerdict.kind), "good-fit");
    EXPECT_TRUE(IsGoodFit(record.physicalVerdict));

    // The problem takes its rate, capacitance and exported L from the workspace, so it can only be
    // built after the exported analysis has run on the same call.
    const circuit::CircuitProblem problem = CircuitProblemOf(*workspace, record.call);
    EXPECT_EQ(problem.sampleRate, 200e6);
    EXPECT_EQ(problem.sourceCapacitance, 10e-9);
    EXPECT_EQ(problem.dischargeIndex, 500);
    EXPECT_EQ(problem.exportedL, workspace->multiStart.bestL);
    // The same address shows that the problem looks at the call's samples without copying them.
    // The call must therefore outlive the problem and keep its samples unchanged.
    EXPECT_EQ(problem.samples.data(), record.call.samples.data());
}

// The checks of the circuit fit, on its good fit with one finding spoilt,
// and whether its values may still be used: outside the range they may,
// unless a check of another kind fails too or the sigmas are lost.
TEST_F(AnalysisTest, CircuitChecks) {
    const AnalysedRecord record = AnalyseRecord(*workspace, TypicalCall(MakeRecord(TypicalSetup())));
    // The check names the first failure only, while usability depends on all of them. Too fast
    // alone leaves the values usable. Too fast with a residual of four times the noise still names
    // Range, but the values are no longer usable. A waveform cut to 1000 samples ends before the
    // trough near 1128. A refused fit names no check because there is nothing to check.
    const struct {
        const char* name;
        void (*spoil)(circuit::CircuitResult&);
        const char* code;
        CheckId check;
        const char* usable;
    } cases[] = {
        {"none", [](circuit::CircuitResult&) {}, "good-fit", CheckId::None, "values usable"},
        {"refused", [](circuit::CircuitResult& r) { r.status = circuit::CircuitStatus::NoRinging; }, "no-ringing",
         CheckId::None, "values not usable"},
        {"iteration limit", [](circuit::CircuitResult& r) { r.iterationLimitReached = true; }, "poor-fit",
         CheckId::IterationLimit, "values not usable"},
        {"residual", [](circuit::CircuitResult& r) { r.residualRms = 4.0 * r.noiseRms; }, "poor-fit", CheckId::Residual,
         "values not usable"},
        {"clipped", [](circuit::CircuitResult& r) { r.saturatedSamples = r.samplesUsed / 50; }, "poor-fit",
         CheckId::Clipping, "values not usable"},
        {"too fast", [](circuit::CircuitResult& r) { r.ringingFrequency = 2e8 / 400.0; }, "outside-range",
         CheckId::Range, "values usable, outside the stated range"},
        {"no trough", [](circuit::CircuitResult& r) { r.waveform.resize(1000); }, "outside-range", CheckId::Trough,
         "values usable, outside the stated range"},
        {"too fast and no trough",
         [](circuit::CircuitResult& r) { r.ringingFrequency = 2e8 / 400.0; r.waveform.resize(1000); },
         "outside-range", CheckId::Range, "values usable, outside the stated range"},
        {"too fast, residual", [](circuit::CircuitResult& r) { r.ringingFrequency = 2e8 / 400.0; r.residualRms = 4.0 * r.noiseRms; },
         "outside-range", CheckId::Range, "values not usable"},
        {"too fast, Cx too large", [](circuit::CircuitResult& r) { r.ringingFrequency = 2e8 / 400.0; r.Cx = 2e-9; },
         "outside-range", CheckId::Range, "values not usable"},
        {"too fast, no sigma",
         [](circuit::CircuitResult& r) { r.ringingFrequency = 2e8 / 400.0; r.sigmaL = std::numeric_limits<double>::quiet_NaN(); },
         "outside-range", CheckId::Range, "values not usable"},
        {"negative R", [](circuit::CircuitResult& r) { r.R = -2.2; }, "poor-fit", CheckId::RAtBound, "values not usable"},
        {"Cx too large", [](circuit::CircuitResult& r) { r.Cx = 2e-9; }, "poor-fit", CheckId::LoadShare,
         "values not usable"},
    };
    for (const auto& c : cases) {
        // Each row works on its own copy, so no fit has to be run again between rows.
        circuit::CircuitResult result = record.physical;
        c.spoil(result);
        const Verdict verdict = JudgeCircuit(result, workspace->settings);
        EXPECT_STREQ(VerdictCode(verdict.kind), c.code) << c.name << ": " << verdict.text;
        EXPECT_EQ(verdict.check, c.check) << c.name << ": " << verdict.text;
        // The text is made from the verdict alone, so the verdict has to carry more than its first
        // failed check.
        EXPECT_STREQ(UsabilityText(verdict), c.usable) << c.name << ": " << verdict.text;
    }
}

TEST(PrepareCall, NamesEveryMissingConditionInOneMessage) {
    RecordFile record;
    record.path = "r.txt";
    // One sample is enough here, because PrepareCall gathers the conditions and leaves the
    // record's length to the analysis.
    record.samples = {1.0};
    TestConditions options;
    options.rateCode = 5;
    options.voltageFactor1 = 1000.0;
    options.voltageFactor2 = 1.0;
    options.voltageFactor3 = 1.0;
    options.capacitanceCode = 10;
    try {
        PrepareCall(record, options);
        // Reached only when nothing was thrown. Without it the test would pass if the missing
        // condition were accepted.
        ADD_FAILURE() << "no discharge index accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "r.txt: no discharge index (--discharge-index); give them as options");
    }
    // Copied while the record still has no conditions of its own, so that with empty options all
    // four are missing.
    RecordFile scope = record;
    // The note must appear in the message between the list of missing conditions and the closing
    // advice, to tell the user what the file did reveal.
    scope.conditionNotes.push_back("the time column gives 125 MHz");
    try {
        PrepareCall(scope, TestConditions{});
        ADD_FAILURE() << "no conditions accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "r.txt: no sampling rate (--rate), no charging voltage (--voltage or --voltage-factors), "
                               "no source capacitor (--capacitor) and no discharge index (--discharge-index); the "
                               "time column gives 125 MHz; give them as options");
    }
    // The record now supplies the one condition the options lack. The call must combine the two:
    // index 42 from the record, rate code 5 from the options.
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
