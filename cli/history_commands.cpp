/*
 * Connects the command line to the results database: an analysis run can be stored in it, the
 * stored results can be listed and charted, and limits can be frozen from a reference lot. For
 * storing, HistoryRun::Start opens the database before analysis, captures gather while records are
 * analysed, and Complete hands them over with the rows. The history and limits commands each come
 * as a pair: an Add function binds options to a struct, which must outlive parsing, and a second
 * function does the work from that struct. Bad arguments are reported as InputError, and where
 * possible before the database is opened.
 */
#include "cli/history_commands.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include "history/history.h"
#include "history/history_report.h"
#include "toolkit/atomic_file.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"
#include "coilfit_version.h"

namespace coilfit::cli {
namespace {

using toolkit::InputError;

// Compares without regard to case, but only `text` is lowered, so the suffix must be given in
// lower case: "ROWS.CSV" ends with ".csv", while a suffix ".CSV" would match nothing. The size
// test comes first because the iterator arithmetic would otherwise step before the start of
// `text`.
bool EndsWith(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// An output may name neither the database nor another output, and must be writable.
void CheckOutputs(const std::string& database, const std::vector<std::pair<const char*, std::string>>& outputs) {
    // An empty path stands for an option that was not given and is skipped, both here and in the
    // inner loop. A server location is not a file, so only a database file is compared with the
    // outputs.
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const auto& [option, path] = outputs[k];
        if (path.empty()) continue;
        if (!history::IsServerLocation(database) && toolkit::SameFile(path, database)) {
            throw InputError(std::string(option) + " '" + path + "' names the results database");
        }
        // Looking only at earlier entries meets each pair once; the message names the later option
        // first.
        for (std::size_t j = 0; j < k; ++j) {
            if (!outputs[j].second.empty() && (outputs[j].second == path || toolkit::SameFile(outputs[j].second, path))) {
                throw InputError(std::string(option) + " and " + outputs[j].first + " name the same file");
            }
        }
        toolkit::CheckOutputPath(path);
    }
}

}  // namespace

// Every option but --history itself needs --history, so the parser refuses a lot or station that
// would have no run to belong to.
void AddHistoryRunOptions(CLI::App& command, HistoryRunOptions& o) {
    CLI::Option* database = command.add_option(
        "--history", o.database, "store the run and its results in DB: an SQLite file or a postgresql:// URI");
    command.add_option("--product", o.product, "product recorded with the run")->needs(database);
    command.add_option("--lot", o.lot, "lot recorded with the run")->needs(database);
    command.add_option("--station", o.station, "test station recorded with the run")->needs(database);
    command.add_option("--operator", o.operatorName, "operator recorded with the run")->needs(database);
    command.add_flag("--history-samples", o.samples, "also store each record's samples, compressed")->needs(database);
}

// An empty result means there is no local file to protect, which covers both a server location and
// a run without --history.
std::string HistoryFile(const HistoryRunOptions& o) {
    return history::IsServerLocation(o.database) ? std::string() : o.database;
}

// Joins the arguments into one line for the run header, with database locations redacted and
// arguments quoted where they are empty or hold blanks or quotes.
std::string StoredCommandLine(int argc, char** argv) {
    std::string line;
    for (int k = 0; k < argc; ++k) {
        std::string argument = argv[k];
        const std::size_t scheme = argument.find("postgres");
        if (scheme != std::string::npos) {
            argument = argument.substr(0, scheme) + history::RedactedLocation(argument.substr(scheme));
        }
        if (argument.empty() || argument.find_first_of(" \t\"'") != std::string::npos) {
            std::string quoted = "'";
            // A single quote cannot stand inside single quotes in a shell, so each one closes the
            // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
            // argument becomes '' and so keeps its place.
            for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            argument = quoted + "'";
        }
        if (k > 0) line += ' ';
        line += argument;
    }
    return line;
}

// Returns null when no database was given, so callers must test the result before capturing. The
// recorder takes over the connection. OpenResults stands outside the try block, so whatever it
// throws leaves here unchanged; only a DatabaseError from creating the recorder is turned into
// InputError.
std::unique_ptr<HistoryRun> HistoryRun::Start(const HistoryRunOptions& o, const std::string& conditions,
                                              const std::optional<history::FrozenLimits>& limits) {
    if (o.database.empty()) return nullptr;
    history::RunHeader header;
    header.toolVersion = COILFIT_VERSION_TEXT;
    header.commandLine = o.commandLine;
    header.product = o.product;
    header.lot = o.lot;
    header.station = o.station;
    header.operatorName = o.operatorName;
    header.conditions = conditions;
    if (limits) header.limitsVersion = limits->version;
    std::unique_ptr<history::Connection> connection = history::OpenResults(o.database, true);
    try {
        return std::unique_ptr<HistoryRun>(
            new HistoryRun(std::make_unique<history::RunRecorder>(std::move(connection), header), o.samples));
    } catch (const history::DatabaseError& e) {
        // Nothing was analysed yet: a database that takes no run is bad input.
        throw InputError(e.what());
    }
}

// Makes one slot per record up front, so a callback writes to its own index and the vector never
// grows, whatever order the records finish in. `records` must exceed every index reported. The
// callback holds `this`, so the HistoryRun must outlive the use of `options`. Slots from an
// earlier call are discarded.
void HistoryRun::CaptureFrom(toolkit::BatchOptions& options, std::size_t records) {
    captures_.assign(records, {});
    // The callback already set is moved into the new one before being replaced, and runs after the
    // capture, so both see every record.
    options.analysed = [previous = std::move(options.analysed), this](
                           std::size_t index, const std::string& path, const toolkit::AnalysedRecord& record,
                           const AnalysisWorkspace& workspace,
                           const std::optional<lot::ComparisonResult>& comparison) {
        captures_[index] = history::CaptureRecord(path, record.call, samples_);
        if (previous) previous(index, path, record, workspace, comparison);
    };
}

// Appends, unlike the indexed slots of CaptureFrom: captures stand in call order, and after
// CaptureFrom they would land behind its slots.
void HistoryRun::Capture(const std::string& path, const toolkit::AnalysisCall& call) {
    captures_.push_back(history::CaptureRecord(path, call, samples_));
}

// Rows and captures go to the recorder together, so the captures must all be in place before this
// call.
void HistoryRun::Complete(const std::vector<toolkit::BatchRow>& rows) { recorder_->Complete(rows, captures_); }

// A file without frozen limits gives an empty result, and then --lot-limits is no conflict. With
// frozen limits the two are refused together, since each would judge the lot in its own way.
std::optional<history::FrozenLimits> FrozenLimitsFor(const toolkit::LimitsFile& file, bool lotLimits) {
    std::optional<history::FrozenLimits> limits = history::FrozenLimitsOf(file);
    if (!limits) return limits;
    if (lotLimits) {
        throw InputError("--lot-limits judges the lot by itself, the --limits file by its frozen limits " +
                         limits->version + "; give one of them");
    }
    // The warning goes to stderr so that it does not mix with results printed on stdout.
    if (limits->provisional) std::cerr << "coilfit: warning: " << history::ProvisionalWarning(*limits) << '\n';
    return limits;
}

toolkit::BatchRow RowOf(const std::string& path, const toolkit::AnalysedRecord& record,
                        const AnalysisWorkspace& workspace) {
    toolkit::BatchRow row;
    row.path = path;
    toolkit::FillRow(row, record, workspace, false);
    return row;
}

// --json and --out exclude each other, while --report can join either. The dates are bound to
// `o.since` and `o.until`, not to the filter; History copies them over.
CLI::App* AddHistoryCommand(CLI::App& app, HistoryCommandOptions& o) {
    CLI::App* command = app.add_subcommand("history", "the results database over time: rows and control charts");
    command->add_option("database", o.database, "results database: an SQLite file or a postgresql:// URI")->required();
    command->add_option("--product", o.filter.product, "only this product");
    command->add_option("--lot", o.filter.lot, "only this lot");
    command->add_option("--station", o.filter.station, "only this test station");
    command->add_option("--since", o.since, "only records tested from this date (YYYY-MM-DD[THH:MM[:SS]], UTC)");
    command->add_option("--until", o.until, "only records tested up to this date, all of it");
    command->add_option("--limits", o.limits,
                        "frozen limits (coilfit limits freeze): the charts' centre and sigma from their reference lot, "
                        "Cpk against their tolerances");
    CLI::Option* json = command->add_flag("--json", o.json, "print the rows and charts as JSON");
    command->add_option("-o,--out", o.out, "write the rows and charts: .json, or rows only as .csv")->excludes(json);
    command->add_option("--report", o.report, "write the history report, one self-contained HTML file");
    command->add_flag("--reanalyse", o.reanalyse,
                      "analyse the records stored with their samples (--history-samples) again");
    command->add_option("-j,--jobs", o.jobs, "threads for --reanalyse (all cores when absent)");
    return command;
}

int History(const HistoryCommandOptions& o) {
    // Refusing other extensions here, before any loading, lets the writing code below treat a path
    // that is not .json as .csv.
    if (!o.out.empty() && !EndsWith(o.out, ".json") && !EndsWith(o.out, ".csv")) {
        throw InputError("--out '" + o.out + "': give a .csv or .json file");
    }
    CheckOutputs(o.database, {{"--out", o.out}, {"--report", o.report}});
    // The limits file is an input, which CheckOutputs does not know about, so overwriting it is
    // ruled out separately.
    for (const std::string& output : {o.out, o.report}) {
        if (!output.empty() && !o.limits.empty() && toolkit::SameFile(output, o.limits)) {
            throw InputError("'" + output + "' names the --limits file");
        }
    }
    history::HistoryRequest request;
    request.database = o.database;
    request.filter = o.filter;
    request.filter.since = o.since;
    request.filter.until = o.until;
    request.limitsPath = o.limits;
    request.reanalyse = o.reanalyse;
    // Zero or a negative count means all cores. hardware_concurrency may return 0 when it cannot
    // tell, hence the floor of one: 0 jobs on 8 hardware threads gives 8, on an unknown number
    // gives 1.
    request.jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const history::HistoryResult result = history::LoadHistory(request);
    // With --json, stdout carries the JSON alone and the summary is left out, so the output stays
    // parsable. No --out file is missed, as the parser forbids the pair.
    if (o.json) {
        toolkit::WriteJson(std::cout, history::HistoryJson(result));
    } else {
        if (EndsWith(o.out, ".json")) {
            toolkit::WriteFileAtomically(o.out,
                                         [&](std::ostream& out) { toolkit::WriteJson(out, history::HistoryJson(result)); });
        } else if (!o.out.empty()) {
            toolkit::WriteFileAtomically(o.out, [&](std::ostream& out) { history::WriteHistoryCsv(out, result); });
        }
        history::WriteHistorySummary(std::cout, result);
    }
    if (!o.report.empty()) {
        std::string title = "coilfit history";
        // Only filters that were set enter the title: product A7 and lot 12 give "coilfit history,
        // product A7, lot 12". The pairs hold references into `o`, so no string is copied.
        for (const auto& [what, value] : {std::pair<const char*, const std::string&>{"product", o.filter.product},
                                          {"lot", o.filter.lot}, {"station", o.filter.station}}) {
            if (!value.empty()) title += std::string(", ") + what + " " + value;
        }
        toolkit::WriteFileAtomically(o.report,
                                     [&](std::ostream& out) { history::WriteHistoryReport(out, result, title); });
    }
    return 0;
}

// Returns the nested freeze command, not its parent, so the caller can test whether freeze itself
// was parsed. The parent demands one subcommand, which makes a bare "limits" a parse error.
CLI::App* AddLimitsCommand(CLI::App& app, FreezeCommandOptions& o) {
    CLI::App* limits = app.add_subcommand("limits", "frozen, versioned limits from a reference lot");
    limits->require_subcommand(1);
    CLI::App* freeze = limits->add_subcommand(
        "freeze", "limits of L, R and Cx from a reference lot in the results database, written as a limits file");
    freeze->add_option("database", o.database, "results database: an SQLite file or a postgresql:// URI")->required();
    freeze->add_option("--product", o.product, "product of the reference lot")->required();
    freeze->add_option("--lot", o.lot, "the reference lot")->required();
    freeze->add_option("--sigmas", o.sigmas, "half-width of the limits in robust sigmas")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    freeze->add_option("--robust", o.robust, "robust sigma from the interquartile range (iqr) or the MAD (mad)")
        ->capture_default_str();
    freeze->add_option("--tolerance-l", o.toleranceL, "tolerance limits of L, LOWER,UPPER: the limits stay inside");
    freeze->add_option("--tolerance-r", o.toleranceR, "tolerance limits of R, LOWER,UPPER");
    freeze->add_option("--tolerance-cx", o.toleranceCx, "tolerance limits of Cx, LOWER,UPPER");
    freeze->add_option("-o,--out", o.out, "the limits file to write")->required();
    return freeze;
}

// Parses all option text and checks the paths first, then selects the reference lot, freezes its
// limits and writes them. The file is written only once freezing has succeeded, so a failure there
// leaves an existing file as it was.
int FreezeLimitsCommand(const FreezeCommandOptions& o) {
    history::FreezeOptions options;
    options.product = o.product;
    options.lot = o.lot;
    options.limits.pat.sigmas = o.sigmas;
    const std::optional<lot::RobustMethod> method = lot::RobustMethodFromCode(o.robust);
    if (!method) throw InputError("--robust '" + o.robust + "': give iqr or mad");
    options.limits.pat.method = *method;
    // An absent tolerance yields a default ToleranceLimits instead of being parsed; the unit
    // passed along belongs to the quantity.
    const auto tolerance = [](const std::string& text, const char* option, std::string_view unit) {
        return text.empty() ? lot::ToleranceLimits{} : toolkit::ParseToleranceLimits(text, option, unit);
    };
    options.limits.toleranceL = tolerance(o.toleranceL, "--tolerance-l", "H");
    options.limits.toleranceR = tolerance(o.toleranceR, "--tolerance-r", "ohm");
    options.limits.toleranceCx = tolerance(o.toleranceCx, "--tolerance-cx", "F");
    CheckOutputs(o.database, {{"--out", o.out}});
    // Tests for the file before OpenResults, so a mistyped path is reported as a missing database.
    // A server location has no file to test.
    if (!history::IsServerLocation(o.database) && !std::filesystem::exists(o.database)) {
        throw InputError(o.database + ": no such results database");
    }
    const std::unique_ptr<history::Connection> connection = history::OpenResults(o.database, false);
    // Only product and lot are set, so records are not narrowed by station or date.
    history::HistoryFilter filter;
    filter.product = o.product;
    filter.lot = o.lot;
    const history::HistorySelection reference = history::SelectHistory(*connection, filter);
    const history::FrozenLimits limits = history::FreezeLimits(reference.results, options);
    toolkit::WriteFileAtomically(o.out, history::FrozenLimitsFileText(limits, options.limits));
    std::cout << "version     " << limits.version << (limits.provisional ? " (provisional)" : "") << '\n'
              << "reference   product " << limits.product << ", lot " << limits.lot << ", " << limits.units
              << " good units\n";
    for (const history::FrozenQuantity& q : limits.quantities) {
        // A quantity is left out only when neither bound is finite; one with a single finite bound
        // is still printed.
        if (!std::isfinite(q.lower) && !std::isfinite(q.upper)) continue;
        // Pads the name to the 12 columns of the labels above: "Cx" gets 10 spaces. Capping the
        // length at 11 keeps at least one space and stops the unsigned subtraction from wrapping
        // on a long name.
        std::cout << q.name << std::string(12 - std::min<std::size_t>(q.name.size(), 11), ' ') << toolkit::RoundTrip(q.lower)
                  << " to " << toolkit::RoundTrip(q.upper) << " (median " << toolkit::RoundTrip(q.median) << ")\n";
    }
    if (limits.provisional) std::cerr << "coilfit: warning: " << history::ProvisionalWarning(limits) << '\n';
    std::cout << "written     " << o.out << '\n';
    return 0;
}

}  // namespace coilfit::cli
