/*
 * Adds two commands to the command line and runs them. The Add functions bind options to fields of
 * structs that the caller owns, and the Run functions later read those structs. RunSeries gathers
 * the records into one problem, analyses it, and only then starts a history run, writes the plot,
 * prints the result and completes the run. RunReferenceLimits compares a good record with a
 * shorted one and writes the limits file. Both refuse bad output paths before reading a record,
 * and a refusal leaves as an InputError.
 */
#include "cli/series_command.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

#include "cli/series_plot.h"
#include "lot/reference_limits.h"
#include "series/series_analysis.h"
#include "series/series_report.h"
#include "toolkit/analysis.h"
#include "toolkit/atomic_file.h"
#include "toolkit/master.h"
#include "toolkit/record_file.h"

namespace coilfit::cli {
namespace {

using toolkit::InputError;

void Warn(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) std::cerr << "coilfit: warning: " << warning << '\n';
}

// The plot and the results database may name no record and not each other.
void CheckOutputs(const SeriesCommandOptions& o) {
    if (!o.plot.empty()) CheckSeriesPlotName(o.plot);
    const std::string database = HistoryFile(o.history);
    // The pairs hold references, so the database path needs the named local above, which outlives
    // the loop.
    for (const auto& [option, path] :
         {std::pair<const char*, const std::string&>{"--plot", o.plot}, {"--history", database}}) {
        if (path.empty()) continue;
        for (const std::string& input : o.records) {
            if (toolkit::SameFile(path, input)) {
                throw InputError(std::string(option) + " '" + path + "' names the record " + input +
                                 "; writing it would destroy the record");
            }
        }
        toolkit::CheckOutputPath(path);
    }
    // Both outputs may be new files, so equal names are refused without asking SameFile. The test
    // for an empty plot comes first because two outputs left out would otherwise compare equal.
    if (!o.plot.empty() && (o.plot == database || toolkit::SameFile(o.plot, database))) {
        throw InputError("--history and --plot name the same file");
    }
}

// A row per pulse, in the order of the series, as a batch stores its records.
std::vector<toolkit::BatchRow> StoredRows(HistoryRun& history, const series::SeriesResult& result) {
    // The rows leave the whole analysis out, which is all a workspace would give them.
    const auto workspace = std::make_unique<AnalysisWorkspace>();
    std::vector<toolkit::BatchRow> rows;
    for (const series::Pulse& pulse : result.pulses) {
        history.Capture(pulse.name, pulse.record.call);
        rows.push_back(RowOf(pulse.name, pulse.record, *workspace));
    }
    return rows;
}

}  // namespace

