/*
 * Analyses a lot of record files on several threads and writes the outcome as a CSV table, JSON or
 * a text summary. RecordPaths expands folders into files, RunBatch hands them to ForEachParallel,
 * and each worker fills the row of the record it claimed, using a workspace of its own. An error
 * in reading or analysing a record is kept as text in its row, so the writers have to cope with
 * rows that hold no analysis. SummariseLot then condenses the rows for the JSON and text writers,
 * while the CSV is driven by a single table of columns.
 */
#include "toolkit/batch.h"

#include <fnmatch.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "toolkit/atomic_file.h"
#include "toolkit/lot_workflow.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

constexpr double MicroHenryPerHenry = 1e6;
// The longest the calling thread sleeps between two progress reports when no record finishes in
// the meantime.
constexpr auto ProgressInterval = std::chrono::milliseconds(100);

// Fills one row from reading to verdict, or leaves the reason in inputError. The set-up is stored
// before anything can fail, because the table shows it for unreadable files too.
void AnalyseRow(std::size_t index, BatchRow& row, AnalysisWorkspace& workspace, const BatchOptions& options) {
    row.setup = options.setup;
    try {
        RecordFile file = ReadRecordFile(row.path, options.column);
        // Copied before the file is moved into PrepareCall, so the warnings stay in the row even
        // if a missing condition makes that call throw.
        row.warnings = file.warnings;
        AnalysedRecord record =
            AnalyseRecord(workspace, PrepareCall(std::move(file), options.conditions), options.circuit, options.setup);
        if (options.master) {
            row.comparison = lot::CompareWithMaster(options.master->compared, ComparedFrom(record, workspace),
                                                    options.comparison);
        }
        // The callback runs on the worker's thread, and must come before FillRow, which takes the
        // record over. The workspace still holds this record's stages here; the worker's next
        // record overwrites them.
        if (options.analysed) options.analysed(index, row.path, record, workspace, row.comparison);
        FillRow(row, std::move(record), workspace, options.keepAnalyses, options.judgedFit);
    } catch (const InputError& e) {
        row.inputError = e.what();
    } catch (const std::bad_alloc&) {
        row.inputError = row.path + ": out of memory";
    }
}

// Takes the next unclaimed index until none is left.
void Work(std::size_t count, int worker, const ParallelWork& work, std::atomic<std::size_t>& next,
          std::atomic<int>& done, std::mutex& mutex, std::condition_variable& finished) {
    // The atomic increment gives each index to one worker only. Every worker overshoots once
    // before it stops: 3 items and 2 workers leave `next` at 5. `work` must not let an exception
    // out, since one leaving a thread's function ends the process.
    for (std::size_t k = next++; k < count; k = next++) {
        work(k, worker);
        {
            // The counter is atomic, yet it is raised under the mutex: otherwise the change and
            // its notification could fall between the waiting thread's test and its sleep, and
            // would go unnoticed until the interval ran out.
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
        }
        finished.notify_one();
    }
}

// With no values there are no statistics to report, so the count stands alone and a reader must
// test it before looking for the median.
OrderedJson SpreadJson(const LotSpread& spread) {
    if (spread.count == 0) return OrderedJson{{"count", 0}};
    return OrderedJson{{"count", spread.count},
                       {"median", spread.median},
                       {"deviation", spread.deviation},
                       {"minimum", spread.minimum},
                       {"maximum", spread.maximum}};
}

// Rounds to significant digits, not decimals: with 5 digits 123.456789 becomes 123.46 and 1234567
// becomes 1.2346e+06. Trailing zeros are dropped.
std::string Significant(double value, int digits = 5) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// The verdict the lot's counts in force follow, as the summary names it.
const char* JudgedBy(const LotSummary& summary) { return JudgedFitName(summary.judgedFit); }

// Takes the spread in SI units and scales it for display; the percentage needs no scale, as it
// cancels in the ratio. A median of 1e-4 H and a deviation of 2e-6 H at scale 1e6 print as 100 and
// 2 with 2 %.
void WriteSpreadLine(std::ostream& out, const char* label, const LotSpread& spread, double scale, const char* unit) {
    out << label;
    if (spread.count == 0) {
        out << "no good fit\n";
        return;
    }
    const std::string u = std::string(" ") + unit;
    out << "median " << Significant(spread.median * scale) << u << ", spread " << Significant(spread.deviation * scale, 3)
        << u << " (1 sigma, " << Significant(100.0 * spread.deviation / spread.median, 3) << " %), range "
        << Significant(spread.minimum * scale) << " to " << Significant(spread.maximum * scale) << u << '\n';
}

// ---- the lot's comparison and limits -----------------------------------------

