// The circuit fit's C interface in libcoilfit_circuit, called as a C host
// calls it: the same results as the tool's circuit fit and verdict over the
// corpus, the refusals, and what the conditions' own sigmas and gain do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit_exports/circuit_cases.h"
#include "circuit_exports/corpus.h"
#include "circuit_exports/fixed_text.h"
#include "coilfit_circuit.h"
#include "toolkit/analysis.h"
#include "toolkit/verdict.h"

namespace {

using coilfit::testing::CircuitCase;

const std::vector<std::string> Corpus = {COILFIT_CIRCUIT_CORPUS};

coilfit_circuit_result Fit(const coilfit_circuit_problem& problem) {
    coilfit_circuit_result result = coilfit::testing::FreshResult();
    const int status = coilfit_fit_circuit(&problem, &result);
    EXPECT_EQ(status, result.status);
    return result;
}

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The tool's message cut to the interface's buffer (the corpus' messages all fit).
std::string Truncated(const std::string& text) { return text.substr(0, sizeof(coilfit_circuit_result{}.message) - 1); }

TEST(CircuitInterface, GivesTheToolsCircuitFitAndVerdictOnEveryRecordOfTheCorpus) {
    int records = 0, good = 0;
    for (const std::string& folder : Corpus) {
        for (const std::string& path : coilfit::testing::CorpusFiles(folder)) {
            SCOPED_TRACE(path);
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
                EXPECT_EQ(r.L, 0.0);
                EXPECT_EQ(r.sigmaL, 0.0);
            }
            ++records;
            good += r.good;
        }
    }
    EXPECT_GE(records, 30);
    EXPECT_GT(good, 0);
}

// The result's texts: whole UTF-8 characters, terminated, the rest cleared,
// at the lengths around the buffer's (8 bytes here, 7 of text).
TEST(FixedText, CutsBeforeACharacterThatDoesNotFitWhole) {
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
        std::memset(buffer, 'x', sizeof buffer);
        coilfit::circuit_exports::CopyText(buffer, c.text);
        EXPECT_STREQ(buffer, c.kept) << c.name;
        for (std::size_t k = std::strlen(buffer); k < sizeof buffer; ++k) EXPECT_EQ(buffer[k], '\0') << c.name;
    }
}

// Conditions the exported call has no codes for: no exported analysis runs,
// and the interface gives FitCircuit's result on the bare problem.
TEST(CircuitInterface, ConditionsBeyondTheExportedCallsGiveFitCircuitOnTheBareProblem) {
    CircuitCase c = coilfit::testing::SyntheticCase();
    const struct {
        const char* name;
        double rate, charge, capacitor, source;
    } conditions[] = {{"125 MHz", 125e6, 1000.0, 10e-9, 0.0},
                      {"999.5 V", 200e6, 999.5, 10e-9, 0.0},
                      {"10.000001 nF", 200e6, 1000.0, 10.000001e-9, 0.0},
                      {"a 10 ohm source", 200e6, 1000.0, 10e-9, 10.0}};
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
        bare.sourceResistance = k.source == 0.0 ? 12.0 : k.source;
        bare.dischargeIndex = c.dischargeIndex;
        const coilfit::circuit::CircuitResult fit = coilfit::circuit::FitCircuit(bare);
        ASSERT_EQ(fit.status, coilfit::circuit::CircuitStatus::Fitted) << fit.message;
        EXPECT_EQ(r.status, COILFIT_CIRCUIT_FITTED) << r.message;
        EXPECT_TRUE(SameBits(r.L, fit.L) && SameBits(r.R, fit.R) && SameBits(r.Cx, fit.Cx) &&
                    SameBits(r.sigmaL, fit.sigmaL))
            << r.L << " " << fit.L;
    }
}

TEST(CircuitInterface, RefusesEachMalformedCallWithItsStatusAndWritesNoRefusedResult) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    for (const coilfit::testing::RefusedCall& call : coilfit::testing::RefusedCalls()) {
        SCOPED_TRACE(call.name);
        coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        call.spoil(problem, result);
        const coilfit_circuit_result before = result;
        const int status = coilfit_fit_circuit(call.nullProblem ? nullptr : &problem, call.nullResult ? nullptr : &result);
        EXPECT_EQ(status, call.status) << coilfit_circuit_status_text(status);
        if (call.verdict == nullptr) {
            EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0) << "a refused result was written";
            continue;
        }
        EXPECT_EQ(result.status, call.status);
        EXPECT_STREQ(result.verdict, call.verdict);
        EXPECT_EQ(std::string(result.message).rfind(std::string(call.verdict) + ": ", 0), 0u) << result.message;
        EXPECT_EQ(result.good, 0);
        EXPECT_EQ(result.L, 0.0);
        // Every byte after the message's terminator is cleared too.
        const std::size_t length = std::strlen(result.message);
        for (std::size_t k = length; k < sizeof result.message; ++k) EXPECT_EQ(result.message[k], '\0');
    }
}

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

