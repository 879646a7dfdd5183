// The coilfit toolkit: a production lot, analysed in parallel, one row per record.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lot/comparison.h"
#include "lot/lot_limits.h"

#include "toolkit/analysis.h"
#include "toolkit/conditions.h"
#include "toolkit/master.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {

// The verdict code of a record whose file could not be read or completed.
inline constexpr const char* InputErrorCode = "input-error";

// One record of the lot. A file that could not be read or completed holds
// its message in `inputError` and no analysis.
struct BatchRow {
    std::string path;
    std::string inputError;
    ExportedResult exported;        // without the waveform
    double relativeResidual = 0.0;  // RelativeResidual()
    Verdict verdict;
    circuit::CircuitResult physical;  // the circuit fit, without its waveform
    Verdict physicalVerdict;
    OrderedJson analysis;  // the object that analyse --json writes; null unless options.keepAnalyses
    std::vector<std::string> warnings;  // the reader's, for people
    std::optional<lot::ComparisonResult> comparison;  // with a master
    bool lotJudged = false;             // lot limits in force and a good fit
    std::vector<std::string> outlying;  // quantities outside the lot limits
    Setup setup;                        // the set-up of its circuit fit
};

inline FitInForce InForce(const BatchRow& row, JudgedFit fit) {
    return InForce(row.exported, row.verdict, row.physical, row.physicalVerdict, fit);
}

inline Answer AnswerOf(const BatchRow& row, JudgedFit fit) {
    return AnswerOf(row.exported, row.verdict, row.physical, row.physicalVerdict, fit);
}

// Called on a worker thread once a record has been analysed, with its
// position in the lot, its path, the analysis (the circuit fit's waveform
// included), the workspace holding every stage's results, before that
// workspace serves the next record, and the comparison with the master when
// there is one. Workers call it concurrently; it is not called for a file
// that could not be read.
using BatchAnalysed =
    std::function<void(std::size_t index, const std::string& path, const AnalysedRecord& record,
                       const AnalysisWorkspace& workspace, const std::optional<lot::ComparisonResult>& comparison)>;

// Starts one worker thread running `work`. Like std::thread, it throws
// std::system_error when the system gives no further thread.
using WorkerStarter = std::function<std::thread(std::function<void()> work)>;

struct BatchOptions {
    TestConditions conditions;  // for records that do not carry their own
    circuit::CircuitOptions circuit;  // of every record's circuit fit
    std::string column;
    int jobs = 1;
    BatchAnalysed analysed;  // optional
    WorkerStarter startWorker;  // empty: std::thread
    const MasterRecord* master = nullptr;  // compare every record with it
    lot::ComparisonOptions comparison;
    // The fit the lot judges by: its good fits, lot limits and report.
    JudgedFit judgedFit = JudgedFit::Circuit;
    // Keep every record's whole analysis object (about 4 KB each), which
    // only the JSON table writes; a CSV table needs none of them.
    bool keepAnalyses = true;
    Setup setup;  // of every circuit fit, the master's too
};

// The row of a record that AnalyseRecord has analysed into `workspace`
// (row.path names it): its results and verdicts, without the waveforms, and
// with `keepAnalysis` the object that analyse --json writes, its answer by `fit`.
void FillRow(BatchRow& row, AnalysedRecord record, const AnalysisWorkspace& workspace, bool keepAnalysis = true,
             JudgedFit fit = JudgedFit::Circuit);

// Called on the calling thread while the workers run: records done, total.
using BatchProgress = std::function<void(int done, int total)>;

// Calls work(index, worker) for every index below `count` on `jobs` threads
// (fewer when there are fewer indices); `worker` (0 to jobs - 1) names the
// thread, so that each can keep its own workspace. `work` must not throw.
// Threads, progress and `workersStarted` as for RunBatch; `startWorker`
// empty: std::thread.
using ParallelWork = std::function<void(std::size_t index, int worker)>;
void ForEachParallel(std::size_t count, int jobs, const ParallelWork& work, const BatchProgress& progress,
                     const WorkerStarter& startWorker = {}, int* workersStarted = nullptr);

// ---- the records of a lot ----------------------------------------------------

// Which files of a folder given to a batch are records.
struct RecordSearch {
    bool recursive = false;  // descend into the folders within a folder
    // Shell patterns of the names taken (case folded); empty: DefaultRecordPatterns.
    std::vector<std::string> patterns;
    // Files never taken from a folder: the batch's own outputs.
    std::vector<std::string> excluded;
};

inline const std::vector<std::string> DefaultRecordPatterns{"*.txt", "*.csv", "*.dat", "*.json"};

// The record files that `arguments` name, in order: a file stands for
// itself, whatever its name; a folder for the files in it whose names match
// the patterns, sorted by name, hidden ones left out, and with `recursive`
// those of its folders, each folder's after its files. Throws InputError for
// a folder that cannot be listed.
std::vector<std::string> RecordPaths(const std::vector<std::string>& arguments, const RecordSearch& search);

// ---- progress ------------------------------------------------------------------