// ---- the table's columns ---------------------------------------------------------

// One cell: a number in the column's units, a text, or empty.
struct Cell {
    // False with an empty text, as in a default Cell, is an empty cell; this is how a column says
    // that it has no value for a row.
    bool number = false;
    double value = 0.0;  // SI units
    std::string text;
};

Cell Num(double value) { return Cell{true, value, {}}; }
Cell Text(std::string text) { return Cell{false, 0.0, std::move(text)}; }

// What a column shows of a row: the row, the verdict in force.
using CellOf = Cell (*)(const BatchRow& row, const Verdict& inForce);

// A fit that stopped without converging still has values to show; its verdict column tells how far
// to rely on them. With any other status the physical columns stay empty.
bool HasCircuitValues(const BatchRow& row) {
    const circuit::CircuitStatus status = row.physical.status;
    return status == circuit::CircuitStatus::Fitted || status == circuit::CircuitStatus::NoConvergence;
}

// A circuit fit's value, where the fit gave values.
Cell Physical(const BatchRow& row, double value) { return HasCircuitValues(row) ? Num(value) : Cell{}; }

// A comparison's value, where there is a comparison.
template <double lot::ComparisonResult::*field>
Cell Compared(const BatchRow& row, const Verdict&) {
    // The field is a template argument, so each instance is a plain function that the column table
    // can point to directly.
    return row.comparison ? Num((*row.comparison).*field) : Cell{};
}

// One column of the table: its header in both unit systems and the function that makes its cell.
// `cell` is a plain function pointer, so its lambda can capture nothing and has to work from the
// row and the verdict alone. Columns with `analysed` false are also called for rows whose file
// could not be read, and must give a sensible cell there.
struct CsvColumn {
    const char* name;             // with its SI unit
    const char* engineeringName;  // with its engineering unit; null: the same name
    double scale;                 // engineering units per SI unit
    int digits;                   // significant digits in engineering units (numbers only)
    bool analysed;                // empty for a file that could not be read
    CellOf cell;
};

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

const char* LimitsVerdict(const lot::ComparisonResult& c) { return c.Passed() ? "pass" : "fail"; }

