#include "series/pair_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

#include "common/constants.h"
#include "series/pair_report.h"
#include "toolkit/record_file.h"

namespace coilfit::series {
namespace {

using circuit::CoilModel;
using circuit::CoilNetwork;

std::string PairFile(const std::string& name) { return std::string(COILFIT_NGSPICE_PAIRS) + "/" + name; }

PairInput InputOf(const std::string& name) {
    const std::string path = PairFile(name);
    return {path, toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {})};
}

// Where the losses rise with frequency, the start of the skin network is the
// network that gives both single readings exactly; the core-loss start
// reads R at both frequencies to first order in wL / Rp.
TEST(PairStart, LossModelsStartFromBothReadings) {
    struct Case {
        const char* name;
        CoilNetwork truth;
        CoilModel model;
        double tolerance;  // relative, of L and R
    };
    const Case cases[] = {
        {"skin", {CoilModel::Skin, {300e-6, 0.7, 0.6, 1.2e-6}}, CoilModel::Skin, 1e-9},
        {"core loss", {CoilModel::CoreLoss, {300e-6, 0.7, 5e4, 0}}, CoilModel::CoreLoss, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<SingleReading, 2> singles;
        const double frequencies[] = {90e3, 52e3};
        for (std::size_t k = 0; k < 2; ++k) {
            const circuit::SeriesValues v = circuit::EffectiveSeries(c.truth, 2.0 * std::numbers::pi * frequencies[k]);
            singles[k] = {v.L, 1e-9, v.R, 1e-3, 50e-12, frequencies[k], {}};
        }
        const CoilNetwork start = StartNetwork(c.model, singles);
        for (std::size_t k = 0; k < 2; ++k) {
            const circuit::SeriesValues v = circuit::EffectiveSeries(start, 2.0 * std::numbers::pi * frequencies[k]);
            EXPECT_NEAR(v.L, singles[k].L, c.tolerance * singles[k].L) << k;
            EXPECT_NEAR(v.R, singles[k].R, c.tolerance * singles[k].R) << k;
        }
    }
}

// The ngspice pairs of tests/circuit/ngspice/pairs: a lumped coil, a
// skin-effect coil (Lm + Rdc in series with Rac || Lac) and a core-loss coil
// (Rp across it), each on 10 nF and 30 nF. The pair reads the coil's series
// values at both ringing frequencies to 0.03 % and 5 mohm, and finds the
// dispersion of the lossy coils only.
TEST(PairAnalysis, ReadsBothFrequenciesAndFindsTheDispersion) {
    struct Case {
        const char* pair;
        CoilNetwork truth;
        bool dispersion;
        CoilModel model;
    };
    const Case cases[] = {
        {"lumped-000", {CoilModel::Lumped, {0.007454797204284419, 1.8796769600565832, 0, 0}}, false,
         CoilModel::Lumped},
        {"skin-000", {CoilModel::Skin, {0.0011967772914996252, 0.39044492842594536, 0.3024713347557929, 9.53717571013852e-07}},
         true, CoilModel::Skin},
        {"core-000", {CoilModel::CoreLoss, {7.36898034003306e-05, 1.5110175308219436, 20357.803271234417, 0}}, true,
         CoilModel::CoreLoss},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair);
        const std::string name = c.pair;
        const PairResult r = AnalysePair({InputOf(name + "-10n.json"), InputOf(name + "-30n.json")});
        ASSERT_TRUE(r.Analysed()) << r.message;
        EXPECT_EQ(r.dispersion.detected, c.dispersion) << r.dispersion.zL << ' ' << r.dispersion.zR;
        EXPECT_EQ(r.Chosen().model, c.model);
        for (const PairRecord& p : r.records) {
            const double omega = 2.0 * std::numbers::pi * p.effective.ringingFrequency;
            const circuit::SeriesValues truth = circuit::EffectiveSeries(c.truth, omega);
            EXPECT_NEAR(p.effective.L, truth.L, 3e-4 * truth.L) << p.name;
            EXPECT_NEAR(p.effective.R, truth.R, 5e-3) << p.name;
            EXPECT_LT(std::abs(p.effective.L - truth.L), 3.0 * p.effective.sigmaL) << p.name;
            EXPECT_GT(p.effective.sigmaR, 0.0);
        }
        // DC lies outside the two frequencies: an extrapolation, near the truth only.
        const circuit::SeriesValues dc = circuit::EffectiveSeries(c.truth, 0.0);
        EXPECT_NEAR(r.dc.L, dc.L, 1e-3 * dc.L);
        EXPECT_NEAR(r.dc.R, dc.R, 0.1 * dc.R);
        ASSERT_EQ(r.models.size(), circuit::CoilModels.size());
        for (const JointFit& fit : r.models) EXPECT_GE(fit.bic, r.Chosen().bic);
    }
}

// A record of the joint model itself (a lumped coil behind a front end of
// two poles), with seeded noise: Box-Muller on the standard engine, the same
// numbers everywhere.
PairInput TwoPoleRecord(int capacitanceCode, std::uint64_t seed) {
    constexpr double Rate = 50e6, Charge = 500.0, Noise = 0.25;
    constexpr int Count = 5000, Switch = 400;
    circuit::CircuitSetting setting;
    setting.sampleInterval = 1.0 / Rate;
    setting.chargeVoltage = Charge;
    setting.sourceCapacitance = capacitanceCode * 1e-9;
    setting.sourceResistance = coilfit::SourceResistance;
    setting.switchIndex = Switch;
    circuit::NetworkCircuit c;
    c.coil = {CoilModel::Lumped, {250e-6, 0.8, 0.0, 0.0}};
    c.Cx = 120e-12;
    c.tau = 20e-9;
    c.tau2 = 20e-9;
    c.delay = 0.35;
    toolkit::RecordFile file;
    file.path = "two-pole-" + std::to_string(capacitanceCode) + "n";
    file.samples.resize(Count);
    circuit::SampleNetworkCircuit(setting, c, 0, Count - 1, file.samples.data(), nullptr);
    std::mt19937_64 engine(seed);
    const auto uniform = [&engine] { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1p-53; };
    for (double& y : file.samples) {
        y += Noise * std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
    }
    file.conditions = {Switch, 3, Charge, 1.0, 1.0, capacitanceCode};
    return {file.path, toolkit::PrepareCall(file, {})};
}

// The single fits find the second pole of such a front end; the joint fit
// keeps it for both records and reads the coil to its sigma, where one pole
// would leave the edge to L and Cx.
TEST(PairAnalysis, KeepsTheSecondPoleOfTheFrontEnd) {
    const PairResult r = AnalysePair({TwoPoleRecord(10, 1), TwoPoleRecord(30, 2)});
    ASSERT_TRUE(r.Analysed()) << r.message;
    EXPECT_EQ(r.Chosen().model, CoilModel::Lumped);
    EXPECT_FALSE(r.dispersion.detected) << r.dispersion.zL << ' ' << r.dispersion.zR;
    for (std::size_t k = 0; k < 2; ++k) {
        const PairRecord& p = r.records[k];
        EXPECT_GT(p.single.physical.frontEndTimeConstant2, 0.0) << k;
        EXPECT_GT(r.Chosen().tau2[k], 0.0) << k;
        EXPECT_NEAR(r.Chosen().tau[k] + r.Chosen().tau2[k], 40e-9, 4e-9) << k;
        EXPECT_NEAR(p.effective.L, 250e-6, 3.0 * p.effective.sigmaL) << k;
        EXPECT_NEAR(p.effective.R, 0.8, 3.0 * p.effective.sigmaR) << k;
    }
}

// A skin-effect coil whose records the BIC reads as core loss (its network
// lies lower by less than the price of the skin network's fourth
// parameter): the values come from the network a lighter price chooses,
// the skin network, and read L to a hundredth of the core-loss one's error.
TEST(PairAnalysis, ASkinCoilTheBicReadsAsCoreLoss) {
    const std::string base = std::string(COILFIT_SERIES_PAIRS) + "/skin-dev-002-";
    const auto input = [](const std::string& path) {
        return PairInput{path, toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {})};
    };
    const PairResult r = AnalysePair({input(base + "10n.json"), input(base + "30n.json")});
    ASSERT_TRUE(r.Analysed()) << r.message;
    const JointFit& core = r.models[1];
    const JointFit& skin = r.models[2];
    ASSERT_EQ(core.model, CoilModel::CoreLoss);
    EXPECT_LT(core.bic, skin.bic);
    EXPECT_EQ(r.Chosen().model, CoilModel::Skin);
    EXPECT_TRUE(r.dispersion.detected);
    const CoilNetwork truth{CoilModel::Skin, {0.0015626046481813853, 2.4917297122246653, 1.0257625904525676,
                                              2.3693865685566287e-06}};
    for (const PairRecord& p : r.records) {
        const circuit::SeriesValues at =
            circuit::EffectiveSeries(truth, 2.0 * std::numbers::pi * p.effective.ringingFrequency);
        EXPECT_NEAR(p.effective.L, at.L, 1e-4 * at.L) << p.name;
        EXPECT_NEAR(p.effective.R, at.R, 5e-3) << p.name;
    }
}