// CLI11 writes into `o` while it parses, so `o` has to live until parsing is done. A field whose
// option is not given keeps its value, so defaults belong in the struct.
CLI::App* AddSeriesCommand(CLI::App& app, SeriesCommandOptions& o) {
    CLI::App* command = app.add_subcommand(
        "series", "records of one coil analysed together: a ramp of rising charging voltage or repeated shots");
    command->add_option("records", o.records, "record files, one pulse each")->required();
    command->add_flag("--json", o.json, "print JSON for programs instead of text");
    command->add_option("--plot", o.plot,
                        "overlay the pulses per volt of the charge in a .svg or .png file, the breakdown and "
                        "partial discharge marked");
    // The help shows the value that the field holds at this call, 0.1 unless the caller changed
    // it. The check accepts 0 and refuses negative numbers while parsing.
    command->add_option("--min-frequency-shift", o.minimumFrequencyShift,
                        "smallest change of the ringing frequency, percent, that counts as a breakdown (beside 5 sigma)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    AddSetupOptions(*command, o.setup);
    AddHistoryRunOptions(*command, o.history);
    return command;
}

bool RunSeries(const SeriesCommandOptions& o, const toolkit::TestConditions& conditions, const std::string& column,
               const std::string& conditionsText) {
    CheckOutputs(o);
    if (o.records.size() < 2) {
        throw InputError("a series needs at least 2 records of one coil, " + std::to_string(o.records.size()) + " given");
    }
    series::SeriesProblem problem;
    for (const std::string& path : o.records) {
        toolkit::RecordFile file = toolkit::ReadRecordFile(path, column);
        // This has to come before the move below, after which the contents of `file` can no longer
        // be relied on.
        Warn(file.warnings);
        problem.pulses.push_back({path, toolkit::PrepareCall(std::move(file), conditions)});
    }
    series::SeriesOptions options;
    options.breakdown.minimumFrequencyShiftPercent = o.minimumFrequencyShift;
    options.pulse.setup = SetupOf(o.setup);
    const series::SeriesResult result = series::AnalyseSeries(std::move(problem), options);
    if (!result.Analysed()) throw InputError(result.message);
    // Once the records form a series, so that a refused one leaves no run
    // behind, and still before anything is written.
    const std::unique_ptr<HistoryRun> history = HistoryRun::Start(o.history, conditionsText, {});
    // Drawn before anything is printed, so a plot that fails leaves standard output without a
    // result and the run uncompleted.
    if (!o.plot.empty()) {
        WriteSeriesPlot(o.plot, result);
    }
    if (o.json) {
        toolkit::WriteJson(std::cout, series::SeriesJson(result));
    } else {
        series::WriteSeriesText(std::cout, result);
    }
    // Rows are built only for a run that was started; without one `history` is null.
    if (history) history->Complete(StoredRows(*history, result));
    // False is a normal outcome, a series without a finding; failures leave as exceptions.
    return result.Detected();
}

CLI::App* AddReferenceLimitsCommand(CLI::App& app, ReferenceLimitsOptions& o) {
    // CLI11 throws when a subcommand's name is taken, so a `limits` command added earlier is
    // looked up and reused.
    const std::vector<CLI::App*> existing =
        app.get_subcommands([](const CLI::App* command) { return command->get_name() == "limits"; });
    CLI::App* limits = existing.empty() ? app.add_subcommand("limits", "limits files for the comparison with a master")
                                        : existing.front();
    limits->description("limits files: frozen from a reference lot, or from a good and a shorted reference coil");
    limits->require_subcommand(1);
    CLI::App* command = limits->add_subcommand(
        "from-reference", "limits midway between a good coil and one with a shorted turn, against the good one");
    command->add_option("good", o.good, "record of the good coil: the master the limits compare with")->required();
    command->add_option("shorted", o.shorted, "record of the coil with a shorted turn")->required();
    command->add_option("-o,--out", o.out, "limits file to write")->required();
    // The check refuses 0, so a 0 found in the field later can only mean that the option was not
    // given.
    command->add_option("--ear-periods", o.windowPeriods, "periods of the master over which the error area is taken")
        ->check(CLI::PositiveNumber);
    return command;
}

void RunReferenceLimits(const ReferenceLimitsOptions& o, const toolkit::TestConditions& conditions,
                        const std::string& column) {
    for (const std::string& input : {o.good, o.shorted}) {
        if (toolkit::SameFile(o.out, input)) {
            throw InputError("--out '" + o.out + "' names the record " + input + "; writing it would destroy the record");
        }
    }
    toolkit::CheckOutputPath(o.out);
    const toolkit::MasterRecord good = toolkit::AnalyseMaster(o.good, column, conditions, toolkit::JudgedFit::Circuit);
    Warn(good.warnings);
    // The shorted coil need not be a good fit: the comparison says what it could not compute.
    toolkit::RecordFile file = toolkit::ReadRecordFile(o.shorted, column);
    Warn(file.warnings);
    // AnalyseRecord and ComparedFrom are handed the same workspace, so no other record may be
    // analysed in it between the two calls.
    auto workspace = std::make_unique<AnalysisWorkspace>();
    const toolkit::AnalysedRecord shorted =
        toolkit::AnalyseRecord(*workspace, toolkit::PrepareCall(std::move(file), conditions));
    lot::ComparisonOptions comparison;
    if (o.windowPeriods > 0.0) comparison.windowPeriods = o.windowPeriods;
    const lot::ReferenceLimits limits =
        lot::LimitsFromReference(good.compared, toolkit::ComparedFrom(shorted, *workspace), comparison);
    // Tested before any writing, so that a comparison without limits leaves an existing file at
    // --out as it was.
    if (limits.status != lot::ReferenceStatus::Computed) throw InputError(limits.message);
    std::ostringstream text;
    lot::WriteReferenceLimits(text, limits, o.good, o.shorted);
    // The text is complete in memory by now, and the messages below appear only once this write
    // has succeeded.
    toolkit::WriteFileAtomically(o.out, text.str());
    lot::WriteReferenceSummary(std::cout, limits);
    std::cout << "limits      written to " << o.out << "; use them with --master " << o.good << " --limits " << o.out
              << '\n';
}

}  // namespace coilfit::cli