// The one table of the batch's columns, in their order: WriteBatchCsv writes it.
const CsvColumn BatchColumns[] = {
    {"file", nullptr, 1.0, 0, false, [](const BatchRow& r, const Verdict&) { return Text(r.path); }},
    {"verdict", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict& v) {
         // An unreadable row has no real verdict, so the error is tested first and its code takes
         // the verdict's place.
         return Text(r.inputError.empty() ? VerdictCode(v.kind) : InputErrorCode);
     }},
    {"verdict_check", nullptr, 1.0, 0, true,
     [](const BatchRow&, const Verdict& v) { return Text(v.check == CheckId::None ? "" : CheckOf(v.check).code); }},
    {"exported_verdict", nullptr, 1.0, 0, true,
     [](const BatchRow& r, const Verdict&) { return Text(VerdictCode(r.verdict.kind)); }},
    {"physical_verdict", nullptr, 1.0, 0, true,
     [](const BatchRow& r, const Verdict&) { return Text(VerdictCode(r.physicalVerdict.kind)); }},
    {"L_H", "L_uH", 1e6, 7, true, [](const BatchRow& r, const Verdict&) { return Num(r.exported.L); }},
    {"R_ohm", nullptr, 1.0, 7, true, [](const BatchRow& r, const Verdict&) { return Num(r.exported.R); }},
    {"V0_V", nullptr, 1.0, 6, true, [](const BatchRow& r, const Verdict&) { return Num(r.exported.V0); }},
    {"Cx_F", "Cx_pF", 1e12, 5, true, [](const BatchRow& r, const Verdict&) { return Num(r.exported.Cx); }},
    {"error_V2", nullptr, 1.0, 4, true, [](const BatchRow& r, const Verdict&) { return Num(r.exported.error); }},
    {"iterations", nullptr, 1.0, 0, true,
     [](const BatchRow& r, const Verdict&) { return Text(std::to_string(r.exported.iterations)); }},
    {"relative_residual", nullptr, 1.0, 4, true,
     [](const BatchRow& r, const Verdict&) { return Num(r.relativeResidual); }},
    {"message", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict& v) { return Text(r.inputError.empty() ? v.text : r.inputError); }},
    {"physical_L_H", "physical_L_uH", 1e6, 7, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.L); }},
    {"physical_R_ohm", nullptr, 1.0, 7, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.R); }},
    {"physical_sigma_L_H", "physical_sigma_L_uH", 1e6, 2, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.sigmaL); }},
    {"physical_sigma_R_ohm", nullptr, 1.0, 2, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.sigmaR); }},
    {"physical_Cx_F", "physical_Cx_pF", 1e12, 5, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.Cx); }},
    {"physical_fit_quality", nullptr, 1.0, 3, true,
     [](const BatchRow& r, const Verdict&) { return Physical(r, r.physical.fitQuality); }},
    {"ear_percent", nullptr, 1.0, 4, false, Compared<&lot::ComparisonResult::earPercent>},
    {"period_offset_percent", nullptr, 1.0, 4, false, Compared<&lot::ComparisonResult::periodOffsetPercent>},
    {"delta_L_percent", nullptr, 1.0, 4, false, Compared<&lot::ComparisonResult::deltaLPercent>},
    {"delta_R_percent", nullptr, 1.0, 4, false, Compared<&lot::ComparisonResult::deltaRPercent>},
    {"limits", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict&) {
         // Empty both without a master and when a comparison was made but no limits were checked,
         // so that "pass" always means a test took place.
         return Text(r.comparison && r.comparison->limitsChecked ? LimitsVerdict(*r.comparison) : "");
     }},
    {"failed_limits", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict&) { return Text(r.comparison ? JoinNames(r.comparison->failedLimits) : ""); }},
    {"lot_outlier", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict&) {
         // Three states: empty when the lot was not judged, "false" when no quantity of this
         // record lies outside the lot's limits, "true" when at least one does.
         return Text(r.lotJudged ? (r.outlying.empty() ? "false" : "true") : "");
     }},
    {"delta_L_sigma_percent", nullptr, 1.0, 2, false, Compared<&lot::ComparisonResult::sigmaDeltaLPercent>},
    {"delta_R_sigma_percent", nullptr, 1.0, 2, false, Compared<&lot::ComparisonResult::sigmaDeltaRPercent>},
    {"usable", nullptr, 1.0, 0, false,
     [](const BatchRow& r, const Verdict& v) {
         // An unreadable file gives "false" here and not an empty cell, so a filter on this column
         // needs no special case.
         return Text(r.inputError.empty() && IsUsable(v) ? "true" : "false");
     }},
    // The set-up of the circuit fit, for a file that could not be read too.
    {"setup_file", nullptr, 1.0, 0, false, [](const BatchRow& r, const Verdict&) { return Text(r.setup.file); }},
    {"setup_source_resistance_ohm", nullptr, 1.0, 7, false,
     [](const BatchRow& r, const Verdict&) { return Num(r.setup.values.sourceResistance); }},
    {"setup_sigma_source_resistance_ohm", nullptr, 1.0, 2, false,
     [](const BatchRow& r, const Verdict&) { return Num(r.setup.values.sigmaSourceResistance); }},
    {"setup_gain", nullptr, 1.0, 7, false, [](const BatchRow& r, const Verdict&) { return Num(r.setup.values.gain); }},
    {"setup_sigma_gain", nullptr, 1.0, 2, false,
     [](const BatchRow& r, const Verdict&) { return Num(r.setup.values.sigmaGain); }},
};