TEST(PairAnalysis, RefusesWhatIsNoPair) {
    // Both records on one capacitor: refused before anything is analysed.
    const PairResult same = AnalysePair({InputOf("skin-000-10n.json"), InputOf("lumped-000-10n.json")});
    EXPECT_EQ(same.status, PairStatus::SameCapacitor);
    EXPECT_NE(same.message.find("both records discharged 10 nF"), std::string::npos) << same.message;
    EXPECT_EQ(same.records[0].single.physical.status, circuit::CircuitStatus::InvalidConditions);

    // Each record declared on the other capacitor: its own fit is poor.
    PairInput a = InputOf("lumped-000-10n.json"), b = InputOf("lumped-000-30n.json");
    std::swap(a.call.capacitanceCode, b.call.capacitanceCode);
    const PairResult swapped = AnalysePair({std::move(a), std::move(b)});
    EXPECT_EQ(swapped.status, PairStatus::SingleFitNotGood);
    EXPECT_NE(swapped.message.find("lumped-000-10n.json: its own circuit fit is not good: poor fit"),
              std::string::npos)
        << swapped.message;
}

// The set-up pairs: a switch that adds 0.2 ohm to the source and a probe
// 0.3 % high, the coils lumped. With the true set-up both the single fits
// and the joint ones read the coil closer to the truth than with the
// standard one, and the result names the set-up it used.
TEST(PairSetup, TheTrueSetupReadsTheCoilCloser) {
    struct Case {
        const char* pair;
        double L, R;
    };
    const Case cases[] = {
        {"setup-000-c1", 0.00011912852817698915, 0.4368470058191786},
        {"setup-000-c2", 0.008523867204270258, 6.008312828378027},
    };
    PairOptions calibrated;
    calibrated.setup.file = "setup.json";
    calibrated.setup.values = {12.196605494692466, 0.0, 1.0031103619226565, 0.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair);
        const std::string name = c.pair;
        const PairResult standard = AnalysePair({InputOf(name + "-10n.json"), InputOf(name + "-30n.json")});
        const PairResult r = AnalysePair({InputOf(name + "-10n.json"), InputOf(name + "-30n.json")}, calibrated);
        ASSERT_TRUE(standard.Analysed()) << standard.message;
        ASSERT_TRUE(r.Analysed()) << r.message;
        for (std::size_t k = 0; k < 2; ++k) {
            const PairRecord& p = r.records[k];
            const PairRecord& s = standard.records[k];
            EXPECT_EQ(p.single.physical.setup.sourceResistance, 12.196605494692466);
            EXPECT_LT(std::abs(p.single.physical.L - c.L), std::abs(s.single.physical.L - c.L)) << p.name;
            EXPECT_LT(std::abs(p.effective.L - c.L), std::abs(s.effective.L - c.L)) << p.name;
            EXPECT_LT(std::abs(p.effective.R - c.R), std::abs(s.effective.R - c.R)) << p.name;
            EXPECT_NEAR(p.effective.L, c.L, 3e-4 * c.L) << p.name;
        }
        EXPECT_FALSE(r.dispersion.detected) << r.dispersion.zL << ' ' << r.dispersion.zR;
        EXPECT_EQ(PairJson(r)["setup"]["file"], "setup.json");
        EXPECT_EQ(PairJson(r)["setup"]["gain"], 1.0031103619226565);
        EXPECT_FALSE(PairJson(standard).contains("setup"));
        std::ostringstream text;
        WritePairText(text, r);
        EXPECT_NE(text.str().find("set-up      source 12.1966 \u03a9, gain 1.00311 (setup.json)"), std::string::npos)
            << text.str();
    }
}

