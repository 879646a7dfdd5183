// The results database's costs: writing a run of 10,000 results to an SQLite
// file, the digest of one record, the control charts and the HTML report of
// 100,000 records.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>

#include "history/control_charts.h"
#include "history/history.h"
#include "history/history_report.h"
#include "history/records.h"
#include "toolkit/gaussian_noise.h"

namespace {

using namespace coilfit;

// The exported and the physical fit get the same values, so only L tells one row from another.
toolkit::BatchRow Row(double L) {
    toolkit::BatchRow row;
    row.path = "lot/coil-00042.txt";
    row.exported.L = row.physical.L = L;
    row.exported.R = row.physical.R = 0.5;
    row.exported.V0 = row.physical.V0 = 990.0;
    row.exported.Cx = row.physical.Cx = 100e-12;
    row.physical.sigmaL = 1e-9;
        row.physicalVerdict.kind = toolkit::VerdictKind::GoodFit;
    return row;
}

// One run of `count` results written to `location` (a fresh file, or a
// server database that gathers the runs).
void WriteRun(benchmark::State& state, const std::function<std::string()>& location) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<toolkit::BatchRow> rows;
    std::vector<history::RecordCapture> captures;
    for (std::size_t k = 0; k < count; ++k) {
        // L repeats every 100 rows in steps of 1 nH: k = 250 gives 100e-6 + 50e-9, or 100.05 uH.
        rows.push_back(Row(100e-6 + 1e-9 * static_cast<double>(k % 100)));
        // Captures are pushed in step with the rows, so entry k of both vectors belongs to the
        // same record. Hashing the decimal text of k gives each record its own digest.
        captures.push_back({history::Sha256Hex(std::to_string(k)), history::NowText(), {}, ""});
    }
    history::RunHeader header;
    header.toolVersion = "bench";
    header.commandLine = "bench";
    for (auto _ : state) {
        // Choosing the location stays outside the timing. Opening the database, writing the run
        // and destroying the recorder at the end of the loop body are all timed.
        state.PauseTiming();
        const std::string db = location();
        state.ResumeTiming();
        history::RunRecorder run(history::OpenResults(db, true), header);
        run.Complete(rows, captures);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WriteRunToSqlite(benchmark::State& state) {
    // The process id in the name keeps two benchmark processes running at once out of each other's
    // directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("coilfit-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int made = 0;
    // The counter is captured by reference, so each iteration gets a new file: results0.db, then
    // results1.db. The directory must outlive WriteRun and is removed only after it returns.
    WriteRun(state, [&] { return (dir / ("results" + std::to_string(made++) + ".db")).string(); });
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteRunToSqlite)->Arg(10000)->Unit(benchmark::kMillisecond);

// COILFIT_BENCH_POSTGRES: the URI of a database to write to (a server of
// tests/history/postgres_server.sh, for instance); skipped without it.
void BM_WriteRunToPostgres(benchmark::State& state) {
    const char* uri = std::getenv("COILFIT_BENCH_POSTGRES");
    // An empty variable counts as unset. The null test comes first because the second test
    // dereferences the pointer.
    if (uri == nullptr || *uri == '\0') {
        state.SkipWithError("COILFIT_BENCH_POSTGRES is not set");
        return;
    }
    // Every iteration gets the same URI, so the later runs are written to a database that already
    // holds the earlier ones.
    WriteRun(state, [&] { return std::string(uri); });
}
BENCHMARK(BM_WriteRunToPostgres)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CaptureRecord(benchmark::State& state) {
    toolkit::AnalysisCall call;
    // The samples are made once, before the timed loop: 4000 points of a sine, 0.01 rad apart. The
    // benchmark's argument sets only the `keep` flag, so its two timings differ in nothing else.
    for (int k = 0; k < 4000; ++k) call.samples.push_back(std::sin(k * 0.01));
    const bool keep = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(history::CaptureRecord("/dev/null", call, keep));
}
BENCHMARK(BM_CaptureRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Builds the stored results straight in memory, without a database. The fixed seed gives the same
// measured values on each call, as long as the order of the four draws per record stays as it is.
std::vector<history::StoredResult> Results(std::size_t count) {
    toolkit::GaussianNoise noise(1);
    std::vector<history::StoredResult> results(count);
    for (std::size_t k = 0; k < count; ++k) {
        history::StoredResult& r = results[k];
        r.id = static_cast<std::int64_t>(k + 1);
        r.file = "coil-" + std::to_string(k) + ".txt";
        // Lots are blocks of 1000 consecutive records, while stations alternate from record to
        // record: k = 2501 falls in lot-2 at station 1.
        r.lot = "lot-" + std::to_string(k / 1000);
        r.station = "station " + std::to_string(k % 4);
        r.time = history::NowText();
        r.verdict = "good-fit";
        // The noise scales the nominal value, so a draw of 1.5 gives 100e-6 * 1.003, or 100.3 uH.
        // V0 below gets an absolute spread instead.
        r.L = 100e-6 * (1.0 + 0.002 * noise.Next());
        r.R = 0.5 * (1.0 + 0.001 * noise.Next());
        r.Cx = 100e-12 * (1.0 + 0.002 * noise.Next());
        r.V0 = 990.0 + 0.02 * noise.Next();
    }
    return results;
}

void BM_ControlCharts(benchmark::State& state) {
    const std::vector<history::StoredResult> results = Results(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(history::ChartsOf(results, std::nullopt, {}));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ControlCharts)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HistoryReport(benchmark::State& state) {
    history::HistoryResult h;
    h.selection.results = Results(static_cast<std::size_t>(state.range(0)));
    // The charts are computed once, ahead of the loop, so the timing covers writing the report and
    // not the chart calculation.
    h.charts = history::ChartsOf(h.selection.results, std::nullopt, {});
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        history::WriteHistoryReport(out, h, "bench");
        // str() copies the whole report within the timed loop; the counter then shows the size
        // from the last iteration.
        bytes = out.str().size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryReport)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
