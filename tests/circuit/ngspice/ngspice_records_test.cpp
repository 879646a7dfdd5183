// The circuit fit on records of the physical circuit that ngspice made
// (records/, written by make_records.py --set ci, and the lumped coils of
// pairs/, by --set pairs --split ci): each kind of record keeps
// its errors within bounds a few times the fit's typical error, so a broken
// model, start or solver shows while noise does not.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ngspice_record.h"

namespace coilfit::ngspice {
namespace {

using circuit::CircuitStatus;

enum class Expect { Fit, Refusal, Either };

// The tool's verdict on the circuit fit: honest records are good fits, wrong
// answers never; kinds whose verdict depends on the checks a verdict makes
// (clipping, offset, a switch away from its index) are left open.
enum class Judged { Good, NotGood, Open };

// What a record of each kind must satisfy; a bound of 0 is not checked. The
// bounds sit a few times above the worst record of the 430-record accuracy
// set (RESULTS.md); the exported analysis' ideal-loop fit breaks them all.
struct KindBounds {
    const char* kind;
    Expect expect;
    Judged judged;
    double maxLErrorPercent;  // |L error|
    double maxRError;         // |R error|, ohm
    double maxSigmas;         // truth within this many reported sigma of L and of R
    double minFitQuality;     // fit quality: rms residual over the pre-trigger noise
    double maxFitQuality;
};

constexpr KindBounds Bounds[] = {
    // kind              expect            verdict           L %    R ohm  sigmas quality
    // Noise-free: the noise is only its floor, so the fit quality is not bounded.
    {"clean",            Expect::Fit,      Judged::Good,     0.005, 0.001, 4.0,   0.0, 0.0},
    {"realistic",        Expect::Fit,      Judged::Good,     0.1,   0.03,  4.0,   0.7, 1.5},
    {"offset",           Expect::Fit,      Judged::Open,     0.1,   0.03,  4.0,   0.7, 1.5},
    {"late-switch",      Expect::Fit,      Judged::Open,     0.1,   0.03,  4.0,   0.7, 1.5},
    {"clipping",         Expect::Fit,      Judged::Open,     0.2,   0.1,   4.0,   0.7, 1.5},
    // sigma(R) grows with L: up to 0.6 ohm at 8 mH and 1 % noise.
    {"noisy",            Expect::Fit,      Judged::Good,     0.5,   0.5,   4.0,   0.7, 1.5},
    {"critical",         Expect::Fit,      Judged::Open,     0.5,   0.5,   4.0,   0.7, 1.5},
    // A front end the model does not contain: small errors, sigma a little short.
    {"second-order",     Expect::Fit,      Judged::Open,     0.5,   0.1,   8.0,   0.7, 1.5},
    // The model does not describe the record, and the fit says so.
    {"wrong-capacitor",  Expect::Either,   Judged::NotGood,  0.0,   0.0,   0.0,   3.0, 0.0},
    {"short",            Expect::Refusal,  Judged::NotGood,  0.0,   0.0,   0.0,   0.0, 0.0},
    // Lumped coils of the pairs (pairs/, --set pairs --split ci): the nominal set-up and a
    // realistic digitiser, so the realistic records' bounds.
    {"nominal",          Expect::Fit,      Judged::Good,     0.1,   0.03,  4.0,   0.7, 1.5},
    {"lumped",           Expect::Fit,      Judged::Good,     0.1,   0.03,  4.0,   0.7, 1.5},
};

const KindBounds* BoundsOf(const std::string& kind) {
    for (const KindBounds& b : Bounds) {
        if (kind == b.kind) return &b;
    }
    return nullptr;
}

std::vector<std::string> Records() { return RecordFiles(COILFIT_NGSPICE_RECORDS); }

// The pairs' records whose model the circuit fit holds: lumped coils on the nominal set-up.
std::vector<std::string> LumpedPairRecords() {
    std::vector<std::string> files;
    for (const std::string& file : RecordFiles(COILFIT_NGSPICE_PAIRS)) {
        const std::string name = std::filesystem::path(file).filename().string();
        if (name.rfind("nominal-", 0) == 0 || name.rfind("lumped-", 0) == 0) files.push_back(file);
    }
    return files;
}

class NgspiceRecord : public ::testing::TestWithParam<std::string> {};

TEST_P(NgspiceRecord, ErrorsWithinTheBoundsOfItsKind) {
    const RecordOutcome o = AnalyseRecord(GetParam());
    const KindBounds* bounds = BoundsOf(o.truth.kind);
    ASSERT_NE(bounds, nullptr) << "unknown kind " << o.truth.kind;
    const circuit::CircuitResult& c = o.circuit;
    SCOPED_TRACE(::testing::Message() << "status " << circuit::CircuitStatusCode(c.status) << " (" << c.message
                                      << "), L " << c.L << " for " << o.truth.L << ", R " << c.R << " for "
                                      << o.truth.R << ", fit quality " << c.fitQuality << ", verdict "
                                      << o.circuitVerdict);
    if (bounds->judged == Judged::Good) {
        EXPECT_EQ(o.circuitVerdict, "good-fit");
    }
    if (bounds->judged == Judged::NotGood) {
        EXPECT_NE(o.circuitVerdict, "good-fit");
    }
    if (bounds->expect == Expect::Fit) {
        ASSERT_EQ(c.status, CircuitStatus::Fitted);
    }
    if (bounds->expect == Expect::Refusal) {
        EXPECT_NE(c.status, CircuitStatus::Fitted);
        EXPECT_FALSE(c.message.empty());
    }
    if (!o.circuitFitted) return;
    EXPECT_TRUE(std::isfinite(c.L) && std::isfinite(c.R) && std::isfinite(c.sigmaL) && std::isfinite(c.sigmaR));
    EXPECT_GT(c.sigmaL, 0.0);
    EXPECT_GT(c.sigmaR, 0.0);
    if (bounds->maxLErrorPercent > 0.0) {
        EXPECT_LT(std::fabs(o.LError), bounds->maxLErrorPercent);
    }
    if (bounds->maxRError > 0.0) {
        EXPECT_LT(std::fabs(o.RError), bounds->maxRError);
    }
    if (bounds->maxSigmas > 0.0) {
        EXPECT_LT(std::fabs(o.zL), bounds->maxSigmas);
        EXPECT_LT(std::fabs(o.zR), bounds->maxSigmas);
    }
    if (bounds->minFitQuality > 0.0) {
        EXPECT_GT(c.fitQuality, bounds->minFitQuality);
    }
    if (bounds->maxFitQuality > 0.0) {
        EXPECT_LT(c.fitQuality, bounds->maxFitQuality);
    }
    if (o.truth.kind == "late-switch") {
        // The switch instant found, to a fraction of a sample.
        EXPECT_LT(std::fabs(o.switchError), 0.5);
    }
    if (o.truth.clipped) {
        EXPECT_GT(c.saturatedSamples, 0);
    }
}

// The fit's answers stay within a small fraction of sigma of those the fit
// gave when it formed every sample's Jacobian and iterated on the offset
// too (answers.csv): 0.02 sigma on records with noise, 0.06 on noise-free
// ones, whose sigma is only the noise floor's and whose cost the solver's
// tolerances barely see.
TEST(NgspiceAnswers, StayWithinAFractionOfSigmaOfTheReference) {
    std::ifstream in(std::filesystem::path(COILFIT_NGSPICE_RECORDS).parent_path() / "answers.csv");
    ASSERT_TRUE(in) << "answers.csv";
    std::string line;
    int compared = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("file,", 0) == 0) continue;
        std::istringstream fields(line);
        std::string file, value;
        std::getline(fields, file, ',');
        double reference[4];
        for (double& v : reference) {
            std::getline(fields, value, ',');
            v = std::stod(value);
        }
        const RecordOutcome o = AnalyseRecord(std::string(COILFIT_NGSPICE_RECORDS) + "/" + file);
        const double fraction = o.truth.kind == "clean" ? 0.06 : 0.02;
        EXPECT_LT(std::abs(o.circuit.L - reference[0]), fraction * reference[2]) << file;
        EXPECT_LT(std::abs(o.circuit.R - reference[1]), fraction * reference[3]) << file;
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

std::string RecordName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = std::filesystem::path(info.param).stem().string();
    for (char& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Records, NgspiceRecord, ::testing::ValuesIn(Records()), RecordName);
INSTANTIATE_TEST_SUITE_P(LumpedPairs, NgspiceRecord, ::testing::ValuesIn(LumpedPairRecords()), RecordName);

}  // namespace
}  // namespace coilfit::ngspice