// JSON has no notation for NaN or infinity, so such a value is written as null.
OrderedJson NumberOrNull(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

// The outlier keys are left out for a lot that was not judged; a false value therefore means that
// the record was judged and nothing was found outlying.
void AddLotJson(OrderedJson& record, const BatchRow& row) {
    if (row.comparison) AddComparisonJson(record, *row.comparison);
    if (row.lotJudged) {
        record["lotOutlier"] = !row.outlying.empty();
        record["outlyingQuantities"] = row.outlying;
    }
}

// A limit that was not set appears as null, which keeps the key present and distinct from a limit
// of zero.
OrderedJson OptionalJson(const std::optional<double>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Adds up to three independent parts: the master, the comparison with its limits and counts, and
// the lot's own limits. Each is left out when the summary does not hold it, so a reader must not
// expect the keys in every file.
void AddLotSummaryJson(OrderedJson& lot, const LotSummary& summary) {
    if (summary.master) {
        lot["master"] = {{"file", summary.master->path}, {"L", summary.master->L}, {"R", summary.master->R}};
    }
    if (summary.comparison) {
        const lot::ComparisonLimits& l = summary.comparison->limits;
        lot["limits"] = {{"windowPeriods", summary.comparison->windowPeriods},
                         {"earPercent", OptionalJson(l.ear)},
                         {"periodOffsetPercent", OptionalJson(l.period)},
                         {"deltaLPercent", OptionalJson(l.L)},
                         {"deltaRPercent", OptionalJson(l.R)}};
        lot["limitsChecked"] = summary.limitsChecked;
        lot["passes"] = summary.passes;
        lot["fails"] = summary.fails;
    }
    if (summary.lotLimits) {
        const lot::LotLimits& limits = *summary.lotLimits;
        OrderedJson json{{"method", lot::RobustMethodCode(limits.pat.method)}, {"sigmas", limits.pat.sigmas}};
        for (const lot::LotQuantity& q : lot::LotQuantities) {
            // `q.limits` is a pointer to a member, so the same loop serves every quantity in
            // LotQuantities; one added there appears here and in the text summary without a change
            // to either.
            const lot::PatLimits& p = limits.*q.limits;
            OrderedJson entry{{"status", lot::PatStatusCode(p.status)},
                              {"count", p.spread.count},
                              {"median", NumberOrNull(p.spread.median)},
                              {"robustSigma", NumberOrNull(p.spread.sigma)}};
            // Only computed limits have bounds to show. For any other status the entry keeps its
            // count and status, which tell why the bounds are absent.
            if (p.status == lot::PatStatus::Computed) {
                entry["lower"] = p.lower;
                entry["upper"] = p.upper;
                entry["lowerClipped"] = p.lowerClipped;
                entry["upperClipped"] = p.upperClipped;
            }
            json[q.name] = std::move(entry);
        }
        lot["lotLimits"] = std::move(json);
        lot["outliers"] = summary.outliers;
    }
}

void WriteLotLimitsSummary(std::ostream& out, const LotSummary& summary) {
    if (summary.master) out << "master      " << Printable(summary.master->path) << '\n';
    // A comparison can be made with no limits set; a line of zero passed and zero failed would
    // then look like a result, so it is left out.
    if (summary.comparison && summary.limitsChecked > 0) {
        out << "limits      " << summary.passes << " passed, " << summary.fails << " failed\n";
    }
    if (!summary.lotLimits) return;
    const lot::LotLimits& limits = *summary.lotLimits;
    out << "lot limits  median \u00b1 " << Significant(limits.pat.sigmas, 3) << " robust sigma ("
        << lot::RobustMethodCode(limits.pat.method) << "): " << summary.outliers << " outliers\n";
    for (const lot::LotQuantity& q : lot::LotQuantities) {
        const lot::PatLimits& p = limits.*q.limits;
        // Pads the name to 10 columns: a name of 2 characters gets 8 spaces. Names must not be
        // longer than 10, because the subtraction is unsigned and would wrap to a huge length.
        out << "  " << q.name << std::string(10 - std::string(q.name).size(), ' ');
        if (p.status != lot::PatStatus::Computed) {
            out << "not computed: " << p.spread.count << " good fits\n";
            continue;
        }
        // The limits and the spread are kept in the quantity's own units and scaled only here.
        // "(tolerance)" marks a bound that was clipped and so does not come from the median and
        // sigma alone.
        const double k = q.displayScale;
        out << Significant(p.lower * k, 6) << (p.lowerClipped ? " (tolerance)" : "") << " to "
            << Significant(p.upper * k, 6) << (p.upperClipped ? " (tolerance)" : "") << ' ' << q.unit << " (median "
            << Significant(p.spread.median * k, 6) << ", sigma " << Significant(p.spread.sigma * k, 3) << ")\n";
    }
}

}  // namespace

// Moves a finished analysis into its row. `record` is taken by value, so a caller that moves it in
// hands over its buffers, and one that passes a copy keeps its own.
void FillRow(BatchRow& row, AnalysedRecord record, const AnalysisWorkspace& workspace, bool keepAnalysis,
             JudgedFit fit) {
    row.exported = record.exported;
    row.relativeResidual = record.relativeResidual;
    row.verdict = record.verdict;
    row.setup = record.setup;
    // The JSON has to be made here, while the record is still complete: below, the waveform is
    // dropped and the circuit fit and its verdict are moved away.
    if (keepAnalysis) row.analysis = AnalysisJson(row.path, record, workspace, fit);
    // A lot keeps one row per record: no waveforms.
    record.physical.waveform = std::vector<double>();
    row.physical = std::move(record.physical);
    row.physicalVerdict = std::move(record.physicalVerdict);
}

// Runs `work` for each index below `count` and returns only when all of it is done. Indices are
// claimed in rising order but may finish in any. `progress` is called on the calling thread alone,
// so it needs no locking of its own, but it must not throw while workers run: destroying a thread
// that was not joined ends the process.
void ForEachParallel(std::size_t count, int jobs, const ParallelWork& work, const BatchProgress& progress,
                     const WorkerStarter& startWorker, int* workersStarted) {
    const int total = static_cast<int>(count);
    // No more threads than items, and at least one: 8 jobs for 3 records give 3, 0 jobs give 1,
    // and an empty lot gives one worker that finds nothing to do.
    const int wanted = std::clamp(jobs, 1, std::max(total, 1));
    std::atomic<std::size_t> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::thread> workers;
    // With the room reserved, push_back cannot fail for want of memory after a thread has started,
    // which would lose the handle needed to join it.
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int j = 0; j < wanted; ++j) {
        // `j` is captured by value because the loop changes it; it is the worker number that
        // RunBatch picks a workspace by. Everything else is captured by reference, which holds
        // because the threads are joined before these locals go.
        const auto run = [&, j] { Work(count, j, work, next, done, mutex, finished); };
        try {
            workers.push_back(startWorker ? startWorker(run) : std::thread(run));
        } catch (const std::system_error&) {
            break;  // the work runs on the threads that did start
        }
    }
    // When no thread started, the calling thread does the work and counts as the one worker.
    if (workersStarted) *workersStarted = std::max(1, static_cast<int>(workers.size()));
    // Runs everything here as worker 0. The loop below then finds nothing left to wait for, so the
    // only progress report is the final one.
    if (workers.empty()) Work(count, 0, work, next, done, mutex, finished);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (done < total) {
            // `seen` is what gets reported and what the wait compares with. The lock is released
            // during the report so that workers can go on counting; if one does, the predicate is
            // already true and the wait returns at once with nothing missed.
            const int seen = done;
            lock.unlock();
            if (progress) progress(seen, total);
            lock.lock();
            finished.wait_for(lock, ProgressInterval, [&] { return done != seen; });
        }
    }
    for (std::thread& worker : workers) worker.join();
    // The loop reports only counts below the total, since `done` cannot change between its test
    // and its reading under the lock. This is therefore the single report of the end, and an empty
    // lot gets it too, as 0 of 0.
    if (progress) progress(total, total);
}

