// The lot workflow's own cost beside the analyses: one comparison with the
// master (4000 samples, periods from zero crossings, the slower path), the
// lot limits of 10,000 units, and the HTML report of 10,000 rows with 100
// fit plots.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "lot/comparison.h"
#include "lot/lot_limits.h"
#include "lot/lot_report.h"
#include "support/synthetic_record.h"

namespace {

using namespace coilfit::lot;

std::vector<double> Record(double L, std::uint64_t seed) {
    coilfit::testing::RecordSetup setup;  // 100 uH, 0.5 ohm, 10 nF, 200 MHz, 4000 samples, discharge at 500
    setup.L = L;
    setup.noiseRms = 0.5;
    setup.seed = seed;
    return coilfit::testing::MakeRecord(setup);
}

ComparedRecord Compared(const std::vector<double>& samples) {
    ComparedRecord r;
    r.waveform = {samples, 200e6, 1000.0, 500.0, 0.0};
    return r;
}

void BM_CompareWithMaster(benchmark::State& state) {
    // The two coils differ by 1 % in inductance and take different noise seeds, so the master is
    // never compared with an identical record.
    const std::vector<double> master = Record(100e-6, 1), coil = Record(101e-6, 2);
    const ComparisonOptions options{2.0, {5.0, 1.0, 2.0, 10.0}};
    for (auto _ : state) {
        // Both records are wrapped anew in every iteration, so the time includes building them.
        ComparisonResult result = CompareWithMaster(Compared(master), Compared(coil), options);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CompareWithMaster)->Unit(benchmark::kMicrosecond);

std::vector<UnitValues> Lot(int count) {
    std::vector<UnitValues> units;
    for (int k = 0; k < count; ++k) {
        // 7919 and 1000 share no factor, so each run of 1000 units meets every remainder once and
        // wobble covers -0.5 to 0.499 evenly, the same in every run. Unit 1 gives 919 / 1000 - 0.5
        // = 0.419, hence L = 100.1676 uH. The product is an int and would overflow past k =
        // 271181.
        const double wobble = static_cast<double>((k * 7919) % 1000) / 1000.0 - 0.5;
        // One wobble drives all three values, so they rise and fall together: L within 0.2 %, R
        // within 1 %, Cx within 5 % of nominal.
        units.push_back(
            {true, 100e-6 * (1.0 + 0.004 * wobble), 0.5 * (1.0 + 0.02 * wobble), 100e-12 * (1.0 + wobble / 10)});
    }
    return units;
}

void BM_ComputeLotLimits(benchmark::State& state) {
    const std::vector<UnitValues> units = Lot(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        LotLimits limits = ComputeLotLimits(units, {});
        benchmark::DoNotOptimize(limits);
    }
}
BENCHMARK(BM_ComputeLotLimits)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteLotReport(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<UnitValues> units = Lot(count);
    // The report is filled before the timed loop, which leaves only the writing to be measured.
    LotReport report;
    report.title = "lot";
    report.lotLimits = ComputeLotLimits(units, {});
    const std::vector<double> samples = Record(100e-6, 3);
    for (int k = 0; k < count; ++k) {
        ReportRow row;
        row.name = "records/coil-" + std::to_string(k) + ".txt";
        row.verdict = "good-fit";
        row.message = "good fit";
        row.goodFit = true;
        row.L = units[static_cast<std::size_t>(k)].L;
        row.R = units[static_cast<std::size_t>(k)].R;
        row.Cx = units[static_cast<std::size_t>(k)].Cx;
        row.lotJudged = true;
        // Picks units 50, 150, 250 and so on, which makes 100 plots for 10,000 rows; the mark is
        // set by hand, whatever the computed limits say.
        if (k % 100 == 50) {
            row.outlying = {"L"};
            // The trace copies row.name, so it must be added before the row is moved from below.
            report.traces.push_back({static_cast<std::size_t>(k), row.name, "outside the lot limits: L", 200e6, 525,
                                     1107, samples, samples, samples, samples});
        }
        report.rows.push_back(std::move(row));
    }
    for (auto _ : state) {
        // A fresh stream per iteration keeps the reports from piling up in one buffer.
        std::ostringstream out;
        WriteLotReport(out, report);
        // str() copies the whole text, and that copy counts in the time.
        benchmark::DoNotOptimize(out.str().size());
    }
}
BENCHMARK(BM_WriteLotReport)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
