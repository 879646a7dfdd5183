// The tool's results database: --history on the analysing commands, and the
// history and limits freeze commands.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "history/frozen_limits.h"
#include "history/records.h"
#include "toolkit/batch.h"
#include "toolkit/lot_workflow.h"

namespace coilfit::cli {

// --history DB with what the run records about itself.
struct HistoryRunOptions {
    std::string database;
    std::string product, lot, station, operatorName;
    bool samples = false;
    std::string commandLine;  // set by the caller, passwords left out
};

void AddHistoryRunOptions(CLI::App& command, HistoryRunOptions& o);

// The SQLite file that --history writes, for the check of the outputs; empty
// for a server or without --history.
std::string HistoryFile(const HistoryRunOptions& o);

// The command line as stored: arguments quoted where they hold a space, any
// database password left out.
std::string StoredCommandLine(int argc, char** argv);

// One run being written to the results database.
class HistoryRun {
public:
    // Opens the database and stores the run as incomplete; null without
    // --history. Throws toolkit::InputError (nothing written) when the
    // database cannot be used, so call it before anything is analysed.
    static std::unique_ptr<HistoryRun> Start(const HistoryRunOptions& o, const std::string& conditions,
                                             const std::optional<history::FrozenLimits>& limits);

    // Batch: each record's digest and samples, taken as the workers analyse
    // (after any callback already set).
    void CaptureFrom(toolkit::BatchOptions& options, std::size_t records);
    // The next record, in the order of the rows: analyse and compare capture
    // their one record, series each pulse.
    void Capture(const std::string& path, const toolkit::AnalysisCall& call);

    // Writes the rows and marks the run complete; DatabaseError (exit 3)
    // leaves it incomplete.
    void Complete(const std::vector<toolkit::BatchRow>& rows);

private:
    HistoryRun(std::unique_ptr<history::RunRecorder> recorder, bool samples)
        : recorder_(std::move(recorder)), samples_(samples) {}
    std::unique_ptr<history::RunRecorder> recorder_;
    bool samples_;
    std::vector<history::RecordCapture> captures_;
};

// The frozen limits of a --limits file, checked, with the provisional
// warning; refused beside --lot-limits, since a lot is judged by one or the other.
std::optional<history::FrozenLimits> FrozenLimitsFor(const toolkit::LimitsFile& file, bool lotLimits);

// The one row of analyse or compare, for the history.
toolkit::BatchRow RowOf(const std::string& path, const toolkit::AnalysedRecord& record,
                        const AnalysisWorkspace& workspace);

struct HistoryCommandOptions {
    std::string database;
    history::HistoryFilter filter;
    std::string since, until;
    std::string limits;
    bool json = false;
    std::string out;
    std::string report;
    bool reanalyse = false;
    int jobs = 0;
};

CLI::App* AddHistoryCommand(CLI::App& app, HistoryCommandOptions& o);
int History(const HistoryCommandOptions& o);

struct FreezeCommandOptions {
    std::string database, product, lot, out;
    double sigmas = 6.0;
    std::string robust = "iqr";
    std::string toleranceL, toleranceR, toleranceCx;
};

// coilfit limits freeze ...; returns the freeze subcommand.
CLI::App* AddLimitsCommand(CLI::App& app, FreezeCommandOptions& o);
int FreezeLimitsCommand(const FreezeCommandOptions& o);

}  // namespace coilfit::cli