// Changes the allocator for the whole process, not just for the batch, so it is a choice for a
// program and not for a library call. Memory once used stays with the process: the trim threshold
// is 1 GiB, and blocks below 32 MiB stay in the heaps. Without glibc it does nothing.
void KeepFreedMemoryForWorkers() {
#if defined(__GLIBC__)
    // Blocks below this come from the heap rather than from maps of their
    // own, which are unmapped when freed (a Jacobian is a few hundred KB).
    constexpr int KeptBlockBytes = 32 << 20;
    // The heaps are never trimmed back; setting the threshold above ends
    // glibc's own adjustment of both.
    constexpr int TrimBytes = 1 << 30;
    ::mallopt(M_MMAP_THRESHOLD, KeptBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, TrimBytes);
#endif
}

std::vector<BatchRow> RunBatch(const std::vector<std::string>& paths, const BatchOptions& options,
                               const BatchProgress& progress, int* workersStarted) {
    // All rows exist before any worker starts, and each work item touches only its own, so they
    // need no lock. It also keeps the result in the order of `paths`, whichever record finishes
    // first.
    std::vector<BatchRow> rows(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) rows[k].path = paths[k];
    // One workspace serves all of a worker's records, since every analysis
    // resets it first (and clears only what the last one touched).
    std::vector<std::unique_ptr<AnalysisWorkspace>> workspaces(static_cast<std::size_t>(std::max(options.jobs, 1)));
    const auto analyse = [&](std::size_t k, int worker) {
        // The worker number is below max(jobs, 1), the size of the vector, because ForEachParallel
        // starts no more workers than that. No two threads share a number, so none share a
        // workspace.
        std::unique_ptr<AnalysisWorkspace>& workspace = workspaces[static_cast<std::size_t>(worker)];
        try {
            // Made at the worker's first record, so threads that never get one cost no workspace.
            // If the allocation fails, only this record is lost and the next one tries again.
            if (!workspace) workspace = std::make_unique<AnalysisWorkspace>();
            AnalyseRow(k, rows[k], *workspace, options);
        } catch (const std::bad_alloc&) {
            // Mainly for a workspace that could not be allocated, since AnalyseRow already turns
            // running out of memory during the analysis into an error of its row.
            rows[k].inputError = rows[k].path + ": out of memory";
        } catch (const std::exception& e) {
            // Whatever went wrong stays in this record's row; the lot goes on.
            rows[k].inputError = rows[k].path + ": " + e.what();
        }
        // A record that could not be analysed is still judged: every limit fails.
        if (options.master && !rows[k].comparison) {
            rows[k].comparison = lot::CompareWithMaster(options.master->compared, {}, options.comparison);
        }
    };
    ForEachParallel(rows.size(), options.jobs, analyse, progress, options.startWorker, workersStarted);
    return rows;
}

