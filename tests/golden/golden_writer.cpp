// Writes the golden fixture: the recipes of the chosen records and what the
// analysis of this build gives for them. Run it only when an analysis result
// changes on purpose, and review the diff:
//   coilfit_golden_writer <source dir> <fixture file>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "golden/golden_analysis.h"
#include "support/synthetic_record.h"

namespace {

using coilfit::golden::Conditions;
using coilfit::golden::GoldenRecord;
using coilfit::golden::Recipe;
using coilfit::testing::RecordSetup;

// Samples per second, indexed by rate code; code c samples every 1 / RateOfCode[c] seconds, so
// code 5 gives 5 ns. Slot 0 is a filler that FromRinging must not divide by.
constexpr double RateOfCode[] = {0.0, 1.0e7, 2.0e7, 5.0e7, 1.0e8, 2.0e8};

// One row of the table in Records, filled by position, so changing the field order here silently
// shifts values between the numeric columns there.
struct Ringing {
    const char* name;
    const char* list;
    Conditions conditions;
    double L, R, Cx;  // H, ohm, F
    int riseSamples;
    double noiseRms, quantum;
    std::uint64_t seed;
};

// The recurrence constants of the closed-form ring-down, computed once here
// so that no platform's exp or cos enters the samples.
GoldenRecord FromRinging(const Ringing& r) {
    const Conditions& c = r.conditions;
    RecordSetup setup;
    setup.L = r.L;
    setup.R = r.R;
    // Code 10 means 10 nF and any other code 30 nF, so the row with code 3 rings with 30 nF just
    // as the rows with code 30 do.
    setup.sourceCapacitance = c.capacitanceCode == 10 ? 10e-9 : 30e-9;
    // The three factors multiply to the charging voltage: 10 * 10 * 10 and 2.5 * 20 * 20 both give
    // 1000 V, 5 * 10 * 10 gives 500 V.
    const double charge = c.voltageFactor[0] * c.voltageFactor[1] * c.voltageFactor[2];
    // Cx enters the recipe only here, through the voltage left after the charge is shared; omega
    // below uses the source capacitance alone.
    setup.V0 = coilfit::testing::ChargeSharedVoltage(charge, setup.sourceCapacitance, r.Cx);
    // The range test keeps the index inside the table. A code outside 1 to 5 counts as 200 MHz,
    // which the row with rate code 0 exercises.
    const double rate = c.rateCode >= 1 && c.rateCode <= 5 ? RateOfCode[c.rateCode] : 2.0e8;
    const double T = 1.0 / rate;
    const double alpha = (setup.R + setup.sourceResistance) / (2.0 * setup.L);
    // The loop must be underdamped, or the root is NaN and spreads into c1. The 470 uH, 60 ohm row
    // keeps well clear: 1 / (L C) is about 2.1e11, while its 60 ohm alone give an alpha squared of
    // about 4e9.
    const double omega = std::sqrt(1.0 / (setup.L * setup.sourceCapacitance) - alpha * alpha);
    GoldenRecord g;
    g.name = r.name;
    g.list = r.list;
    g.conditions = c;
    // A two-term recurrence needs two starting values: the voltage at the discharge and one sample
    // period later.
    g.recipe.first = coilfit::testing::ClosedFormCoilVoltage(setup, 0.0);
    g.recipe.second = coilfit::testing::ClosedFormCoilVoltage(setup, T);
    // Every sampled e^-at cos(wt + phase) obeys this recurrence, so phase and amplitude sit in
    // first and second only. The recipe subtracts c2, which is why it is stored positive.
    g.recipe.c1 = 2.0 * std::exp(-alpha * T) * std::cos(omega * T);
    g.recipe.c2 = std::exp(-2.0 * alpha * T);
    g.recipe.riseSamples = r.riseSamples;
    g.recipe.noiseRms = r.noiseRms;
    g.recipe.quantum = r.quantum;
    g.recipe.seed = r.seed;
    return g;
}

// Fills the Conditions by position; the three factors only matter as a product to FromRinging but
// are handed to the analysis one by one.
Conditions At(int dischargeIndex, int rateCode, double f1, double f2, double f3, int capacitanceCode, int count) {
    Conditions c;
    c.dischargeIndex = dischargeIndex;
    c.rateCode = rateCode;
    c.voltageFactor[0] = f1;
    c.voltageFactor[1] = f2;
    c.voltageFactor[2] = f3;
    c.capacitanceCode = capacitanceCode;
    c.sampleCount = count;
    return c;
}

std::vector<GoldenRecord> Records(const std::string& sourceDir) {
    std::vector<GoldenRecord> records;

    // The one record whose samples come from a file; its recipe keeps the default numbers apart
    // from kind and file.
    GoldenRecord example;
    example.name = "example-100uH";
    example.list = "regular";
    example.recipe.kind = "file";
    example.recipe.file = "tests/golden/ideal_loop_100uH.txt";
    example.conditions = At(500, 5, 10.0, 10.0, 10.0, 10, 0);
    // The 0 given above is replaced by the number of samples the file yields, because the golden
    // test asserts that both agree.
    example.conditions.sampleCount =
        static_cast<int>(coilfit::golden::BuildSamples(example.recipe, example.conditions, sourceDir).size());
    records.push_back(example);

    // Columns after the conditions are L, R, Cx, rise samples, noise, quantum and seed. The fast
    // rows are short-window because a ring period spans few samples: 20 uH with 10 nF rings in
    // about 2.8 us, some 28 samples at 10 MHz, against about 1257 for 100 uH at 200 MHz. The pulse
    // at 8150 has only 42 samples left from its discharge index on.
    const Ringing ringing[] = {
        {"clean-100uH-200MHz", "regular", At(500, 5, 10, 10, 10, 10, 4000), 100e-6, 0.5, 100e-12, 0, 0.0, 0.0, 1},
        {"noisy-1mH-50MHz-30nF", "regular", At(300, 3, 10, 10, 10, 30, 8192), 1e-3, 2.0, 0.0, 0, 1.0, 0.25, 2},
        {"1mH-50MHz-30nF-rise50", "regular", At(300, 3, 10, 10, 10, 30, 8192), 1e-3, 2.0, 0.0, 50, 0.0, 0.0, 2},
        {"10uH-200MHz-code3", "regular", At(400, 5, 10, 10, 10, 3, 3000), 10e-6, 0.2, 50e-12, 0, 0.3, 0.0, 3},
        {"3mH-20MHz-500V", "regular", At(1000, 2, 5, 10, 10, 10, 6000), 3e-3, 5.0, 100e-12, 20, 2.0, 0.5, 4},
        {"damped-470uH-60ohm", "regular", At(500, 5, 2.5, 20, 20, 10, 8192), 470e-6, 60.0, 0.0, 0, 0.5, 0.0, 5},
        {"rate-code-unknown", "regular", At(500, 0, 10, 10, 10, 10, 4000), 100e-6, 0.5, 0.0, 0, 0.0, 0.0, 6},
        {"pulse-at-8150-of-8192", "short-window", At(8150, 5, 10, 10, 10, 10, 8192), 100e-6, 0.5, 0.0, 0, 0.0, 0.0, 7},
        {"fast-20uH-10MHz", "short-window", At(200, 1, 10, 10, 10, 10, 2000), 20e-6, 0.3, 0.0, 0, 0.2, 0.0, 8},
        {"fast-150uH-10MHz", "short-window", At(200, 1, 10, 10, 10, 10, 2000), 150e-6, 0.5, 0.0, 0, 0.2, 0.0, 9},
        {"fast-200uH-10MHz", "short-window", At(200, 1, 10, 10, 10, 10, 2000), 200e-6, 0.5, 0.0, 0, 0.2, 0.0, 9},
        {"fast-50uH-20MHz", "short-window", At(300, 2, 10, 10, 10, 10, 3000), 50e-6, 0.5, 0.0, 0, 0.2, 0.0, 10},
    };
    for (const Ringing& r : ringing) records.push_back(FromRinging(r));

    // With c1 = 1 and c2 = 0 each new sample repeats the one before, so the record stays at 1000 V
    // and never rings.
    GoldenRecord step;
    step.name = "step-1000V-held";
    step.list = "short-window";
    step.conditions = At(500, 5, 10, 10, 10, 10, 4000);
    step.recipe.first = 1000.0;
    step.recipe.second = 1000.0;
    step.recipe.c1 = 1.0;
    step.recipe.c2 = 0.0;
    records.push_back(step);
    return records;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source dir> <fixture file>\n", argv[0]);
        return 2;
    }
    std::vector<GoldenRecord> records = Records(argv[1]);
    // The expected values are whatever this build computes, so the fixture records behaviour and
    // does not judge it.
    for (GoldenRecord& g : records) {
        g.expected = coilfit::golden::Observe(g.conditions, coilfit::golden::BuildSamples(g.recipe, g.conditions, argv[1]));
        // The printed span lets the chosen list be checked by eye: the golden test wants it below
        // 100 for every short-window record.
        std::printf("%-24s %-13s window span %d\n", g.name.c_str(), g.list.c_str(),
                    coilfit::golden::WindowSpan(g.expected));
    }
    std::ofstream out(argv[2]);
    out << "# Golden outputs of whole analyses, written by coilfit_golden_writer: the seven\n"
           "# CALC_L_R outputs (the waveform as an FNV-1a digest of its bits) and the stage\n"
           "# trace, doubles as the hex digits of their bits. \"short-window\" records have a\n"
           "# fit window of fewer than 101 samples.\n";
    coilfit::golden::WriteFixture(out, records);
    // Closing before the test flushes the buffer, so a write that fails late, as on a full disk,
    // still shows in the stream state. A file that could not be opened is also caught here.
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
