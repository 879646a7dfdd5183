// The coilfit tool: `coilfit series`, records of one coil analysed together,
// and `coilfit limits from-reference`, comparison limits from a good coil and
// one with a shorted turn. main.cpp adds the test-condition options and maps
// the outcomes to exit statuses.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/calibrate_command.h"
#include "cli/history_commands.h"
#include "toolkit/conditions.h"

namespace coilfit::cli {

struct SeriesCommandOptions {
    std::vector<std::string> records;
    bool json = false;
    std::string plot;
    double minimumFrequencyShift = 0.1;  // percent
    HistoryRunOptions history;
    SetupOptions setup;
};

CLI::App* AddSeriesCommand(CLI::App& app, SeriesCommandOptions& options);

// Analyses and prints the series, and with --history stores it as one run
// with a row per pulse; whether a breakdown or partial discharge was found.
// Throws toolkit::InputError for records that form no series or cannot be
// read and for a database that cannot be used (nothing written then),
// OutputError for a plot that cannot be written or a database that fails
// during the run. `conditionsText`: the condition options as given, for the run.
bool RunSeries(const SeriesCommandOptions& options, const toolkit::TestConditions& conditions,
               const std::string& column, const std::string& conditionsText);

struct ReferenceLimitsOptions {
    std::string good, shorted;
    std::string out;
    double windowPeriods = 0.0;  // 0: the comparison's default
};

// `limits from-reference` under the `limits` command, which it adds unless
// another part of the tool has already.
CLI::App* AddReferenceLimitsCommand(CLI::App& app, ReferenceLimitsOptions& options);

// Writes the limits file and says what it holds. Throws InputError when a
// reference has no good circuit fit or the two do not differ.
void RunReferenceLimits(const ReferenceLimitsOptions& options, const toolkit::TestConditions& conditions,
                        const std::string& column);

}  // namespace coilfit::cli