namespace {

// One matching pattern is enough. Only the file name is tested, without its folder, and case is
// ignored: *.csv also takes A.CSV.
bool Matches(const std::string& name, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

void AddFolder(const std::filesystem::path& folder, const RecordSearch& search,
               const std::vector<std::string>& patterns, std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> files, folders;
    // An error here or in the increment leaves an end iterator and sets `error`, so the loop stops
    // by itself and the check after it tells a failure from a complete listing.
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& entry = it->path();
        const std::string name = entry.filename().string();
        // Hidden entries are passed over, folders as well as files; this also keeps out the
        // .coilfit-*.tmp files that the atomic writer may have in the folder.
        if (name.empty() || name[0] == '.') continue;
        std::error_code ignored;
        // A link to a folder is not followed, so that no loop can form.
        if (fs::is_directory(fs::symlink_status(entry, ignored))) {
            if (search.recursive) folders.push_back(entry);
        } else if (Matches(name, patterns)) {
            files.push_back(entry);
        }
    }
    // Thrown before any of this folder's files is added. From a subfolder it ends the whole
    // search, so that a lot is not judged with part of its records silently left out.
    if (error) throw InputError(folder.string() + ": cannot list the folder: " + error.message());
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& file : files) {
        // Keeps the program's own outputs from being read as records, such as a table from an
        // earlier run in the same folder. SameFile compares the files themselves and not their
        // names, so another spelling or a link is recognised; an output that does not exist yet
        // matches nothing.
        const bool own = std::any_of(search.excluded.begin(), search.excluded.end(), [&](const std::string& out) {
            return !out.empty() && SameFile(out, file.string());
        });
        if (!own) paths.push_back(file.string());
    }
    for (const fs::path& sub : folders) AddFolder(sub, search, patterns, paths);
}

}  // namespace

// Keeps the order of the arguments and replaces each folder by its files. Duplicates are not
// removed: a file named twice, or named beside its folder, is analysed twice.
std::vector<std::string> RecordPaths(const std::vector<std::string>& arguments, const RecordSearch& search) {
    const std::vector<std::string>& patterns = search.patterns.empty() ? DefaultRecordPatterns : search.patterns;
    std::vector<std::string> paths;
    for (const std::string& argument : arguments) {
        std::error_code ignored;
        // A path that cannot be examined counts as no folder and is passed on, which leaves the
        // error to the reading of that file.
        if (std::filesystem::is_directory(argument, ignored)) {
            AddFolder(argument, search, patterns, paths);
        } else {
            // A file named outright is taken as it is: neither the patterns nor the excluded
            // outputs apply to it.
            paths.push_back(argument);
        }
    }
    return paths;
}

// Decides whether a line is due, and keeps its state in `log`, so one log must serve one batch.
// With an interval of 10 and the last line at 0, a call at 4 s gives nothing, one at 12 s gives a
// line, and the next is due at 22 s.
std::optional<std::string> ProgressLine(ProgressLog& log, int done, int total, double elapsed) {
    if (log.finished) return std::nullopt;
    if (done >= total) {
        // The closing line appears only after an earlier one, so a batch that ends within the
        // first interval stays silent. `finished` then stops further calls from repeating it.
        if (!log.written) return std::nullopt;
        log.finished = true;
    } else if (elapsed - log.lastLine < log.interval) {
        return std::nullopt;
    }
    log.lastLine = elapsed;
    log.written = true;
    char line[96];
    std::snprintf(line, sizeof line, "%d of %d records analysed after %.0f s", done, total, elapsed);
    return std::string(line);
}

// Mean and deviation are taken in two passes. For 1, 2 and 6 the mean is 3, the squares sum to 14,
// and the deviation is the root of 14 / 2, about 2.65, around a reported median of 2. No values
// give a spread with only its count of 0 set.
LotSpread SpreadOf(std::vector<double> values) {
    LotSpread spread;
    spread.count = static_cast<int>(values.size());
    if (values.empty()) return spread;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    // Divides by one less than the count, as for a sample; a single value would divide zero by
    // zero, so its deviation is set to 0.
    spread.deviation = values.size() > 1 ? std::sqrt(squares / static_cast<double>(values.size() - 1)) : 0.0;
    const auto [minimum, maximum] = std::minmax_element(values.begin(), values.end());
    spread.minimum = *minimum;
    spread.maximum = *maximum;
    spread.median = Median(values);
    return spread;
}

