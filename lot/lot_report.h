// The lot report: one self-contained HTML file (inline CSS, SVG and script,
// nothing fetched) with the lot's summary, histograms and run charts of L and
// R with their limits, the table of every record, and the fit plots of the
// records that need attention.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lot/comparison.h"
#include "lot/lot_limits.h"

namespace coilfit::lot {

// One record of the lot as the report shows it.
struct ReportRow {
    std::string name;
    std::string verdict;  // stable code: "good-fit", "poor-fit", "input-error", ...
    std::string message;  // for people
    bool goodFit = false;
    bool usable = false;  // a good fit, or outside the measurable range with every other check passed
    double L = 0.0, R = 0.0, Cx = 0.0;           // by the report's fit; shown only for a good fit
    std::optional<ComparisonResult> comparison;  // with a master
    bool lotJudged = false;                      // lot limits in force and a good fit
    std::vector<std::string> outlying;           // quantities outside the lot limits
};

// A record that failed a limit, lies outside the lot limits or has no good fit.
bool NeedsAttention(const ReportRow& row);

// The curves of one fit plot, one value per sample of the record (an empty
// curve is not drawn). The master is already aligned on this record's switch
// and on its voltage scale.
struct FitTrace {
    std::size_t row = 0;  // index of its record in LotReport::rows
    std::string name;
    std::string caption;  // verdict and failed limits
    double sampleRate = 0.0;
    int windowFirst = 0, windowLast = -1;  // the exported analysis' fit window, samples
    std::vector<double> record, exportedFit, circuitFit, master;
};

struct MasterSummary {
    std::string name;
    std::string verdict;
    double L = 0.0, R = 0.0;  // the values the deltas refer to
    std::string reference;    // the fit they come from, e.g. "circuit fit"
    // The master's L and R by the fit the charts show: its limits drawn
    // around them.
    double chartL = 0.0, chartR = 0.0;
    ComparisonOptions options;
};

struct LotReport {
    std::string title;
    std::string fit;  // the fit whose verdicts and values the rows hold, e.g. "circuit fit"
    std::string setup;  // the set-up of the circuit fits, for people; empty for the standard one
    std::vector<ReportRow> rows;
    std::optional<MasterSummary> master;
    std::optional<LotLimits> lotLimits;
    std::vector<FitTrace> traces;  // in the order of the rows
    int tracesLeftOut = 0;         // records that need attention beyond the traces drawn
};

// Most points of one curve in a fit plot: longer records are reduced to the
// extremes of equal spans of samples, so peaks survive.
inline constexpr int MaxPlotPoints = 600;

// Writes the whole HTML document.
void WriteLotReport(std::ostream& out, const LotReport& report);

}  // namespace coilfit::lot