// Progress for a log, where a bar cannot be drawn: a line every `interval`
// seconds, none for a lot that finishes within the first.
struct ProgressLog {
    double interval = 5.0;  // s
    double lastLine = 0.0;  // s since the start, when the last line was written
    bool written = false;
    bool finished = false;  // the last line is written
};

// The line due at `elapsed` seconds with `done` of `total` records analysed,
// or nothing; the last (done == total) is written only after earlier ones.
std::optional<std::string> ProgressLine(ProgressLog& log, int done, int total, double elapsed);

// For a process whose work is batches (the tool's batch): the memory the
// workers free is kept for their next records instead of being handed back
// to the system and faulted in again, record after record, which serialised
// the workers on the kernel's lock of the address space. The process's heap
// so stays at its largest; glibc's malloc only, elsewhere nothing changes.
// A library host such as Python is left to its own settings.
void KeepFreedMemoryForWorkers();

// Analyses every file on `options.jobs` worker threads, each with its own
// workspace; the rows come back in the order of `paths`. When fewer threads
// can be started, the lot runs on those (on the calling thread when none
// starts); `workersStarted`, when given, receives how many ran.
std::vector<BatchRow> RunBatch(const std::vector<std::string>& paths, const BatchOptions& options,
                               const BatchProgress& progress, int* workersStarted = nullptr);

// Median, sample standard deviation and range of one quantity over the good
// fits of a lot.
struct LotSpread {
    int count = 0;
    double median = 0.0;
    double deviation = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
};

// How one verdict judged the records of a lot that could be read.
struct VerdictCounts {
    int goodFits = 0;
    int usableOutsideRange = 0;  // outside the measurable range, every other check passed: values usable
    int poorFits = 0;       // poor, imprecise or outside the measurable range with a check failed
    int withoutResult = 0;  // analysed, but no usable result
};

struct LotSummary {
    int records = 0;
    // The verdict in force, as for --strict, the master, the lot limits and
    // the report.
    JudgedFit judgedFit = JudgedFit::Circuit;
    int goodFits = 0;       // by the verdict in force
    int usableOutsideRange = 0;
    int poorFits = 0;
    int withoutResult = 0;
    int unreadable = 0;     // bad input: the file was not analysed
    VerdictCounts exported;  // each verdict's own counts
    VerdictCounts circuit;
    LotSpread L;  // the exported analysis', over its good fits
    LotSpread R;
    int goodCircuitFits = 0;  // circuit.goodFits
    LotSpread physicalL;  // the circuit fit's, over its good fits
    LotSpread physicalR;
    int limitsChecked = 0;  // records judged against limits given for the comparison
    int passes = 0;
    int fails = 0;
    int outliers = 0;  // good fits outside the lot limits
    // Set by the caller: what the rows were judged against.
    const MasterRecord* master = nullptr;
    std::optional<lot::ComparisonOptions> comparison;
    std::optional<lot::LotLimits> lotLimits;
};

// The lot's counts, by the verdict in force and by each verdict, and the
// spreads of both fits.
LotSummary SummariseLot(const std::vector<BatchRow>& rows, JudgedFit fit = JudgedFit::Circuit);

// Median and sample standard deviation (n - 1) of `values`, summed in order.
LotSpread SpreadOf(std::vector<double> values);

// file, verdict (the verdict in force by `fit`), verdict_check (the check
// that failed it, empty when none did), exported_verdict, physical_verdict,
// then the exported analysis' L_H, R_ohm, V0_V, Cx_F, error_V2, iterations,
// relative_residual, message (the text of the verdict in force), then the
// circuit fit's physical_L_H, physical_R_ohm, physical_sigma_L_H,
// physical_sigma_R_ohm, physical_Cx_F, physical_fit_quality, then the lot's:
// ear_percent, period_offset_percent, delta_L_percent, delta_R_percent,
// limits (pass or fail), failed_limits (names separated by spaces),
// lot_outlier (true or false), delta_L_sigma_percent, delta_R_sigma_percent,
// usable (whether the values of the verdict in force may be used), then the
// set-up of the circuit fit: setup_file, setup_source_resistance_ohm,
// setup_sigma_source_resistance_ohm, setup_gain, setup_sigma_gain; one
// row per record, a field empty where it does not apply. SI numbers have 17
// digits; in engineering units L and Cx are in µH and pF (L_uH, Cx_pF, ...)
// with the digits the quantity has meaning in.
void WriteBatchCsv(std::ostream& out, const std::vector<BatchRow>& rows, JudgedFit fit = JudgedFit::Circuit,
                   const TableStyle& style = {});

// The columns of WriteBatchCsv whose names change in engineering units: the
// SI name, the engineering name and the factor from one to the other.
struct EngineeringColumn {
    std::string name, engineeringName;
    double scale = 1.0;
};
std::vector<EngineeringColumn> EngineeringColumns();

// {"records": [...], "summary": {...}}.
void WriteBatchJson(std::ostream& out, const std::vector<BatchRow>& rows, const LotSummary& summary);

// The summary for people.
void WriteLotSummary(std::ostream& out, const LotSummary& summary);

}  // namespace coilfit::toolkit