namespace {

// Poor, imprecise and outside the measurable range are results, though not
// trustworthy ones, unless outside the range every other check passed; every
// other verdict but a good fit leaves none.
void Count(const Verdict& verdict, VerdictCounts& counts) {
    // The order of the tests matters: a usable verdict has to be caught before the one for
    // OutsideRange, which would count it as poor. Each verdict raises exactly one counter.
    const VerdictKind kind = verdict.kind;
    if (kind == VerdictKind::GoodFit) {
        ++counts.goodFits;
    } else if (IsUsable(verdict)) {
        ++counts.usableOutsideRange;
    } else if (kind == VerdictKind::PoorFit || kind == VerdictKind::Imprecise || kind == VerdictKind::OutsideRange) {
        ++counts.poorFits;
    } else {
        ++counts.withoutResult;
    }
}

}  // namespace

// Condenses the rows in one pass. Both fits are always counted; `fit` only selects whose counts
// become the lot's main ones. RunBatch leaves `lotJudged` and `outlying` alone, so the rows must
// have been judged against the lot before this call if outliers are to be counted.
LotSummary SummariseLot(const std::vector<BatchRow>& rows, JudgedFit fit) {
    LotSummary summary;
    summary.judgedFit = fit;
    std::vector<double> L;
    std::vector<double> R;
    std::vector<double> physicalL;
    std::vector<double> physicalR;
    for (const BatchRow& row : rows) {
        ++summary.records;
        // Unreadable rows enter neither fit's counts, so for each fit the four counts and
        // `unreadable` add up to `records`.
        if (!row.inputError.empty()) {
            ++summary.unreadable;
        } else {
            Count(row.verdict, summary.exported);
            Count(row.physicalVerdict, summary.circuit);
            // Each fit's spread takes only its own good fits, so the exported and the circuit
            // values may come from different records of the lot.
            if (IsGoodFit(row.verdict)) {
                L.push_back(row.exported.L);
                R.push_back(row.exported.R);
            }
            if (IsGoodFit(row.physicalVerdict)) {
                physicalL.push_back(row.physical.L);
                physicalR.push_back(row.physical.R);
            }
        }
        // Outside the branch above on purpose: with a master, RunBatch also gives an unreadable
        // row a comparison, and its failure has to count against the lot.
        if (row.comparison && row.comparison->limitsChecked) {
            ++summary.limitsChecked;
            ++(row.comparison->Passed() ? summary.passes : summary.fails);
        }
        if (!row.outlying.empty()) ++summary.outliers;
    }
    // The main counts are a copy of one fit's, so they must be taken after the loop has finished
    // counting.
    const VerdictCounts& inForce = fit == JudgedFit::Exported ? summary.exported : summary.circuit;
    summary.goodFits = inForce.goodFits;
    summary.usableOutsideRange = inForce.usableOutsideRange;
    summary.poorFits = inForce.poorFits;
    summary.withoutResult = inForce.withoutResult;
    summary.goodCircuitFits = summary.circuit.goodFits;
    summary.L = SpreadOf(std::move(L));
    summary.R = SpreadOf(std::move(R));
    summary.physicalL = SpreadOf(std::move(physicalL));
    summary.physicalR = SpreadOf(std::move(physicalR));
    return summary;
}

// Lists the columns whose name and unit change in an engineering table, such as L_H to L_uH with
// 1e6. Built from the writer's own table, so the names and scales cannot drift from what
// WriteBatchCsv prints.
std::vector<EngineeringColumn> EngineeringColumns() {
    std::vector<EngineeringColumn> columns;
    for (const CsvColumn& column : BatchColumns) {
        if (column.engineeringName) columns.push_back({column.name, column.engineeringName, column.scale});
    }
    return columns;
}

// The header and every row walk the same table, which keeps cells under their names. `fit` selects
// the verdict in force, which fills the verdict, its check, the message and `usable`; the columns
// of the two fits are not affected.
void WriteBatchCsv(std::ostream& out, const std::vector<BatchRow>& rows, JudgedFit fit, const TableStyle& style) {
    const bool engineering = style.units == TableUnits::Engineering;
    const CsvStyle& csv = style.csv;
    WriteCsvStart(out, csv);
    bool first = true;
    for (const CsvColumn& column : BatchColumns) {
        if (!first) out << csv.separator;
        first = false;
        out << (engineering && column.engineeringName ? column.engineeringName : column.name);
    }
    out << '\n';
    for (const BatchRow& row : rows) {
        const Verdict& inForce = InForce(row, fit).verdict;
        const bool read = row.inputError.empty();
        first = true;
        for (const CsvColumn& column : BatchColumns) {
            // Written before the cell is made or skipped, so an empty cell still takes its place
            // and the columns after it do not shift.
            if (!first) out << csv.separator;
            first = false;
            // Nothing was analysed in a file that could not be read: no verdict of either fit, no values.
            if (!read && column.analysed) continue;
            const Cell cell = column.cell(row, inForce);
            if (!cell.number) {
                out << CsvText(cell.text, csv);
            } else if (engineering) {
                // Scale and digits apply to engineering tables only: 0.00012345678 H in the L_uH
                // column becomes 123.45678 and is written with 7 digits as 123.4568.
                out << CsvNumber(cell.value * column.scale, csv, column.digits);
            } else {
                out << CsvNumber(cell.value, csv);
            }
        }
        out << '\n';
    }
}

