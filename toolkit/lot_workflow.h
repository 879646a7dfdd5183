// The coilfit toolkit: the lot around a batch: limits from the lot itself,
// a limits file, and the HTML lot report.
#pragma once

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

// A record's L, R and Cx as the lot judges them: the circuit fit's, or with
// `exportedVerdict` the exported analysis'; a good fit by that fit's verdict.
lot::UnitValues UnitOf(const BatchRow& row, bool exportedVerdict);

// Computes the lot limits from the good fits of `rows` and marks each good
// fit outside them.
lot::LotLimits ApplyLotLimits(std::vector<BatchRow>& rows, const lot::LotLimitsOptions& options, bool exportedVerdict);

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

// A bound pair as the command line gives it: "LOWER,UPPER", either may be
// empty or '-'; numbers with SI prefixes and `unit` allowed.
lot::ToleranceLimits ParseToleranceLimits(std::string_view text, const char* option, std::string_view unit);

// The rows for the report, the records that need attention among them.
std::vector<lot::ReportRow> ReportRows(const std::vector<BatchRow>& rows, bool exportedVerdict);

// Most fit plots in one report; the table still lists every record.
inline constexpr int DefaultMaxFitPlots = 1000;

// Writes the lot report to `path` atomically. The records that need
// attention are read and analysed again for their fit plots, on
// `options.jobs` threads.
void WriteLotReportFile(const std::string& path, const std::vector<BatchRow>& rows, const LotSummary& summary,
                        const BatchOptions& options, int maxFitPlots = DefaultMaxFitPlots);

}  // namespace coilfit::toolkit