// A known gain: the record divided by it is the coil's voltage. Its sigma
// and the source's widen sigma as the fit's own voltage accuracy does and
// as the source resistance moves R.
TEST(CircuitInterface, KnownGainAndTheSigmasOfTheConditionsEnterTheResult) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    const coilfit_circuit_problem plain = coilfit::testing::ProblemOf(c);
    const coilfit_circuit_result base = Fit(plain);
    ASSERT_EQ(base.status, COILFIT_CIRCUIT_FITTED) << base.message;
    ASSERT_EQ(base.good, 1) << base.message;

    CircuitCase doubled = c;
    for (double& v : doubled.samples) v *= 2.0;
    coilfit_circuit_problem scaled = coilfit::testing::ProblemOf(doubled);
    scaled.gain = 2.0;
    const coilfit_circuit_result g = Fit(scaled);
    ASSERT_EQ(g.status, COILFIT_CIRCUIT_FITTED) << g.message;
    EXPECT_NEAR(g.L, base.L, 1e-3 * base.sigmaL);
    EXPECT_NEAR(g.R, base.R, 1e-3 * base.sigmaR);
    EXPECT_NEAR(g.Cx, base.Cx, 1e-3 * base.sigmaCx + 1e-18);

    coilfit_circuit_problem uncertain = plain;
    uncertain.sigmaGain = 2e-3;
    const coilfit_circuit_result u = Fit(uncertain);
    ASSERT_EQ(u.status, COILFIT_CIRCUIT_FITTED);
    EXPECT_EQ(u.L, base.L);
    EXPECT_NEAR(u.sigmaL, std::hypot(base.sigmaL, 2e-3 * base.L), 1e-3 * u.sigmaL);

    // The source's sigma: the shifts of a fit with the source one sigma
    // larger, here fitted without the exported analysis' start, which barely
    // moves them; and the damping the rule rests on, R moving by the
    // source's shift the other way.
    coilfit_circuit_problem source = plain, larger = plain;
    source.sigmaSourceResistance = 0.1;
    larger.sourceResistance = 12.1;
    const coilfit_circuit_result s = Fit(source), l = Fit(larger);
    ASSERT_EQ(s.status, COILFIT_CIRCUIT_FITTED);
    ASSERT_EQ(l.status, COILFIT_CIRCUIT_FITTED);
    EXPECT_EQ(s.L, base.L);
    EXPECT_NEAR(l.R - base.R, -0.1, 0.01);
    EXPECT_NEAR(s.sigmaR, std::hypot(base.sigmaR, l.R - base.R), 1e-2 * s.sigmaR);
    EXPECT_NEAR(s.sigmaL, std::hypot(base.sigmaL, l.L - base.L), 1e-2 * s.sigmaL);
    EXPECT_NEAR(s.sigmaCx, std::hypot(base.sigmaCx, l.Cx - base.Cx), 1e-2 * s.sigmaCx);
    EXPECT_GE(s.correlationLR, -1.0);
    EXPECT_LE(s.correlationLR, 1.0);
}

// Calls from eight threads at once give the bits of the same calls made one
// after another.
TEST(CircuitInterface, EightThreadsAtOnceGiveTheBitsOfOneAfterAnother) {
    // The ideal-loop record and the synthetic record: clean fits that take long enough to overlap.
    std::vector<CircuitCase> cases = coilfit::testing::CorpusCases(Corpus.back());
    cases.push_back(coilfit::testing::SyntheticCase());
    std::vector<coilfit_circuit_result> serial;
    for (const CircuitCase& c : cases) serial.push_back(Fit(coilfit::testing::ProblemOf(c)));
    constexpr int Threads = 8;
    std::vector<std::vector<coilfit_circuit_result>> parallel(Threads, std::vector<coilfit_circuit_result>(cases.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < cases.size(); ++k) {
                // Each thread its own order, so different records overlap.
                const std::size_t i = (k + static_cast<std::size_t>(t)) % cases.size();
                const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(cases[i]);
                parallel[static_cast<std::size_t>(t)][i] = coilfit::testing::FreshResult();
                coilfit_fit_circuit(&problem, &parallel[static_cast<std::size_t>(t)][i]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < Threads; ++t) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(std::memcmp(&parallel[static_cast<std::size_t>(t)][i], &serial[i], sizeof serial[i]), 0)
                << "thread " << t << ", " << cases[i].name;
        }
    }
}

}  // namespace