// Readable rows are written from `analysis`, which FillRow fills only when asked to keep it, so
// the batch must have run with keepAnalyses. An unreadable row gets a small record with the same
// "verdict" key, holding the error's code and text.
void WriteBatchJson(std::ostream& out, const std::vector<BatchRow>& rows, const LotSummary& summary) {
    OrderedJson records = OrderedJson::array();
    for (const BatchRow& row : rows) {
        OrderedJson record = row.inputError.empty() ? row.analysis
                                                    : OrderedJson{{"file", row.path},
                                                                  {"verdict", {{"code", InputErrorCode},
                                                                               {"text", row.inputError}}}};
        // Added to both kinds of record, since an unreadable one can also carry a failed
        // comparison.
        AddLotJson(record, row);
        records.push_back(std::move(record));
    }
    const auto counts = [](const VerdictCounts& c) {
        return OrderedJson{{"goodFits", c.goodFits},
                           {"usableOutsideRange", c.usableOutsideRange},
                           {"poorFits", c.poorFits},
                           {"withoutResult", c.withoutResult}};
    };
    // The counts at the top level are those of the fit named in "judgedBy"; the same four follow
    // for each fit under "exported" and "circuit", so one of the two repeats them.
    OrderedJson lot{{"records", summary.records},
                    {"judgedBy", JudgedBy(summary)},
                    {"goodFits", summary.goodFits},
                    {"usableOutsideRange", summary.usableOutsideRange},
                    {"poorFits", summary.poorFits},
                    {"withoutResult", summary.withoutResult},
                    {"unreadable", summary.unreadable},
                    {"exported", counts(summary.exported)},
                    {"circuit", counts(summary.circuit)},
                    {"L", SpreadJson(summary.L)},
                    {"R", SpreadJson(summary.R)},
                    {"goodCircuitFits", summary.goodCircuitFits},
                    {"physicalL", SpreadJson(summary.physicalL)},
                    {"physicalR", SpreadJson(summary.physicalR)}};
    AddLotSummaryJson(lot, summary);
    WriteJson(out, OrderedJson{{"records", records}, {"summary", lot}});
}

// The text form of the summary. Each label is padded to 12 characters so that the values line up;
// a new line should keep to that width, including those in WriteLotLimitsSummary.
void WriteLotSummary(std::ostream& out, const LotSummary& summary) {
    const auto count = [](int n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
    // Results usable outside the range are named only where there are any.
    const auto counts = [&](int good, int outside, int poor, int without) {
        // Counts of 1, 0, 2 and 3 read "1 good fit, 2 poor fits, 3 without a result".
        return count(good, " good fit, ", " good fits, ") +
               (outside > 0 ? std::to_string(outside) + " usable outside the range, " : std::string()) +
               count(poor, " poor fit, ", " poor fits, ") + std::to_string(without) + " without a result";
    };
    out << "lot         " << count(summary.records, " record", " records") << ", judged by the " << JudgedBy(summary)
        << ": " << counts(summary.goodFits, summary.usableOutsideRange, summary.poorFits, summary.withoutResult) << ", "
        << summary.unreadable << " unreadable\n";
    const VerdictCounts& e = summary.exported;
    out << "exported    " << counts(e.goodFits, e.usableOutsideRange, e.poorFits, e.withoutResult) << '\n';
    WriteSpreadLine(out, "  L         ", summary.L, MicroHenryPerHenry, "\u00b5H");
    WriteSpreadLine(out, "  R         ", summary.R, 1.0, "\u03a9");
    const VerdictCounts& c = summary.circuit;
    out << "circuit fit " << counts(c.goodFits, c.usableOutsideRange, c.poorFits, c.withoutResult) << '\n';
    WriteSpreadLine(out, "  L         ", summary.physicalL, MicroHenryPerHenry, "\u00b5H");
    WriteSpreadLine(out, "  R         ", summary.physicalR, 1.0, "\u03a9");
    WriteLotLimitsSummary(out, summary);
}

}  // namespace coilfit::toolkit