PairOptions WithSetup(double R0, double sigmaR0, double gain, double sigmaGain) {
    PairOptions options;
    options.setup.values = {R0, sigmaR0, gain, sigmaGain};
    return options;
}

// The set-up's sigma carried through the joint fit: what it adds to the
// variance of each record's series R is the square of the shift that refits
// with the set-up moved by one sigma either way give (to first order: the
// gain's refits differ by a third between the two ways).
TEST(PairSetup, ItsSigmaIsTheShiftOfARefit) {
    struct Case {
        const char* name;
        PairOptions withSigma, up, down;
    };
    const Case cases[] = {
        {"source resistance", WithSetup(12.0, 0.05, 1.0, 0.0), WithSetup(12.05, 0.0, 1.0, 0.0),
         WithSetup(11.95, 0.0, 1.0, 0.0)},
        {"gain", WithSetup(12.0, 0.0, 1.0, 5e-4), WithSetup(12.0, 0.0, 1.0005, 0.0), WithSetup(12.0, 0.0, 0.9995, 0.0)},
    };
    const auto analyse = [](const PairOptions& options) {
        PairResult r = AnalysePair({InputOf("core-000-10n.json"), InputOf("core-000-30n.json")}, options);
        EXPECT_TRUE(r.Analysed()) << r.message;
        return r;
    };
    const PairResult plain = analyse({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairResult r = analyse(c.withSigma), up = analyse(c.up), down = analyse(c.down);
        if (!r.Analysed() || !up.Analysed() || !down.Analysed()) continue;
        for (std::size_t k = 0; k < 2; ++k) {
            const EffectiveValue& a = plain.records[k].effective;
            const double added = std::sqrt(std::pow(r.records[k].effective.sigmaR, 2) - a.sigmaR * a.sigmaR);
            const double shift = 0.5 * std::abs(up.records[k].effective.R - down.records[k].effective.R);
            EXPECT_NEAR(added, shift, 0.4 * shift) << k;
            // The values themselves are those without the sigma (the start
            // weighs the single readings by their sigma: a little apart).
            EXPECT_NEAR(r.records[k].effective.R, a.R, 0.1 * a.sigmaR) << k;
        }
    }
}

// Both records read through one set-up: its sigma widens each single fit's
// L several times, but moves both alike, so that the z of their difference
// stays what the records' own noise gives.
TEST(PairSetup, SharedSigmaCancelsInTheDifference) {
    const PairResult plain = AnalysePair({InputOf("skin-000-10n.json"), InputOf("skin-000-30n.json")});
    const PairResult r =
        AnalysePair({InputOf("skin-000-10n.json"), InputOf("skin-000-30n.json")}, WithSetup(12.0, 0.05, 1.0, 5e-4));
    ASSERT_TRUE(plain.Analysed()) << plain.message;
    ASSERT_TRUE(r.Analysed()) << r.message;
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_GT(r.records[k].single.physical.sigmaL, 3.0 * plain.records[k].single.physical.sigmaL) << k;
    }
    EXPECT_GT(std::abs(r.dispersion.zL), 0.75 * std::abs(plain.dispersion.zL));
    EXPECT_GT(std::abs(r.dispersion.zR), 0.75 * std::abs(plain.dispersion.zR));
    EXPECT_TRUE(r.dispersion.detected);
}

