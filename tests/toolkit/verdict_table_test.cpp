// Both verdicts on records of every kind that once gave a wrong answer
// called good, and on honest ones: a verdict of good-fit always comes with
// L and R close to the truth, and the circuit fit calls every honest record
// good. COILFIT_VERDICT_TABLE=1 prints the table of verdicts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"
#include "toolkit/analysis.h"
#include "toolkit/record_file.h"
#include "toolkit/simulate.h"

namespace coilfit::toolkit {
namespace {

// A right answer: L within 1 %, R within 0.05 ohm or 5 %, or both within
// three of the sigmas a fit gives.
constexpr double RightLShare = 0.01;
// The wider of the two R limits counts. At 0.5 ohm, 5 % is only 0.025 ohm, so 0.05 ohm holds; at
// 20 ohm the share allows 1 ohm. They meet at 1 ohm.
constexpr double RightROhm = 0.05;
constexpr double RightRShare = 0.05;

struct Truth {
    double L = 0.0;
    double R = 0.0;
};

// One row of the table. Calling make builds the record and fills in the truth to judge it by, so
// nothing is simulated or read until the row's turn comes. The honest flag decides which verdict
// the row must get.
struct Case {
    const char* kind;
    bool honest;
    std::function<AnalysisCall(Truth&)> make;
};

// Without sigmas only the fixed limits apply: for 100 uH and 0.5 ohm that is 1 uH and 0.05 ohm.
// Sigmas can widen a limit but never narrow it.
bool Right(double L, double R, const Truth& t, double sigmaL = 0.0, double sigmaR = 0.0) {
    return std::fabs(L - t.L) <= std::max(RightLShare * t.L, 3.0 * sigmaL) &&
           std::fabs(R - t.R) <= std::max({RightROhm, RightRShare * t.R, 3.0 * sigmaR});
}

// The coil of most rows: 100 uH, 0.5 ohm with 10 pF across it on 10 nF at
// 200 MHz, charged to 1000 V, 0.5 V of noise in 0.25 V steps.
SimulationSetup Coil() {
    SimulationSetup s;
    s.load = 10e-12;
    s.noiseRms = 0.5;
    s.quantum = 0.25;
    return s;
}

// Declares to the analysis the same conditions the samples were simulated with, so the call is
// consistent until a row alters it. The charging voltage travels in the first factor, with the
// other two left at 1.
AnalysisCall CallOf(const SimulationSetup& s, Truth& truth) {
    truth = {s.L, s.R};
    AnalysisCall call;
    call.dischargeIndex = s.dischargeIndex;
    call.rateCode = s.rateCode;
    call.voltageFactor1 = s.chargeVoltage;
    call.voltageFactor2 = 1.0;
    call.voltageFactor3 = 1.0;
    call.capacitanceCode = s.capacitanceCode;
    call.samples = SimulateRecord(s);
    return call;
}

// Two hooks keep what happened apart from what is claimed. The first changes the simulated set-up,
// the second only the finished call, after the samples exist. The wrong capacitor row thus
// simulates code 30 and declares 10. Swapping the steps would lose the mismatch.
std::function<AnalysisCall(Truth&)> Simulated(std::function<void(SimulationSetup&)> change,
                                              std::function<void(AnalysisCall&)> declare = nullptr) {
    // Captures by copy because the returned function outlives this call and its parameters.
    return [=](Truth& truth) {
        SimulationSetup s = Coil();
        change(s);
        AnalysisCall call = CallOf(s, truth);
        // A default of nullptr makes an empty function, and calling that would throw.
        if (declare) declare(call);
        return call;
    };
}

// A record of the physical circuit that ngspice made, with its truth.
std::function<AnalysisCall(Truth&)> Ngspice(const std::string& name) {
    // The truth comes from the JSON directly, while the call goes through the ordinary record
    // reader, so the file's own conditions are what gets analysed, wrong ones included.
    return [=](Truth& truth) {
        const std::string path = std::string(COILFIT_NGSPICE_RECORDS) + "/" + name + ".json";
        const nlohmann::json record = nlohmann::json::parse(cli::testing::ReadFile(path));
        truth = {record["truth"]["L"].get<double>(), record["truth"]["R"].get<double>()};
        return PrepareCall(ReadRecordFile(path, ""), {});
    };
}

// The numbers of the bad rows sit close to limits. With 100 uH and 10 nF the loop is critically
// damped at 200 ohm in total, about 12 of them in the source, so coils of 185 and 200 ohm fall
// just below and just above. The first trough comes some 600 samples after the discharge index of
// 500, near sample 1100: a count of 1000 stops short of it and 1150 ends just past it.
std::vector<Case> Cases() {
    return {
        // Honest records: the right conditions, a ringing inside the record.
        {"clean", true, Simulated([](SimulationSetup& s) { s.noiseRms = 0.0; s.quantum = 0.0; })},
        {"noisy, 0.5 V", true, Simulated([](SimulationSetup&) {})},
        {"noisy, 2 V", true, Simulated([](SimulationSetup& s) { s.noiseRms = 2.0; s.seed = 7; })},
        {"R 0.05 ohm", true, Simulated([](SimulationSetup& s) { s.R = 0.05; })},
        {"R 20 ohm", true, Simulated([](SimulationSetup& s) { s.R = 20.0; })},
        {"30 nF, 470 uH", true, Simulated([](SimulationSetup& s) { s.capacitanceCode = 30; s.L = 470e-6; s.count = 8000; })},
        {"1 mH at 50 MHz", true,
         Simulated([](SimulationSetup& s) { s.L = 1e-3; s.rateCode = 3; s.count = 8000; })},
        {"ngspice clean", true, Ngspice("clean-000")},
        {"ngspice realistic", true, Ngspice("realistic-002")},
        {"ngspice noisy", true, Ngspice("noisy-000")},
        // Records that gave wrong answers called good.
        {"wrong capacitor code", false,
         Simulated([](SimulationSetup& s) { s.capacitanceCode = 30; }, [](AnalysisCall& c) { c.capacitanceCode = 10; })},
        {"discharge index 25 samples late", false,
         Simulated([](SimulationSetup&) {}, [](AnalysisCall& c) { c.dischargeIndex += 25; })},
        {"+5 V baseline offset", false, Simulated([](SimulationSetup& s) { s.offset = 5.0; })},
        {"+30 V baseline offset", false, Simulated([](SimulationSetup& s) { s.offset = 30.0; })},
        {"20 V of noise", false, Simulated([](SimulationSetup& s) { s.noiseRms = 20.0; })},
        {"pulse a third of the charging voltage", false, Simulated([](SimulationSetup& s) { s.chargeVoltage = 333.0; },
                                                                 [](AnalysisCall& c) { c.voltageFactor1 = 1000.0; })},
        {"near critical, R 185 ohm", false, Simulated([](SimulationSetup& s) { s.R = 185.0; })},
        {"near critical, R 200 ohm", false, Simulated([](SimulationSetup& s) { s.R = 200.0; })},
        {"record ends before the first trough", false,
         Simulated([](SimulationSetup& s) { s.R = 5.0; s.count = 1000; })},
        {"record cut off at the trough", false, Simulated([](SimulationSetup& s) { s.count = 1150; })},
        {"clipped at 800 V", false, Simulated([](SimulationSetup& s) { s.clipLevel = 800.0; })},
        {"switch half a sample late", false, Simulated([](SimulationSetup& s) { s.switchDelay = 0.5; })},
        {"iteration limit (ngspice)", false, Ngspice("clean-002")},
        {"wrong capacitor code (ngspice)", false, Ngspice("wrong-capacitor-000")},
        {"late switch (ngspice)", false, Ngspice("late-switch-000")},
        {"offset (ngspice)", false, Ngspice("offset-000")},
        {"clipped (ngspice)", false, Ngspice("clipping-000")},
        {"critically damped (ngspice)", false, Ngspice("critical-000")},
    };
}

// Formats one Markdown row in the column order of the header the test prints: both verdicts with
// their checks, then truth, exported result and circuit fit. Inductances are scaled from henry to
// uH.
std::string Row(const char* kind, const AnalysedRecord& r, const Truth& t) {
    // CheckId::None is shown as a dash and never looked up.
    const auto check = [](CheckId id) { return id == CheckId::None ? std::string("-") : std::string(CheckOf(id).code); };
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%.4g uH, %.4g ohm | %.4g uH, %.4g ohm | %.4g uH, %.4g ohm", t.L * 1e6, t.R,
                  r.exported.L * 1e6, r.exported.R, r.physical.L * 1e6, r.physical.R);
    return std::string("| ") + kind + " | " + VerdictCode(r.verdict.kind) + " | " + check(r.verdict.check) + " | " +
           VerdictCode(r.physicalVerdict.kind) + " | " + check(r.physicalVerdict.check) + " | " + numbers + " |";
}

// Two rules apply to each record. Whatever its kind, a fit called good must be right. Beyond that,
// an honest record must get a good circuit fit, and a bad one must not get a good exported
// verdict. The exported verdict of an honest record may be less than good, and the circuit fit may
// call a bad record good as long as its values are right.
TEST(VerdictTable, AWrongAnswerIsNeverAGoodFitAndAnHonestRecordIs) {
    // Only the variable's presence counts, so setting it to 0 prints the table as well.
    const bool print = std::getenv("COILFIT_VERDICT_TABLE") != nullptr;
    if (print) {
        std::cout << "| record | exported | check | circuit | check | truth | exported | circuit |\n"
                     "|---|---|---|---|---|---|---|---|\n";
    }
    // One workspace serves all rows in turn, so the verdict on a record must not depend on the
    // records analysed before it.
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (const Case& c : Cases()) {
        Truth truth;
        const AnalysedRecord r = AnalyseRecord(*workspace, c.make(truth));
        if (print) std::cout << Row(c.kind, r, truth) << '\n';
        // The exported result is held to the fixed limits alone, whereas the circuit fit below may
        // also use three of its own sigmas.
        if (r.verdict.kind == VerdictKind::GoodFit) {
            EXPECT_TRUE(Right(r.exported.L, r.exported.R, truth)) << c.kind << ": exported " << r.exported.L << ", "
                                                                   << r.exported.R << " called good";
        }
        if (IsGoodFit(r.physicalVerdict)) {
            EXPECT_TRUE(Right(r.physical.L, r.physical.R, truth, r.physical.sigmaL, r.physical.sigmaR)) << c.kind << ": circuit " << r.physical.L << ", "
                                                                   << r.physical.R << " called good";
        }
        if (c.honest) {
            EXPECT_TRUE(IsGoodFit(r.physicalVerdict)) << c.kind << ": " << r.physicalVerdict.text;
        } else {
            EXPECT_NE(r.verdict.kind, VerdictKind::GoodFit) << c.kind << ": " << r.verdict.text;
        }
    }
}

// Honest simulated records of the complete circuit, its load of 100 pF
// slowing the ringing by 0.5 %: the circuit fit calls them good and reads
// the simulated coil within a small part of that.
TEST(VerdictTable, TheCircuitFitReadsHonestSimulatedRecordsToTheTruth) {
    const struct {
        const char* kind;
        std::function<void(SimulationSetup&)> change;
        // For the 100 uH coil, 1e-6 allows 0.1 nH and 1e-4 allows 10 nH. A shift of 0.5 % would be
        // 500 nH, so a fit that ignored the load would fail even the looser limit.
        double relativeL, ohmR;  // largest errors
    } cases[] = {
        {"clean", [](SimulationSetup&) {}, 1e-6, 1e-4},
        {"clean, 2 ns front end, switch 0.3 samples late",
         [](SimulationSetup& s) { s.frontEnd = 2e-9; s.switchDelay = 0.3; }, 1e-6, 1e-4},
        {"noisy, 0.5 V in 0.25 V steps", [](SimulationSetup& s) { s.noiseRms = 0.5; s.quantum = 0.25; }, 1e-4, 3e-3},
        {"noisy, 30 nF, 300 pF, 5 ns front end",
         [](SimulationSetup& s) { s.noiseRms = 1.0; s.capacitanceCode = 30; s.load = 300e-12; s.frontEnd = 5e-9; s.count = 8000; },
         1e-4, 3e-3},
    };
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (const auto& c : cases) {
        // Starts from the plain defaults, not from Coil(), which would add noise and steps and
        // lower the load to 10 pF.
        SimulationSetup s;
        c.change(s);
        Truth truth;
        const AnalysedRecord r = AnalyseRecord(*workspace, CallOf(s, truth));
        EXPECT_TRUE(IsGoodFit(r.physicalVerdict)) << c.kind << ": " << r.physicalVerdict.text;
        EXPECT_NEAR(r.physical.L, truth.L, c.relativeL * truth.L) << c.kind;
        EXPECT_NEAR(r.physical.R, truth.R, c.ohmR) << c.kind;
        // The load must be recovered too, within 1 pF of 100 pF or 3 pF of 300 pF, so a right L
        // cannot come from a wrong split between coil and load.
        EXPECT_NEAR(r.physical.Cx, s.load, 0.01 * s.load) << c.kind;
        EXPECT_LT(r.physical.fitQuality, 1.5) << c.kind;
    }
}

}  // namespace
}  // namespace coilfit::toolkit
