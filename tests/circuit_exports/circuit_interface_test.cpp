// The circuit fit's C interface in libcoilfit_circuit, called as a C host
// calls it: the same results as the tool's circuit fit and verdict over the
// corpus, the refusals, and the set-up as the tool takes it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "circuit/circuit_fit.h"
#include "circuit_exports/circuit_cases.h"
#include "circuit_exports/corpus.h"
#include "circuit_exports/fixed_text.h"
#include "cli/tool_runner.h"
#include "coilfit_circuit.h"
#include "conditioning/run_analysis.h"
#include "toolkit/analysis.h"
#include "toolkit/report.h"
#include "toolkit/verdict.h"

namespace {

using coilfit::testing::CircuitCase;

// The build supplies the list of folders, and its order matters: the first must hold the record
// PhysicalRecord reads, and the last supplies the records for the threads.
const std::vector<std::string> Corpus = {COILFIT_CIRCUIT_CORPUS};

// The result starts out filled with a pattern, so a field the call does not write shows up as
// nonsense rather than as a plausible 0. A status that differs from the one in the result is
// reported without stopping, and the caller still gets the result.
coilfit_circuit_result Fit(const coilfit_circuit_problem& problem) {
    coilfit_circuit_result result = coilfit::testing::FreshResult();
    const int status = coilfit_fit_circuit(&problem, &result);
    EXPECT_EQ(status, result.status);
    return result;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal, and also usable on NaN, which == never
// finds equal to itself.
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The tool's message cut to the interface's buffer (the corpus' messages all fit).
std::string Truncated(const std::string& text) { return text.substr(0, sizeof(coilfit_circuit_result{}.message) - 1); }

// Runs the tool's analysis first and builds the interface's problem from the samples, index and
// settings found after it, so both sides work on the same conditions. Verdict, message and status
// are compared for each record, the numbers according to the status.
TEST(CircuitInterface, GivesTheToolsCircuitFitAndVerdictOnEveryRecordOfTheCorpus) {
    int records = 0, good = 0;
    for (const std::string& folder : Corpus) {
        for (const std::string& path : coilfit::testing::CorpusFiles(folder)) {
            SCOPED_TRACE(path);
            // A new workspace for each record, so nothing can carry over from the one before.
            auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
            const coilfit::toolkit::AnalysedRecord tool =
                coilfit::toolkit::AnalyseRecord(*workspace, coilfit::testing::CorpusCall(path));
            CircuitCase c;
            c.samples = tool.call.samples;
            c.sampleRate = workspace->settings.sampleRate;
            c.chargeVoltage = workspace->settings.chargeVoltage;
            c.sourceCapacitance = workspace->settings.sourceCapacitance;
            c.dischargeIndex = tool.call.dischargeIndex;
            const coilfit_circuit_result r = Fit(coilfit::testing::ProblemOf(c));

            const coilfit::circuit::CircuitResult& p = tool.physical;
            EXPECT_STREQ(r.verdict, coilfit::toolkit::VerdictCode(tool.physicalVerdict.kind));
            EXPECT_EQ(r.message, Truncated(tool.physicalVerdict.text));
            EXPECT_EQ(r.good, coilfit::toolkit::IsGoodFit(tool.physicalVerdict) ? 1 : 0);
            EXPECT_STREQ(coilfit_circuit_status_text(r.status), coilfit::circuit::CircuitStatusCode(p.status));
            // A fit that did not converge still reports its numbers, and they must agree as
            // closely as those of a finished one.
            if (r.status == COILFIT_CIRCUIT_FITTED || r.status == COILFIT_CIRCUIT_NO_CONVERGENCE) {
                const struct {
                    const char* name;
                    double c, tool;
                } fields[] = {{"L", r.L, p.L},
                              {"R", r.R, p.R},
                              {"Cx", r.Cx, p.Cx},
                              {"V0", r.V0, p.V0},
                              {"sigmaL", r.sigmaL, p.sigmaL},
                              {"sigmaR", r.sigmaR, p.sigmaR},
                              {"sigmaCx", r.sigmaCx, p.sigmaCx},
                              {"correlationLR", r.correlationLR, p.correlationLR},
                              {"fitQuality", r.fitQuality, p.fitQuality},
                              {"ringingFrequency", r.ringingFrequency, p.ringingFrequency}};
                for (const auto& f : fields) EXPECT_TRUE(SameBits(f.c, f.tool)) << f.name << ": " << f.c << " against " << f.tool;
            } else {
                // The result was filled with 0xA5 before the call, so a 0 here shows that the call
                // wrote it.
                EXPECT_EQ(r.L, 0.0);
                EXPECT_EQ(r.sigmaL, 0.0);
            }
            ++records;
            good += r.good;
        }
    }
    // Without these two floors an empty folder, or a corpus in which no fit is good, would pass
    // with nothing compared.
    EXPECT_GE(records, 30);
    EXPECT_GT(good, 0);
}

// The result's texts: whole UTF-8 characters, terminated, the rest cleared,
// at the lengths around the buffer's (8 bytes here, 7 of text).
TEST(FixedText, CutsBeforeACharacterThatDoesNotFitWhole) {
    // The rule traced on two rows: six letters and the two-byte ohm sign need 8 bytes, one more
    // than the 7 there are, so the whole sign goes and six letters stay; five letters and the same
    // sign need exactly 7, and all of it stays.
    const struct {
        const char* name;
        const char* text;
        const char* kept;
    } cases[] = {
        {"shorter", "abc", "abc"},
        {"exactly seven bytes", "abcdefg", "abcdefg"},
        {"eight bytes", "abcdefgh", "abcdefg"},
        {"a two-byte ohm sign ending at byte 7", "abcde\u03a9", "abcde\u03a9"},
        {"a two-byte ohm sign across the cut", "abcdef\u03a9", "abcdef"},
        {"a three-byte character across the cut", "abcde\u2014", "abcde"},
        {"a four-byte character across the cut", "abcd\U0001F600", "abcd"},
        {"nothing but characters too wide", "\U0001F600\U0001F600", "\U0001F600"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        char buffer[8];
        // Filled with a letter first, so that a byte the copy leaves alone is caught by the loop
        // below.
        std::memset(buffer, 'x', sizeof buffer);
        coilfit::circuit_exports::CopyText(buffer, c.text);
        EXPECT_STREQ(buffer, c.kept) << c.name;
        // Starts at the terminator and runs to the end of the buffer, so the tail is checked as
        // well as the text.
        for (std::size_t k = std::strlen(buffer); k < sizeof buffer; ++k) EXPECT_EQ(buffer[k], '\0') << c.name;
    }
}

// Conditions the exported call has no codes for: no exported analysis runs,
// and the interface gives FitCircuit's result on the bare problem.
TEST(CircuitInterface, ConditionsBeyondTheExportedCallsGiveFitCircuitOnTheBareProblem) {
    // The samples stay those of the synthetic record while the declared conditions change, so the
    // fitted values need not be 100 uH and 0.5 ohm. What counts is that both routes read the same
    // numbers from the same input.
    CircuitCase c = coilfit::testing::SyntheticCase();
    const struct {
        const char* name;
        double rate, charge, capacitor, source;
    } conditions[] = {{"125 MHz", 125e6, 1000.0, 10e-9, 0.0},
                      {"999.5 V", 200e6, 999.5, 10e-9, 0.0},
                      {"10.000001 nF", 200e6, 1000.0, 10.000001e-9, 10.0}};
    for (const auto& k : conditions) {
        SCOPED_TRACE(k.name);
        c.sampleRate = k.rate;
        c.chargeVoltage = k.charge;
        c.sourceCapacitance = k.capacitor;
        coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        problem.sourceResistance = k.source;
        const coilfit_circuit_result r = Fit(problem);

        coilfit::circuit::CircuitProblem bare;
        bare.samples = c.samples;
        bare.sampleRate = k.rate;
        bare.chargeVoltage = k.charge;
        bare.sourceCapacitance = k.capacitor;
        // In the C problem a source resistance of 0 means the standard one, while the bare problem
        // is given the 12 ohm outright. The third row passes its 10 ohm to both.
        bare.sourceResistance = k.source == 0.0 ? 12.0 : k.source;
        bare.dischargeIndex = c.dischargeIndex;
        const coilfit::circuit::CircuitResult fit = coilfit::circuit::FitCircuit(bare);
        // A comparison of two fits that both failed would show nothing, so the test ends here if
        // the bare one did not succeed.
        ASSERT_EQ(fit.status, coilfit::circuit::CircuitStatus::Fitted) << fit.message;
        EXPECT_EQ(r.status, COILFIT_CIRCUIT_FITTED) << r.message;
        EXPECT_TRUE(SameBits(r.L, fit.L) && SameBits(r.R, fit.R) && SameBits(r.Cx, fit.Cx) &&
                    SameBits(r.sigmaL, fit.sigmaL))
            << r.L << " " << fit.L;
    }
}

// Each row spoils a fresh copy of the valid problem and a fresh result, so one row's fault cannot
// reach the next. The case is declared outside the loop because the problems point into its
// samples.
TEST(CircuitInterface, RefusesEachMalformedCallWithItsStatusAndWritesNoRefusedResult) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    for (const coilfit::testing::RefusedCall& call : coilfit::testing::RefusedCalls()) {
        SCOPED_TRACE(call.name);
        coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        call.spoil(problem, result);
        // Taken after the spoiling, which may itself change the result's size; a copy made earlier
        // would differ even if the call wrote nothing.
        const coilfit_circuit_result before = result;
        const int status = coilfit_fit_circuit(call.nullProblem ? nullptr : &problem, call.nullResult ? nullptr : &result);
        EXPECT_EQ(status, call.status) << coilfit_circuit_status_text(status);
        // These rows leave the call no result it may write, because the pointer is null or the
        // size is not one it knows. The comparison takes in the whole struct, so a single written
        // byte fails it.
        if (call.verdict == nullptr) {
            EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0) << "a refused result was written";
            continue;
        }
        EXPECT_EQ(result.status, call.status);
        EXPECT_STREQ(result.verdict, call.verdict);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with its verdict code, as in "negative-count: ".
        EXPECT_EQ(std::string(result.message).rfind(std::string(call.verdict) + ": ", 0), 0u) << result.message;
        EXPECT_EQ(result.good, 0);
        EXPECT_EQ(result.L, 0.0);
        // Every byte after the message's terminator is cleared too.
        const std::size_t length = std::strlen(result.message);
        for (std::size_t k = length; k < sizeof result.message; ++k) EXPECT_EQ(result.message[k], '\0');
    }
}

// The last three rows are numbers that name no status, on both sides of zero and at the far
// negative end; they must give the fallback text, not a null pointer or a neighbour's name.
TEST(CircuitInterface, StatusTextNamesEveryStatusAndNoOther) {
    const struct {
        int status;
        const char* text;
    } statuses[] = {{COILFIT_CIRCUIT_FITTED, "fitted"},
                    {COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
                    {COILFIT_CIRCUIT_RECORD_TOO_SHORT, "record-too-short"},
                    {COILFIT_CIRCUIT_NO_RINGING, "no-ringing"},
                    {COILFIT_CIRCUIT_TOO_FEW_SAMPLES_PER_PERIOD, "too-few-samples-per-period"},
                    {COILFIT_CIRCUIT_NO_CONVERGENCE, "no-convergence"},
                    {COILFIT_CIRCUIT_NON_FINITE_RESULT, "non-finite-result"},
                    {COILFIT_CIRCUIT_NULL_POINTER, "null-pointer"},
                    {COILFIT_CIRCUIT_UNKNOWN_SIZE, "unknown-size"},
                    {COILFIT_CIRCUIT_NEGATIVE_COUNT, "negative-count"},
                    {COILFIT_CIRCUIT_TOO_MANY_SAMPLES, "too-many-samples"},
                    {COILFIT_CIRCUIT_OUT_OF_MEMORY, "out-of-memory"},
                    {7, "unknown-status"},
                    {-6, "unknown-status"},
                    {INT32_MIN, "unknown-status"}};
    for (const auto& s : statuses) EXPECT_STREQ(coilfit_circuit_status_text(s.status), s.text) << s.status;
}

// One ngspice record of the physical circuit with its conditions, as the
// tool reads them.
struct RecordWithConditions {
    std::string path;
    // The call goes to the tool and the case to the interface; both hold the same samples and
    // discharge index.
    coilfit::toolkit::AnalysisCall call;
    CircuitCase c;
};

// Decodes rate, charge and capacitance from the call's codes with the library's own functions,
// without running an analysis. The case's result stays zeroed, since only its samples and
// conditions are used.
RecordWithConditions PhysicalRecord() {
    RecordWithConditions r;
    r.path = Corpus.front() + "/realistic-000.json";
    r.call = coilfit::testing::CorpusCall(r.path);
    r.c.samples = r.call.samples;
    r.c.sampleRate = coilfit::SampleRateFromCode(r.call.rateCode);
    r.c.chargeVoltage =
        coilfit::ChargeVoltageFromFactors(r.call.voltageFactor1, r.call.voltageFactor2, r.call.voltageFactor3);
    r.c.sourceCapacitance = coilfit::SourceCapacitanceFromCode(r.call.capacitanceCode);
    r.c.dischargeIndex = r.call.dischargeIndex;
    return r;
}

// Overwrites the four zeros ProblemOf leaves with the set-up's values. The problem still points
// into the case's samples, so the case must outlive it.
coilfit_circuit_problem ProblemWith(const CircuitCase& c, const coilfit::circuit::CircuitSetup& setup) {
    coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
    problem.sourceResistance = setup.sourceResistance;
    problem.sigmaSourceResistance = setup.sigmaSourceResistance;
    problem.gain = setup.gain;
    problem.sigmaGain = setup.sigmaGain;
    return problem;
}

// The set-ups the interface is checked on: each with the tool's fit of it.
const struct SetupCase {
    const char* name;
    // Given as source resistance, its sigma, gain, its sigma. A sigma of 0 takes that value as
    // exact, so it adds nothing to the sigmas of the fit.
    coilfit::circuit::CircuitSetup setup;
} SetupCases[] = {
    {"standard, with sigmas", {12.0, 0.05, 1.0, 2e-3}},
    {"calibrated", {12.31, 0.004, 1.0021, 1e-4}},
    {"exact, off the standard", {11.6, 0.0, 0.995, 0.0}},
    {"sigma of the source alone", {12.2, 0.1, 1.0, 0.0}},
};

// The set-up enters the model as the tool's does: the record is not divided
// by the gain, the exported analysis still starts the fit on a source other
// than 12 ohm, and the sigmas are carried through the model; every value
// and the verdict are the tool's to the bit.
TEST(CircuitInterface, TheSetUpGivesTheToolsCircuitFitOfThatSetUp) {
    // One record serves all the set-ups. It is fitted first with the set-up fields at 0, and this
    // standard result is the yardstick for the checks at the end of the loop, which is why it has
    // to be a good fit before they mean anything.
    const RecordWithConditions record = PhysicalRecord();
    const coilfit_circuit_result standard = Fit(coilfit::testing::ProblemOf(record.c));
    ASSERT_EQ(standard.good, 1) << standard.message;
    for (const SetupCase& k : SetupCases) {
        SCOPED_TRACE(k.name);
        auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
        const coilfit::toolkit::AnalysedRecord tool =
            coilfit::toolkit::AnalyseRecord(*workspace, record.call, {}, coilfit::toolkit::Setup{"", k.setup});
        // The tool gets the set-up as an argument beside the record's call, the interface gets it
        // as fields of the problem; neither changes the samples.
        const coilfit_circuit_result r = Fit(ProblemWith(record.c, k.setup));
        ASSERT_EQ(r.status, COILFIT_CIRCUIT_FITTED) << r.message;
        const coilfit::circuit::CircuitResult& p = tool.physical;
        const struct {
            const char* name;
            double c, tool;
        } fields[] = {{"L", r.L, p.L},
                      {"R", r.R, p.R},
                      {"Cx", r.Cx, p.Cx},
                      {"V0", r.V0, p.V0},
                      {"sigmaL", r.sigmaL, p.sigmaL},
                      {"sigmaR", r.sigmaR, p.sigmaR},
                      {"sigmaCx", r.sigmaCx, p.sigmaCx},
                      {"correlationLR", r.correlationLR, p.correlationLR},
                      {"fitQuality", r.fitQuality, p.fitQuality}};
        for (const auto& f : fields) {
            EXPECT_TRUE(SameBits(f.c, f.tool)) << f.name << ": " << f.c << " against " << f.tool;
        }
        EXPECT_STREQ(r.verdict, coilfit::toolkit::VerdictCode(tool.physicalVerdict.kind));
        EXPECT_EQ(r.message, Truncated(tool.physicalVerdict.text));
        // And the set-up did enter: a source or gain off the standard moves
        // the values, a sigma larger than the record's own widens theirs.
        if (k.setup.sourceResistance != 12.0 || k.setup.gain != 1.0) {
            // Any difference will do, however small. The first set-up differs from the standard in
            // its sigmas alone and skips this check.
            EXPECT_NE(r.L, standard.L);
        }
        // Independent sigmas add in quadrature: if the source's sigma passes fully into R and
        // exceeds the record's own, the total is at least 1.41 times the latter. The factor 1.2
        // leaves room below that. A set-up with a smaller sigma is not checked, because its effect
        // could be too slight to see.
        if (k.setup.sigmaSourceResistance > standard.sigmaR) {
            EXPECT_GT(r.sigmaR, 1.2 * standard.sigmaR);
        }
        // The gain's sigma is relative, so it is multiplied by L to compare the two in henries:
        // 2e-3 on 100 uH is 0.2 uH. A sigma of 0 never passes this test.
        if (k.setup.sigmaGain * standard.L > standard.sigmaL) {
            EXPECT_GT(r.sigmaL, 1.2 * standard.sigmaL);
        }
    }
}

// The same through the tool's own options, as a user gives them.
TEST(CircuitInterface, AgreesWithAnalyseGivenTheSameSourceResistanceAndGain) {
    // Skips before the corpus is read, so a build without the tool reports the test as skipped and
    // not as failed.
    if (coilfit::cli::testing::ToolPath().empty()) GTEST_SKIP() << "built without the tool";
    const RecordWithConditions record = PhysicalRecord();
    for (const SetupCase& k : SetupCases) {
        SCOPED_TRACE(k.name);
        const coilfit::circuit::CircuitSetup& s = k.setup;
        // Joins value and sigma with a comma, as one argument. The digits have to read back to the
        // same double, or the exact comparisons below would fail on the text and not on the fit.
        const auto option = [](double value, double sigma) {
            return coilfit::toolkit::RoundTrip(value) + "," + coilfit::toolkit::RoundTrip(sigma);
        };
        const coilfit::cli::testing::ToolRun run = coilfit::cli::testing::RunTool(
            {"analyse", record.path, "--json", "--source-resistance",
             option(s.sourceResistance, s.sigmaSourceResistance), "--gain", option(s.gain, s.sigmaGain)});
        // Ends the test on a failed run, showing the tool's error text, before its output is
        // parsed as JSON.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const nlohmann::json physical = nlohmann::json::parse(run.out).at("physical");
        const coilfit_circuit_result r = Fit(ProblemWith(record.c, s));
        // Confirms that the options reached the fit with no rounding on the way; otherwise the two
        // sides would be fitting different set-ups.
        EXPECT_EQ(physical.at("setup").at("sourceResistance").get<double>(), s.sourceResistance);
        EXPECT_EQ(physical.at("setup").at("gain").get<double>(), s.gain);
        const struct {
            const char* name;
            double c;
        } fields[] = {{"L", r.L}, {"R", r.R}, {"Cx", r.Cx}, {"sigmaL", r.sigmaL}, {"sigmaR", r.sigmaR},
                      {"sigmaCx", r.sigmaCx}};
        for (const auto& f : fields) {
            // The tool's number has been printed and parsed again, so this also holds its JSON to
            // enough digits to restore each double exactly.
            EXPECT_TRUE(SameBits(f.c, physical.at(f.name).get<double>())) << f.name << ": " << f.c << " against "
                                                                          << physical.at(f.name);
        }
        EXPECT_EQ(r.verdict, physical.at("verdict").at("code").get<std::string>());
    }
}

// Calls from eight threads at once give the bits of the same calls made one
// after another.
TEST(CircuitInterface, EightThreadsAtOnceGiveTheBitsOfOneAfterAnother) {
    // The ideal-loop record and the synthetic record: clean fits that take long enough to overlap.
    std::vector<CircuitCase> cases = coilfit::testing::CorpusCases(Corpus.back());
    cases.push_back(coilfit::testing::SyntheticCase());
    // The yardstick is made first, on this thread alone, before any other thread starts.
    std::vector<coilfit_circuit_result> serial;
    for (const CircuitCase& c : cases) serial.push_back(Fit(coilfit::testing::ProblemOf(c)));
    constexpr int Threads = 8;
    // All slots exist before the first thread starts and the vectors are not resized afterwards.
    // Each thread writes only to its own row, so no lock is needed.
    std::vector<std::vector<coilfit_circuit_result>> parallel(Threads, std::vector<coilfit_circuit_result>(cases.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, because the loop goes on changing it; the rest
        // is captured by reference and stays valid until the joins below.
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < cases.size(); ++k) {
                // Each thread its own order, so different records overlap.
                const std::size_t i = (k + static_cast<std::size_t>(t)) % cases.size();
                // With five cases, thread 3 would take 3, 4, 0, 1, 2: each case once, in its own
                // slot whatever the order.
                const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(cases[i]);
                // The same fill as in the serial calls, so bytes the call leaves alone are equal
                // on both sides and only real differences show.
                parallel[static_cast<std::size_t>(t)][i] = coilfit::testing::FreshResult();
                // Called directly and not through Fit, which holds a test expectation. The
                // returned status is not kept, since the result has its own and that is compared
                // below.
                coilfit_fit_circuit(&problem, &parallel[static_cast<std::size_t>(t)][i]);
            }
        });
    }
    // The comparison may start only when every thread has finished writing.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < Threads; ++t) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Compares whole structs, so the texts and their cleared tails must match as well as
            // the numbers.
            EXPECT_EQ(std::memcmp(&parallel[static_cast<std::size_t>(t)][i], &serial[i], sizeof serial[i]), 0)
                << "thread " << t << ", " << cases[i].name;
        }
    }
}

}  // namespace
