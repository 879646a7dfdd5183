#include "circuit/circuit_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/circuit_model.h"
#include "support/synthetic_record.h"
#include "toolkit/gaussian_noise.h"

namespace coilfit::circuit {
namespace {

// A record of the complete circuit, made by the model itself, with noise,
// quantisation and clipping added on request.
struct CircuitRecord {
    CircuitParameters truth;
    CircuitSetting setting;
    int count = 4000;
    double noiseRms = 0.0;     // V
    double quantum = 0.0;      // V per digitiser step
    double clipLevel = 0.0;    // V, |samples| held there; 0 for none
    std::uint64_t seed = 1;
};

CircuitRecord Typical() {
    CircuitRecord r;
    r.truth.L = 100e-6;
    r.truth.R = 0.5;
    r.truth.Cx = 100e-12;
    r.truth.tau = 3.2e-9;
    r.truth.delay = 0.3;
    r.setting.sampleInterval = 1.0 / 200e6;
    r.setting.chargeVoltage = 1000.0;
    r.setting.sourceCapacitance = 10e-9;
    r.setting.sourceResistance = SourceResistance;
    r.setting.switchIndex = 500;
    return r;
}

std::vector<double> Samples(const CircuitRecord& r) {
    std::vector<double> y(static_cast<std::size_t>(r.count));
    SampleCircuit(r.setting, r.truth, 0, r.count - 1, y.data(), nullptr);
    toolkit::GaussianNoise noise(r.seed);
    for (double& v : y) {
        if (r.noiseRms > 0.0) v += r.noiseRms * noise.Next();
        if (r.quantum > 0.0) v = std::nearbyint(v / r.quantum) * r.quantum;
        if (r.clipLevel > 0.0) v = std::clamp(v, -r.clipLevel, r.clipLevel);
    }
    return y;
}

CircuitProblem ProblemOf(const CircuitRecord& r, const std::vector<double>& y) {
    CircuitProblem p;
    p.samples = y;
    p.sampleRate = 1.0 / r.setting.sampleInterval;
    p.chargeVoltage = r.setting.chargeVoltage;
    p.sourceCapacitance = r.setting.sourceCapacitance;
    p.sourceResistance = r.setting.sourceResistance;
    p.dischargeIndex = r.setting.switchIndex;
    return p;
}

// Clean records of the circuit read back its parameters, the switch instant
// and V0 after charge sharing, across the range of coils and rates.
TEST(CircuitFit, CleanRecordsGiveTheTruth) {
    struct Case {
        const char* name;
        double L, R, Cx, tau, Cs, rate, delay;
        int count;
    };
    const Case cases[] = {
        {"typical", 100e-6, 0.5, 100e-12, 3.2e-9, 10e-9, 200e6, 0.3, 4000},
        {"large coil, slow rate", 10e-3, 20.0, 300e-12, 8e-9, 30e-9, 10e6, -0.4, 4000},
        {"small coil, no load", 10e-6, 0.05, 0.0, 1e-9, 10e-9, 200e6, 0.0, 3000},
    };
    for (const Case& c : cases) {
        CircuitRecord r = Typical();
        r.truth.L = c.L;
        r.truth.R = c.R;
        r.truth.Cx = std::max(c.Cx, 1e-7 * c.Cs);
        r.truth.tau = c.tau;
        r.truth.delay = c.delay;
        r.setting.sourceCapacitance = c.Cs;
        r.setting.sampleInterval = 1.0 / c.rate;
        r.count = c.count;
        const std::vector<double> y = Samples(r);
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << c.name << ": " << f.message;
        EXPECT_NEAR(f.L, c.L, 1e-7 * c.L) << c.name;
        EXPECT_NEAR(f.R, c.R, 1e-5) << c.name;
        EXPECT_NEAR(f.Cx, c.Cx, 1e-3 * c.Cx + 1e-14) << c.name;
        EXPECT_NEAR(f.switchDelay, c.delay, 0.02) << c.name;
        EXPECT_NEAR(f.V0, 1000.0 * c.Cs / (c.Cs + r.truth.Cx), 1e-3) << c.name;
        EXPECT_LT(f.fitQuality, 1.0) << c.name;
        EXPECT_GT(f.sigmaL, 0.0) << c.name;  // the floor
        EXPECT_EQ(f.waveform.size(), y.size()) << c.name;
        EXPECT_NEAR(f.waveform[3000 - 1], y[3000 - 1], 1e-3) << c.name;
    }
}

// Samples the caller leaves out do not drag the fit: bursts that are no part
// of the circuit move L and R far beyond their sigma, and with the bursts
// excluded the fit reads the clean record's values; a mask shorter than the
// record covers what it covers.
TEST(CircuitFit, LeavesOutTheSamplesAsked) {
    CircuitRecord r = Typical();
    r.noiseRms = 0.5;
    std::vector<double> y = Samples(r);
    const CircuitResult clean = FitCircuit(ProblemOf(r, y));
    // Bursts early in the ringing, where they mimic a slower decay.
    std::vector<unsigned char> mask(y.size(), 0);
    int left = 0;
    for (int at = 600; at < 1600; at += 40) {
        for (int k = at; k < at + 6; ++k, ++left) {
            y[static_cast<std::size_t>(k)] += 60.0;
            mask[static_cast<std::size_t>(k)] = 1;
        }
    }
    const CircuitResult dragged = FitCircuit(ProblemOf(r, y));
    CircuitProblem masked = ProblemOf(r, y);
    masked.excludedSamples = mask;
    const CircuitResult kept = FitCircuit(masked);
    ASSERT_EQ(clean.status, CircuitStatus::Fitted) << clean.message;
    ASSERT_EQ(kept.status, CircuitStatus::Fitted) << kept.message;
    EXPECT_GT(std::max(std::abs(dragged.R - clean.R) / clean.sigmaR, std::abs(dragged.L - clean.L) / clean.sigmaL), 10.0);
    EXPECT_NEAR(kept.L, clean.L, 2.0 * clean.sigmaL);
    EXPECT_NEAR(kept.R, clean.R, 2.0 * clean.sigmaR);
    EXPECT_EQ(kept.excludedSamples, clean.excludedSamples + left);
    EXPECT_EQ(kept.samplesUsed, clean.samplesUsed - left);
    // Each burst is a span left out on request.
    int requested = 0;
    for (const ExcludedSpan& e : kept.excludedSpans) {
        if (e.reason != ExclusionReason::Requested) continue;
        EXPECT_EQ(e.last - e.first + 1, 6);
        ++requested;
    }
    EXPECT_EQ(requested, 25);
    // Bursts from 600 to 1000: 10 of them.
    const std::vector<unsigned char> shortMask(mask.begin(), mask.begin() + 1000);
    masked.excludedSamples = shortMask;
    EXPECT_EQ(FitCircuit(masked).excludedSamples, clean.excludedSamples + 10 * 6);
}

// Over noisy 12-bit records the reported sigma covers the truth about as
// often as a standard deviation should, and the noise and fit quality read
// the noise that was added.
TEST(CircuitFit, SigmaCoversTheTruthOnNoisyRecords) {
    constexpr int Records = 40;
    int withinOneL = 0, withinTwoL = 0, withinOneR = 0, withinTwoR = 0;
    for (int seed = 1; seed <= Records; ++seed) {
        CircuitRecord r = Typical();
        r.noiseRms = 1.0;
        r.quantum = 2200.0 / 4096.0;
        r.seed = static_cast<std::uint64_t>(seed);
        const std::vector<double> y = Samples(r);
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << seed << ": " << f.message;
        const double zL = std::abs(f.L - r.truth.L) / f.sigmaL, zR = std::abs(f.R - r.truth.R) / f.sigmaR;
        withinOneL += zL < 1.0;
        withinTwoL += zL < 2.0;
        withinOneR += zR < 1.0;
        withinTwoR += zR < 2.0;
        EXPECT_NEAR(f.noiseRms, std::hypot(1.0, r.quantum / std::sqrt(12.0)), 0.15) << seed;
        EXPECT_NEAR(f.fitQuality, 1.0, 0.15) << seed;  // the noise comes from 400 samples: 3.5 % apart
    }
    // 68 % and 95 % expected; the bounds leave room for 40 draws.
    EXPECT_GE(withinOneL, 18);
    EXPECT_GE(withinOneR, 18);
    EXPECT_GE(withinTwoL, 34);
    EXPECT_GE(withinTwoR, 34);
    EXPECT_LE(withinOneL, 36);
    EXPECT_LE(withinOneR, 36);
}

// Faults of the record that the fit works around: samples that are not a
// number, a clipped digitiser, a switch far from the declared index.
TEST(CircuitFit, WorksAroundFaultsOfTheRecord) {
    {
        CircuitRecord r = Typical();
        r.noiseRms = 0.5;
        std::vector<double> y = Samples(r);
        for (int k : {20, 700, 701, 1500, 3999}) y[static_cast<std::size_t>(k)] = std::numeric_limits<double>::quiet_NaN();
        y[30] = std::numeric_limits<double>::infinity();
        y[900] = 1e300;  // no test makes that
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
        EXPECT_EQ(f.excludedSamples, 7);
        // Each run left out, with its reason; neighbours of one reason join.
        const std::vector<std::pair<int, int>> runs{{20, 20},   {30, 30},     {700, 701},
                                                    {900, 900}, {1500, 1500}, {3999, 3999}};
        ASSERT_EQ(f.excludedSpans.size(), runs.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(f.excludedSpans[k].first, runs[k].first);
            EXPECT_EQ(f.excludedSpans[k].last, runs[k].second);
            EXPECT_EQ(f.excludedSpans[k].reason, ExclusionReason::NotUsable);
        }
        EXPECT_NEAR(f.L, r.truth.L, 4.0 * f.sigmaL);
        EXPECT_NEAR(f.R, r.truth.R, 4.0 * f.sigmaR);
    }
    {
        CircuitRecord r = Typical();
        r.noiseRms = 0.5;
        r.clipLevel = 800.0;
        const std::vector<double> y = Samples(r);
        const CircuitResult f = FitCircuit(ProblemOf(r, y));
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
        EXPECT_GT(f.saturatedSamples, 100);
        // The spans are the clipped runs, and all that was left out.
        int spanned = 0;
        for (const ExcludedSpan& e : f.excludedSpans) {
            EXPECT_EQ(e.reason, ExclusionReason::Saturated);
            EXPECT_GE(e.last - e.first + 1, 3);
            EXPECT_EQ(y[static_cast<std::size_t>(e.first)], y[static_cast<std::size_t>(e.last)]);
            spanned += e.last - e.first + 1;
        }
        EXPECT_EQ(spanned, f.saturatedSamples);
        EXPECT_EQ(spanned, f.excludedSamples);
        EXPECT_NEAR(f.L, r.truth.L, 4.0 * f.sigmaL);
        EXPECT_NEAR(f.R, r.truth.R, 4.0 * f.sigmaR);
        EXPECT_NEAR(f.fitQuality, 1.0, 0.1);
    }
    for (const int off : {-23, 17}) {
        CircuitRecord r = Typical();
        r.noiseRms = 0.5;
        const std::vector<double> y = Samples(r);
        CircuitProblem problem = ProblemOf(r, y);
        problem.dischargeIndex += off;  // declared off the true switch
        const CircuitResult f = FitCircuit(problem);
        ASSERT_EQ(f.status, CircuitStatus::Fitted) << off << ": " << f.message;
        EXPECT_NEAR(f.switchDelay, r.truth.delay - off, 0.02) << off;
        EXPECT_NEAR(f.L, r.truth.L, 4.0 * f.sigmaL) << off;
        EXPECT_NEAR(f.R, r.truth.R, 4.0 * f.sigmaR) << off;
    }
}

// What the fit says about records it cannot describe: the wrong capacitor
// leaves a residual far above the noise; with the gain free, an amplitude
// error of the voltage scale is read as such.
TEST(CircuitFit, ReadsModelFaultsOffTheResidualAndTheGain) {
    CircuitRecord r = Typical();
    r.noiseRms = 0.5;
    const std::vector<double> y = Samples(r);
    CircuitProblem wrong = ProblemOf(r, y);
    wrong.sourceCapacitance = 30e-9;
    const CircuitResult w = FitCircuit(wrong);
    EXPECT_GT(w.fitQuality, 3.0) << CircuitStatusCode(w.status);

    r.truth.gain = 0.97;
    const std::vector<double> scaled = Samples(r);
    CircuitOptions options;
    options.fitGain = true;
    const CircuitResult g = FitCircuit(ProblemOf(r, scaled), options);
    ASSERT_EQ(g.status, CircuitStatus::Fitted) << g.message;
    EXPECT_NEAR(g.gain, 0.97, 0.01);
    EXPECT_NEAR(g.L, r.truth.L, 4.0 * g.sigmaL);
    EXPECT_GT(g.sigmaCx, 10.0 * FitCircuit(ProblemOf(r, y)).sigmaCx);  // Cx from the shape alone

    // A declared accuracy of the voltage scale widens sigma by about eps L.
    CircuitOptions accuracy;
    accuracy.voltageAccuracy = 1e-3;
    const CircuitResult a = FitCircuit(ProblemOf(r, y), accuracy);
    EXPECT_GT(a.sigmaL, 0.9e-3 * a.L);
}

// Records the fit refuses, each with its status and a message in words.
TEST(CircuitFit, RefusesInWords) {
    struct Case {
        const char* name;
        CircuitStatus status;
        void (*spoil)(CircuitProblem&, std::vector<double>&);
    };
    const Case cases[] = {
        {"no rate", CircuitStatus::InvalidConditions, [](CircuitProblem& p, std::vector<double>&) { p.sampleRate = 0.0; }},
        {"charge not a number", CircuitStatus::InvalidConditions,
         [](CircuitProblem& p, std::vector<double>&) { p.chargeVoltage = std::numeric_limits<double>::quiet_NaN(); }},
        {"no capacitor", CircuitStatus::InvalidConditions,
         [](CircuitProblem& p, std::vector<double>&) { p.sourceCapacitance = -1.0; }},
        {"index outside", CircuitStatus::InvalidConditions,
         [](CircuitProblem& p, std::vector<double>&) { p.dischargeIndex = 4000; }},
        {"flat record", CircuitStatus::NoRinging,
         [](CircuitProblem&, std::vector<double>& y) { std::fill(y.begin(), y.end(), 0.0); }},
        {"overdamped coil", CircuitStatus::NoRinging,
         [](CircuitProblem& p, std::vector<double>& y) {
             CircuitRecord r = Typical();
             r.truth.L = 10e-6;
             r.truth.R = 100.0;
             y = Samples(r);
             p.samples = y;
         }},
        {"ends before a half period", CircuitStatus::RecordTooShort,
         [](CircuitProblem& p, std::vector<double>& y) {
             y.resize(1000);  // 500 samples after the switch, 1257 per period
             p.samples = y;
         }},
        {"absurd fallback start", CircuitStatus::RecordTooShort,
         [](CircuitProblem& p, std::vector<double>& y) {
             std::fill(y.begin(), y.end(), 0.0);
             p.exportedL = 1e300;  // a period of 1e146 s
             p.exportedR = 1.0;
         }},
        {"undersampled", CircuitStatus::TooFewSamplesPerPeriod,
         [](CircuitProblem& p, std::vector<double>& y) {
             // A low-resistance source rings a 2 nH coil with a period of 28 ns: 5.6 samples.
             CircuitRecord r = Typical();
             r.setting.sourceResistance = 0.1;
             r.truth.L = 2e-9;
             r.truth.R = 0.05;
             r.truth.Cx = 1e-15;
             r.truth.tau = 1e-12;
             y = Samples(r);
             p.samples = y;
             p.sourceResistance = 0.1;
         }},
    };
    for (const Case& c : cases) {
        const CircuitRecord r = Typical();
        std::vector<double> y = Samples(r);
        CircuitProblem problem = ProblemOf(r, y);
        c.spoil(problem, y);
        const CircuitResult f = FitCircuit(problem);
        EXPECT_EQ(f.status, c.status) << c.name << ": " << CircuitStatusCode(f.status) << ", " << f.message;
        EXPECT_FALSE(f.message.empty()) << c.name;
        EXPECT_TRUE(f.waveform.empty()) << c.name;
    }
    EXPECT_STREQ(CircuitStatusCode(CircuitStatus::NoRinging), "no-ringing");
}

// Calls on several threads give the bits of a call on one.
TEST(CircuitFit, ConcurrentCallsGiveTheBitsOfSerialCalls) {
    CircuitRecord r = Typical();
    r.noiseRms = 0.5;
    const std::vector<double> y = Samples(r);
    const CircuitResult serial = FitCircuit(ProblemOf(r, y));
    std::vector<CircuitResult> results(4);
    std::vector<std::thread> threads;
    for (CircuitResult& result : results) {
        threads.emplace_back([&] { result = FitCircuit(ProblemOf(r, y)); });
    }
    for (std::thread& t : threads) t.join();
    for (const CircuitResult& result : results) {
        EXPECT_EQ(std::memcmp(&result.L, &serial.L, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&result.sigmaR, &serial.sigmaR, sizeof(double)), 0);
        EXPECT_EQ(result.waveform, serial.waveform);
    }
}

}  // namespace
}  // namespace coilfit::circuit
