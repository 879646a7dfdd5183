// The coilfit toolkit: the lot around a batch: limits from the lot itself,
// a limits file, and the HTML lot report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lot/comparison.h"
#include "lot/lot_limits.h"
#include "lot/lot_report.h"
#include "toolkit/batch.h"

namespace coilfit::toolkit {

// The comparison's keys of a record's JSON object: comparison (status and
// sources), earPercent, periodOffsetPercent, deltaLPercent,
// deltaLSigmaPercent, deltaRPercent, deltaRSigmaPercent, limits ("pass",
// "fail" or null without limits) and failedLimits.
void AddComparisonJson(OrderedJson& record, const lot::ComparisonResult& comparison);

// A record's L, R and Cx as the lot judges them by the fit in force; a good
// fit by that fit's verdict.
lot::UnitValues UnitOf(const BatchRow& row, JudgedFit fit);

// Computes the lot limits from the good fits of `rows` and marks each good
// fit outside them.
lot::LotLimits ApplyLotLimits(std::vector<BatchRow>& rows, const lot::LotLimitsOptions& options, JudgedFit fit);

// A line of frozen lot limits ("frozen-L ..."), as written, with where it stands.
inline constexpr std::string_view FrozenKeyPrefix = "frozen-";
struct FrozenLine {
    std::string text;   // its words joined by single spaces
    std::string where;  // path:line
};

// What a limits file may set; what it leaves out stays empty.
struct LimitsFile {
    lot::ComparisonLimits limits;  // percent
    std::optional<double> windowPeriods;
    std::optional<double> lotSigmas;
    std::optional<lot::RobustMethod> robust;
    lot::ToleranceLimits toleranceL, toleranceR, toleranceCx;  // SI units
    std::vector<FrozenLine> frozen;  // read by history/frozen_limits
};

// One setting a line, '#' to the end of the line a comment:
//   ear 5            period 1          L 2          R 10      (percent)
//   ear-periods 2    lot-sigmas 6      robust iqr|mad
//   tolerance-L 95u 105u  tolerance-R - 0.6      tolerance-Cx 0 200p         ('-': no bound)
//   frozen-...       (frozen lot limits, kept for history/frozen_limits to read)
// Throws InputError naming the line of anything else.
LimitsFile ParseLimitsFile(std::string_view text, const std::string& path);
LimitsFile ReadLimitsFile(const std::string& path);

// The comparison's options and the lot limits' settings that a limits file
// gives; what it leaves out keeps its default.
lot::ComparisonOptions ComparisonOptionsOf(const LimitsFile& file);
lot::LotLimitsOptions LotLimitsOptionsOf(const LimitsFile& file);

// A bound pair as the command line gives it: "LOWER,UPPER", either may be
// empty or '-'; numbers with SI prefixes and `unit` allowed.
lot::ToleranceLimits ParseToleranceLimits(std::string_view text, const char* option, std::string_view unit);

// The rows for the report, the records that need attention among them.
std::vector<lot::ReportRow> ReportRows(const std::vector<BatchRow>& rows, JudgedFit fit);

// Most fit plots in one report; the table still lists every record.
inline constexpr int DefaultMaxFitPlots = 1000;

// ---- the lot workflow as one call ----------------------------------------------

struct LotOptions {
    // Conditions, column, jobs, the fit in force, the per-record hook and the
    // comparison's options; its `master` is set by RunLot.
    BatchOptions batch;
    std::string master;                               // the master's record file; empty: none
    std::optional<lot::LotLimitsOptions> lotLimits;  // limits from the lot's own good fits
    bool report = false;                              // assemble the lot report
    int maxFitPlots = DefaultMaxFitPlots;
    // Called once the master is analysed, before the first record, with the
    // batch's options: it may add to their per-record hook.
    std::function<void(BatchOptions&)> beforeBatch;
    // Limits that judge the lot in place of `lotLimits` (such as the frozen
    // limits of a reference lot): marks the rows, returns what the summary shows.
    std::function<lot::LotLimits(std::vector<BatchRow>&)> judgeLot;
};

// What a lot gives its writers and its report.
struct LotRun {
    std::unique_ptr<MasterRecord> master;  // null without one; `summary` and `report` refer to it
    std::vector<BatchRow> rows;            // in the order of the paths
    LotSummary summary;                    // with what the rows were judged against
    std::optional<lot::LotReport> report;  // with LotOptions::report
    int workersStarted = 0;                // threads the batch ran on
};

// Analyses the master and every record on the batch's worker threads,
// compares each with the master, applies the lot limits and summarises the
// lot. For the report, each worker keeps the curves of a record that may need
// attention while its workspace holds them, so that no record is read or
// analysed twice; with lot limits those are all the good fits until the
// limits are known. Throws InputError for a master without a good fit.
LotRun RunLot(const std::vector<std::string>& paths, const LotOptions& options, const BatchProgress& progress);

// Writes the lot report to `path` atomically.
void WriteLotReportFile(const std::string& path, const lot::LotReport& report);

}  // namespace coilfit::toolkit
