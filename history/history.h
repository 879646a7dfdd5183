// The history of a line: the results a filter selects from the database, in
// test order, and the control charts of L, R, Cx and V0 of their good units,
// about the frozen limits' reference lot or the selection itself.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "history/control_charts.h"
#include "history/frozen_limits.h"
#include "history/records.h"
#include "lot/lot_limits.h"
#include "toolkit/report.h"

namespace coilfit::history {

struct HistoryProblem {
    HistoryFilter filter;
    std::optional<FrozenLimits> limits;  // the chart basis; else the selection's own
    lot::LotLimitsOptions tolerances;    // for Cpk
    bool reanalyse = false;              // analyse the stored samples again
    int jobs = 1;                        // threads for reanalysing
};

// One quantity charted over the good units: which records its points are.
struct QuantityChart {
    const char* name;
    const char* unit;     // for people
    double displayScale;  // units above per SI unit
    ControlChart chart;
    std::vector<std::size_t> records;  // index into the selection's results, per point
    lot::ToleranceLimits tolerance;
    double mean = 0.0;
    double cpk = 0.0;  // not a number without tolerances
};

struct HistoryResult {
    HistorySelection selection;
    std::optional<FrozenLimits> limits;
    std::vector<QuantityChart> charts;  // L, R, Cx, V0
    int reanalysed = 0;                 // results analysed again from their samples
    int withoutSamples = 0;             // results that could not be, for want of samples
    // The rules each record broke on each quantity's chart.
    std::vector<std::string> RulesOf(std::size_t record, const QuantityChart& chart) const;
};

HistoryResult BuildHistory(Connection& connection, const HistoryProblem& problem);

// The history as the tool and the Python package ask for it: a database
// location, the filter with --since and --until as given, and a limits file.
struct HistoryRequest {
    std::string database;
    HistoryFilter filter;  // since and until unparsed
    std::string limitsPath;  // empty: none
    bool reanalyse = false;
    int jobs = 1;
};

// Checks the bounds and the limits file, opens the database (which must
// exist) and builds the history. Throws toolkit::InputError for bad input,
// DatabaseError when the database fails while read.
HistoryResult LoadHistory(const HistoryRequest& request);

// The charts of `results` (in test order) alone, as BuildHistory makes them;
// a row that a later retest of the same samples supersedes is left out.
std::vector<QuantityChart> ChartsOf(const std::vector<StoredResult>& results, const std::optional<FrozenLimits>& limits,
                                    const lot::LotLimitsOptions& tolerances);

// {"runs": [...], "records": [...], "charts": {"L": {...}, ...}}.
toolkit::OrderedJson HistoryJson(const HistoryResult& history);

// run, file, time, product, lot, station, verdict, L_H, R_ohm, Cx_F, V0_V,
// sigma_L_H, sigma_R_ohm, limits_version, retest_of, rules (quantity:rule
// pairs separated by spaces); one row per record.
void WriteHistoryCsv(std::ostream& out, const HistoryResult& history);

// The charts' centres, sigmas and violations for people.
void WriteHistorySummary(std::ostream& out, const HistoryResult& history);

}  // namespace coilfit::history