// The JSON has exactly the fields programs read, the text labels them.
TEST(PairReport, JsonFieldsAndLabelledText) {
    const PairResult r = AnalysePair({InputOf("skin-000-10n.json"), InputOf("skin-000-30n.json")});
    ASSERT_TRUE(r.Analysed()) << r.message;
    const toolkit::OrderedJson j = PairJson(r);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"records", "dispersion", "model", "models", "dc"}));
    keys.clear();
    for (const auto& [key, value] : j["records"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "capacitor", "ringingFrequency", "L", "sigmaL", "R", "sigmaR",
                                              "single"}));
    EXPECT_EQ(j["records"][1]["capacitor"], 30e-9);
    EXPECT_EQ(j["records"][0]["single"]["verdict"], "good-fit");
    EXPECT_EQ(j["dispersion"]["detected"], true);
    EXPECT_EQ(j["model"], "skin");
    EXPECT_EQ(j["models"][2]["name"], "skin");
    keys.clear();
    for (const auto& [key, value] : j["models"][2]["parameters"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Lm", "Rdc", "Rac", "Lac", "Cx"}));
    EXPECT_EQ(j["dc"]["model"], "skin");

    std::ostringstream text;
    WritePairText(text, r);
    for (const char* label : {"record A", "record B", "alone", "dispersion  zL", "detected", "model       skin",
                              "dc          L", "extrapolation"}) {
        EXPECT_NE(text.str().find(label), std::string::npos) << label << '\n' << text.str();
    }
}

}  // namespace
}  // namespace coilfit::series
