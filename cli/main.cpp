// coilfit: analyse capacitor-discharge records of coils from the command line.
//   coilfit analyse RECORD [conditions] [--json] [--explain] [--waveform F.csv] [--plot F.svg|F.png]
//   coilfit batch FILES... [conditions] [--jobs N] [--out results.csv|results.json]
//                [--master FILE [limits]] [--lot-limits ...] [--report lot.html] [--plots DIR]
//   coilfit compare MASTER RECORD [conditions] [limits] [--json]
//   coilfit series RECORD... [conditions] [--json] [--plot F.svg|F.png] [--min-frequency-shift PERCENT]
//   coilfit pair RECORD_A RECORD_B [conditions] [--json]
//   coilfit limits from-reference GOOD SHORTED [conditions] --out limits.txt
//   coilfit calibrate REFERENCE [conditions] --known-inductance L --known-resistance R --out SETUP.json [--json]
//   coilfit simulate [--inductance L] [--resistance R] [--load C] [--front-end TAU] [--ideal] ... [--out FILE]
//   coilfit history DB [--product P] [--lot L] [--station S] [--since T] [--until T] [--limits F] [--json|--out F]
//                [--report history.html] [--reanalyse]
//   coilfit limits freeze DB --product P --lot L [--sigmas K] [--tolerance-l LO,HI ...] --out limits.txt
//   (analyse, batch, compare and series take --history DB [--product P] [--lot L] [--station S] [--operator O])
//   (analyse, batch, compare and series take --setup FILE, or --source-resistance R[,SIGMA] and --gain G[,SIGMA])
// Exit status: 0 done (analyse: a good circuit fit, or with --exported-verdict
// a good exported fit; compare: every limit passed; series: no breakdown and
// no partial discharge; pair: analysed), 1 analysed without a trustworthy result (batch: some
// files unreadable, or with --strict some record not a good fit; compare: a
// limit failed; series: a breakdown or partial discharge found), 2 bad input or options
// (batch: no file matched; calibrate: a reference whose circuit fit is not
// good, nothing written), 3 a result could not be written (the previous
// file of that name is left as it was; batch: also a plot; --history: the
// results database failed during the run, which stays marked incomplete).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/batch_plots.h"
#include "cli/calibrate_command.h"
#include "cli/fit_plot.h"
#include "cli/history_commands.h"
#include "cli/pair_command.h"
#include "cli/series_command.h"
#include "toolkit/analysis.h"
#include "toolkit/atomic_file.h"
#include "toolkit/batch.h"
#include "toolkit/conditions.h"
#include "toolkit/job_count.h"
#include "toolkit/lot_workflow.h"
#include "toolkit/master.h"
#include "toolkit/record_file.h"
#include "toolkit/record_view.h"
#include "toolkit/report.h"
#include "toolkit/simulate.h"
#include "coilfit_version.h"

namespace {

using namespace coilfit::cli;
using namespace coilfit::toolkit;
namespace lot = coilfit::lot;

// Run returns one of these four for the commands, and FinishStandardOutput may still replace it
// with ExitCannotWrite. main starts from ExitBadInput, so an exception that is not an OutputError
// ends the program with 2.
constexpr int ExitDone = 0;
constexpr int ExitNoTrustworthyResult = 1;
constexpr int ExitBadInput = 2;
constexpr int ExitCannotWrite = 3;

// Starts the messages on standard error, so that they can be told from the results, which go to
// standard output.
constexpr const char* MessagePrefix = "coilfit: ";

// In characters. DrawProgress multiplies the count of finished records by it in int arithmetic
// before dividing.
constexpr int ProgressBarWidth = 40;

// -q and -v, which every command takes.
struct Verbosity {
    bool quiet = false;    // errors and results only: no warnings, progress or summary for people
    bool verbose = false;  // also what is read and written, and each record's answer
};

// The output kinds an option writes, by the ends of their names; "-" is
// standard output where `standardOutput` allows it. Devices (/dev/...) are
// written as they are.
struct OutputKind {
    const char* option;
    std::vector<std::string_view> extensions;
    bool standardOutput;
};

const OutputKind BatchTable{"--out", {".csv", ".json"}, true};
const OutputKind WaveformTable{"--waveform", {".csv", ".txt"}, true};
const OutputKind SimulatedRecord{"--out", {".txt", ".csv", ".dat", ".json"}, true};
const OutputKind LotReportPage{"--report", {".html", ".htm"}, false};

// The test-condition options shared by analyse and batch.
struct ConditionOptions {
    // The values stay text until ParseConditions reads them. CLI11 keeps references to these
    // strings, so the struct must stay where it is from AddConditionOptions until the command line
    // has been parsed.
    std::string rate, voltage, factors, capacitor, dischargeIndex;
    CLI::Option* rateOption = nullptr;
    CLI::Option* voltageOption = nullptr;
    CLI::Option* factorsOption = nullptr;
    CLI::Option* capacitorOption = nullptr;
    CLI::Option* dischargeOption = nullptr;
    std::string column;
};

// Stores the option pointers that ParseConditions later asks for their counts, so it must run on
// the same struct first. --voltage and --voltage-factors exclude each other because both set the
// same three factors; giving both is a parse error.
void AddConditionOptions(CLI::App& command, ConditionOptions& o) {
    o.rateOption = command.add_option("--rate", o.rate, "sampling rate: code 1 to 5, or 10M, 20M, 50M, 100M, 200M");
    o.voltageOption = command.add_option("--voltage", o.voltage, "charging voltage in volts");
    o.factorsOption = command.add_option("--voltage-factors", o.factors,
                                         "the three voltage factors F1,F2,F3 instead of --voltage");
    o.voltageOption->excludes(o.factorsOption);
    o.capacitorOption = command.add_option("--capacitor", o.capacitor,
                                           "source capacitor: 10n or 30n, or a capacitor code");
    o.dischargeOption = command.add_option("--discharge-index", o.dischargeIndex,
                                           "sample index at which the discharge starts");
    command.add_option("--column", o.column, "column of the samples in a CSV record: number from 1, or header name");
}

// The circuit fit's options shared by analyse, batch and compare.
struct CircuitFitOptions {
    std::string modelUncertainty;
};

void AddCircuitFitOptions(CLI::App& command, CircuitFitOptions& o) {
    command.add_option("--model-uncertainty", o.modelUncertainty,
                       "relative uncertainty of the lumped model for this coil, e.g. 0.1%, added to sigma of L and R");
}

coilfit::circuit::CircuitOptions CircuitOptionsOf(const CircuitFitOptions& o) {
    coilfit::circuit::CircuitOptions options;
    if (!o.modelUncertainty.empty()) options.modelUncertainty = ParseModelUncertaintyOption(o.modelUncertainty);
    return options;
}

// The condition options as given, for the results database.
std::string ConditionsText(const ConditionOptions& o) {
    std::string text;
    for (const CLI::Option* option :
         {o.rateOption, o.voltageOption, o.factorsOption, o.capacitorOption, o.dischargeOption}) {
        if (option->count() == 0) continue;
        if (!text.empty()) text += ' ';
        text.append(option->get_name()).append(" ").append(option->as<std::string>());
    }
    return text;
}

// Call it after the command line is parsed. A condition is set only when its option was given, by
// count and not by an empty text; the others keep the defaults of TestConditions. The parsers are
// expected to report a bad value by throwing, so there is no error result to check here.
TestConditions ParseConditions(const ConditionOptions& o) {
    TestConditions c;
    if (o.rateOption->count() > 0) c.rateCode = ParseRateOption(o.rate);
    if (o.voltageOption->count() > 0) {
        // The whole voltage goes into the first factor and the other two become 1, so the product
        // is the voltage itself: --voltage 1000 gives 1000 x 1 x 1.
        c.voltageFactor1 = ParseVoltageOption(o.voltage);
        c.voltageFactor2 = 1.0;
        c.voltageFactor3 = 1.0;
    }
    if (o.factorsOption->count() > 0) {
        // The three elements are read without a size check, so this relies on
        // ParseVoltageFactorsOption returning at least three values.
        const std::vector<double> factors = ParseVoltageFactorsOption(o.factors);
        c.voltageFactor1 = factors[0];
        c.voltageFactor2 = factors[1];
        c.voltageFactor3 = factors[2];
    }
    if (o.capacitorOption->count() > 0) c.capacitanceCode = ParseCapacitorOption(o.capacitor);
    if (o.dischargeOption->count() > 0) c.dischargeIndex = ParseDischargeIndexOption(o.dischargeIndex);
    return c;
}

// The limits against a master, shared by batch and compare: options over a file.
struct LimitOptions {
    // An empty text, or 0 for windowPeriods, means that the option was not given and that the
    // value from the file or the default stands.
    std::string file;
    std::string ear, period, L, R;
    double windowPeriods = 0.0;
};

void AddLimitOptions(CLI::App& command, LimitOptions& o) {
    command.add_option("--limits", o.file, "limits file: lines such as 'ear 5', 'L 2', 'tolerance-L 95u 105u'");
    command.add_option("--limit-ear", o.ear, "largest error-area ratio against the master, percent");
    command.add_option("--limit-period", o.period, "largest period offset against the master, percent");
    command.add_option("--limit-l", o.L, "largest |delta L| against the master, percent");
    command.add_option("--limit-r", o.R, "largest |delta R| against the master, percent");
    // The check refuses 0, which leaves 0.0 free to mean "not given" in ReadLimits.
    command.add_option("--ear-periods", o.windowPeriods, "periods of the master over which the error area is taken")
        ->check(CLI::PositiveNumber);
}

// An empty text is an absent option and gives nullopt, not zero. "5" and "5%" both give 5, a
// percentage and not a fraction; 0 is accepted as a limit of zero. `option` serves only to name
// the culprit in the message.
std::optional<double> Percent(const std::string& text, const char* option) {
    if (text.empty()) return std::nullopt;
    const std::optional<double> value = ParseEngineering(text, {"%"});
    if (!value || *value < 0.0) throw InputError(std::string(option) + " '" + text + "': give a non-negative percent");
    return value;
}

// Starts from the limits file, or from an empty set without one, and lays the options over it one
// by one. With 'ear 5' and 'L 2' in the file and --limit-ear 3, the result is ear 3 and L 2.
LimitsFile ReadLimits(const LimitOptions& o) {
    LimitsFile file = o.file.empty() ? LimitsFile{} : ReadLimitsFile(o.file);
    // An absent option leaves the limit as it is, so the command line can replace a limit of the
    // file but cannot remove one.
    const auto over = [](std::optional<double>& limit, const std::optional<double>& option) {
        if (option) limit = option;
    };
    over(file.limits.ear, Percent(o.ear, "--limit-ear"));
    over(file.limits.period, Percent(o.period, "--limit-period"));
    over(file.limits.L, Percent(o.L, "--limit-l"));
    over(file.limits.R, Percent(o.R, "--limit-r"));
    if (o.windowPeriods > 0.0) file.windowPeriods = o.windowPeriods;
    return file;
}

// `suffix` must be given in lower case, since only the characters of `text` are folded, and only A
// to Z. "Lot.JSON" ends with ".json"; an empty text does not, so an absent --out does not count as
// JSON.
bool EndsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    // Must come first: with a shorter text the iterator below would point before its beginning.
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

void Warn(const std::vector<std::string>& warnings, const Verbosity& v) {
    if (v.quiet) return;
    for (const std::string& warning : warnings) std::cerr << MessagePrefix << "warning: " << Printable(warning) << '\n';
}

// --csv-style and --units, which the tables take.
struct TableOptions {
    std::string csvStyle = "plain";
    std::string units = "si";
};

void AddTableOptions(CLI::App& command, TableOptions& o, const char* tables) {
    command.add_option("--csv-style", o.csvStyle,
                       std::string("how ") + tables +
                           " are written: plain (',' and '.'), or decimal-comma (';', decimal commas and a UTF-8 "
                           "byte-order mark, for spreadsheets in such a locale)")
        ->capture_default_str();
    command.add_option("--units", o.units,
                       std::string("units of ") + tables +
                           ": si (H, ohm, F, s in 17 digits) or engineering (uH, ohm, pF, us, sensible digits)")
        ->capture_default_str();
}

TableStyle TableStyleOf(const TableOptions& o) {
    const std::optional<CsvStyle> csv = CsvStyleFromCode(o.csvStyle);
    if (!csv) throw InputError("--csv-style '" + o.csvStyle + "': give plain or decimal-comma");
    const std::optional<TableUnits> units = TableUnitsFromCode(o.units);
    if (!units) throw InputError("--units '" + o.units + "': give si or engineering");
    return TableStyle{*csv, *units};
}

// What -v says: a line on standard error.
void Tell(const Verbosity& v, const std::string& text) {
    if (v.verbose) std::cerr << MessagePrefix << Printable(text) << '\n';
}

bool IsStandardStream(const std::string& path) { return path == StandardInputPath; }

// Refuses an output whose name ends in no extension of its kind (a table
// named r.xlsx would be CSV text under a spreadsheet's name).
void CheckOutputKind(const std::string& path, const OutputKind& kind) {
    if (path.empty() || path.rfind("/dev/", 0) == 0) return;
    if (IsStandardStream(path)) {
        if (kind.standardOutput) return;
        throw InputError(std::string(kind.option) + " '-': this output cannot go to standard output; give a file");
    }
    for (std::string_view extension : kind.extensions) {
        if (EndsWithIgnoringCase(path, extension)) return;
    }
    std::string known;
    for (std::size_t k = 0; k < kind.extensions.size(); ++k) {
        known += (k == 0 ? "" : k + 1 == kind.extensions.size() ? " or " : ", ") + std::string(kind.extensions[k]);
    }
    throw InputError(std::string(kind.option) + " '" + path + "': an unknown kind of file; give a name ending in " +
                     known + (kind.standardOutput ? ", or - for standard output" : ""));
}

// Writes to the file `path` atomically, or to standard output for "-".
void WriteOutput(const std::string& path, const std::function<void(std::ostream&)>& write, const Verbosity& v) {
    if (IsStandardStream(path)) {
        write(std::cout);
        return;
    }
    WriteFileAtomically(path, write);
    Tell(v, "wrote " + path);
}

// An output path as given, made absolute, for telling two outputs apart
// before either exists.
std::filesystem::path Spelled(const std::string& path) {
    // Works on the spelling alone and resolves no links: "out.csv" and "./sub/../out.csv" come out
    // equal even when neither exists. The error code overload keeps a failure from throwing here.
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal();
}

// An output file and the option that asked for it, kept together so that CheckOutputs can name the
// option in its messages. An empty path means that the option was not given.
struct Output {
    const char* option;
    std::string path;
};

// Before anything is analysed: no output may name an input (also through a
// link) or another output, and each must be writable.
void CheckOutputs(const std::vector<std::string>& inputs, const std::vector<Output>& outputs) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Output& o = outputs[k];
        if (o.path.empty() || IsStandardStream(o.path)) continue;
        for (const std::string& input : inputs) {
            if (!IsStandardStream(input) && SameFile(o.path, input)) {
                throw InputError(std::string(o.option) + " '" + o.path + "' names the record " + input +
                                 "; writing it would destroy the record");
            }
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (!outputs[j].path.empty() &&
                (SameFile(o.path, outputs[j].path) || Spelled(o.path) == Spelled(outputs[j].path))) {
                throw InputError(std::string(o.option) + " and " + outputs[j].option + " name the same file");
            }
        }
        CheckOutputPath(o.path);
    }
}

// ---- analyse ---------------------------------------------------------------

struct AnalyseOptions {
    std::string record;
    ConditionOptions conditions;
    CircuitFitOptions circuit;
    bool json = false;
    bool explain = false;
    JudgedFit judgedFit = JudgedFit::Circuit;  // --exported-verdict: the exported analysis
    std::string waveform;
    std::string plot;
    HistoryRunOptions history;
    Verbosity verbosity;
    TableOptions table;
    SetupOptions setup;
};

// --exported-verdict: judge by the exported analysis instead of the circuit fit.
CLI::Option* AddJudgedFitFlag(CLI::App& command, JudgedFit& fit, const char* help) {
    return command.add_flag_callback("--exported-verdict", [&fit] { fit = JudgedFit::Exported; }, help);
}

int Analyse(const AnalyseOptions& o) {
    const TestConditions conditions = ParseConditions(o.conditions);
    const coilfit::circuit::CircuitOptions circuit = CircuitOptionsOf(o.circuit);
    const TableStyle style = TableStyleOf(o.table);
    if (!o.plot.empty()) CheckPlotName(o.plot);
    CheckOutputs({o.record}, {{"--waveform", o.waveform}, {"--plot", o.plot}, {"--history", HistoryFile(o.history)}});
    CheckOutputKind(o.waveform, WaveformTable);
    const Setup setup = SetupOf(o.setup);
    RecordFile file = ReadRecordFile(o.record, o.conditions.column);
    Warn(file.warnings, o.verbosity);
    Tell(o.verbosity, "read " + file.path + ": " + std::to_string(file.samples.size()) + " samples");
    const std::string name = file.path;  // as given, or "standard input"
    AnalysisCall call = PrepareCall(std::move(file), conditions);
    const std::unique_ptr<HistoryRun> history = HistoryRun::Start(o.history, ConditionsText(o.conditions), {});
    if (history) history->Capture(name, call);
    auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
    const AnalysedRecord record = AnalyseRecord(*workspace, std::move(call), circuit, setup);
    const RecordView view = ViewOf(name, *workspace, record, o.judgedFit);
    if (!o.waveform.empty()) {
        WriteOutput(o.waveform, [&](std::ostream& out) { WriteWaveformCsv(out, view, style); }, o.verbosity);
    }
    if (!o.plot.empty()) {
        WriteFitPlot(o.plot, view);
        Tell(o.verbosity, "wrote " + o.plot);
    }
    // With the waveform on standard output, the report for people or programs moves to standard error.
    std::ostream& report = IsStandardStream(o.waveform) ? std::cerr : std::cout;
    if (o.json) {
        WriteJson(report, AnalysisJson(name, record, *workspace, o.judgedFit));
    } else {
        WriteAnalysisText(report, name, record, *workspace, o.explain, o.judgedFit);
    }
    if (history) history->Complete({RowOf(name, record, *workspace)});
    return IsGoodFit(InForce(record, o.judgedFit).verdict) ? ExitDone : ExitNoTrustworthyResult;
}

// ---- batch -----------------------------------------------------------------

struct BatchCommandOptions {
    std::vector<std::string> files;
    ConditionOptions conditions;
    CircuitFitOptions circuit;
    int jobs = 0;
    std::string out;
    std::string master;
    LimitOptions limits;
    bool lotLimits = false;
    double lotSigmas = 0.0;
    std::string robust, toleranceL, toleranceR, toleranceCx;
    std::string report;
    bool strict = false;
    JudgedFit judgedFit = JudgedFit::Circuit;  // --exported-verdict: the exported analysis
    std::string plots;
    HistoryRunOptions history;
    bool recursive = false;
    std::vector<std::string> patterns;
    Verbosity verbosity;
    TableOptions table;
    SetupOptions setup;
};

// The lot limits' settings: options over the limits file. Settings that only
// the lot limits use are refused without them, so that none is silently ignored.
std::optional<lot::LotLimitsOptions> LotLimitsOptionsOf(const BatchCommandOptions& o, const LimitsFile& file) {
    const bool given = o.lotSigmas > 0.0 || !o.robust.empty() || !o.toleranceL.empty() || !o.toleranceR.empty() ||
                       !o.toleranceCx.empty();
    if (!o.lotLimits) {
        if (given) throw InputError("--lot-sigmas, --robust and --tolerance-* apply to --lot-limits; give it");
        return std::nullopt;
    }
    lot::LotLimitsOptions options = coilfit::toolkit::LotLimitsOptionsOf(file);
    if (o.lotSigmas > 0.0) options.pat.sigmas = o.lotSigmas;
    if (!o.robust.empty()) {
        const std::optional<lot::RobustMethod> method = lot::RobustMethodFromCode(o.robust);
        if (!method) throw InputError("--robust '" + o.robust + "': give iqr or mad");
        options.pat.method = *method;
    }
    const auto bounds = [](const std::string& text, const lot::ToleranceLimits& fromFile, const char* option,
                           std::string_view unit) {
        return text.empty() ? fromFile : ParseToleranceLimits(text, option, unit);
    };
    options.toleranceL = bounds(o.toleranceL, file.toleranceL, "--tolerance-l", "H");
    options.toleranceR = bounds(o.toleranceR, file.toleranceR, "--tolerance-r", "ohm");
    options.toleranceCx = bounds(o.toleranceCx, file.toleranceCx, "--tolerance-cx", "F");
    return options;
}

// A batch of names none of which exists is a pattern that matched nothing.
void CheckSomeFileExists(const std::vector<std::string>& files) {
    // One existing name is enough to go on; the missing ones among the others are left to
    // RunBatch. This check tells a lot with some bad files (status 1) from a call that found
    // nothing (status 2).
    std::error_code ignored;
    for (const std::string& file : files) {
        if (std::filesystem::exists(file, ignored)) return;
    }
    if (files.size() == 1) {
        // Common shells pass a pattern that matches nothing on unchanged, so a single name holding
        // one of these characters is most likely such a pattern, and the message quotes it as one.
        const bool pattern = files[0].find_first_of("*?[") != std::string::npos;
        throw InputError(pattern ? "no file matched '" + files[0] + "'" : "no file matched: " + files[0] + " does not exist");
    }
    throw InputError("no file matched: none of the " + std::to_string(files.size()) + " names exists");
}

// Expects 0 <= done <= total. With 5 of 20 records done, 5 * 40 / 20 = 10 places are filled and 30
// are dashes. A total of 0 draws a full bar instead of dividing by zero.
void DrawProgress(int done, int total) {
    const int filled = total > 0 ? done * ProgressBarWidth / total : ProgressBarWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(ProgressBarWidth, '-');
    // The carriage return makes the next call overwrite this line. The newline follows only at the
    // last record, so that later messages start on a line of their own.
    std::fprintf(stderr, "\r[%s] %d/%d records", bar.c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Creates missing parent directories too, and an existing directory is no error. Failure is an
// OutputError, status 3, and not a bad option.
void MakeDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // The second test covers a path that reports no error and still is not a directory. The reason
    // is appended only when the system gave one.
    if (error || !std::filesystem::is_directory(path)) {
        throw OutputError("--plots '" + path + "': cannot create the directory" +
                          (error ? ": " + error.message() : std::string()));
    }
}

// Refuses plot names that would overwrite one of `kept`: the records, the
// other inputs and the other outputs.
void CheckPlotPaths(const std::vector<std::string>& plots, const std::vector<std::string>& kept) {
    // Resolves links in the part of the path that exists and normalises the rest, so a plot that
    // is not drawn yet can be compared with an existing record. Both sides must go through it, or
    // equal files could differ in spelling.
    const auto canonical = [](const std::string& path) {
        std::error_code ignored;
        return std::filesystem::weakly_canonical(path, ignored).string();
    };
    std::set<std::string> taken;
    for (const std::string& path : kept) {
        // Batch passes the paths of --out and --report even when they were not given, so empty
        // ones are skipped here.
        if (!path.empty()) taken.insert(canonical(path));
    }
    for (const std::string& plot : plots) {
        if (taken.count(canonical(plot)) > 0) {
            throw InputError("--plots: the plot " + plot + " would overwrite a record or another file of the batch");
        }
    }
}

// A plot per record, drawn by as many plot processes as there are jobs while
// the workers analyse; each worker hands over a copy before its workspace
// moves on. Null without --plots.
std::unique_ptr<PlotQueue> StartPlots(const BatchCommandOptions& o, BatchOptions& options,
                                      const std::vector<std::string>& kept) {
    if (o.plots.empty()) return nullptr;
    MakeDirectory(o.plots);
    std::vector<std::string> paths = PlotPaths(o.files, o.plots, ".png");
    CheckPlotPaths(paths, kept);
    // They share a directory: the longest name stands for all.
    const auto shorter = [](const std::string& a, const std::string& b) { return a.size() < b.size(); };
    const auto longest = std::max_element(paths.begin(), paths.end(), shorter);
    if (longest != paths.end()) CheckOutputPath(*longest);
    // No more plot processes than plots.
    auto queue = std::make_unique<PlotQueue>(std::min(options.jobs, static_cast<int>(paths.size())));
    options.analysed = [paths = std::move(paths), plots = queue.get(), fit = o.judgedFit](
                           std::size_t index, const std::string& path, const AnalysedRecord& record,
                           const coilfit::AnalysisWorkspace& workspace,
                           const std::optional<lot::ComparisonResult>&) {
        plots->Submit(index, {paths[index], ViewOf(path, workspace, record, fit)});
    };
    return queue;
}

// The lot's settings from the command line, and the frozen limits of a
// limits file that judge it; throws InputError for settings that do not go
// together.
LotOptions LotOptionsOf(const BatchCommandOptions& o, std::optional<coilfit::history::FrozenLimits>& frozen) {
    LotOptions lot;
    BatchOptions& options = lot.batch;
    options.conditions = ParseConditions(o.conditions);
    options.circuit = CircuitOptionsOf(o.circuit);
    options.column = o.conditions.column;
    options.jobs = o.jobs > 0 ? o.jobs : DefaultJobCount();
    // Only the JSON table writes the records' whole analyses.
    options.keepAnalyses = !IsStandardStream(o.out) && EndsWithIgnoringCase(o.out, ".json");
    options.judgedFit = o.judgedFit;
    options.setup = SetupOf(o.setup);
    const LimitsFile limits = ReadLimits(o.limits);
    lot.lotLimits = LotLimitsOptionsOf(o, limits);
    frozen = FrozenLimitsFor(limits, o.lotLimits);
    if (frozen) {
        lot.judgeLot = [limits = *frozen, fit = o.judgedFit](std::vector<BatchRow>& rows) {
            return coilfit::history::JudgeByFrozenLimits(rows, limits, fit);
        };
    }
    if (o.master.empty() && (limits.limits.Any() || limits.windowPeriods)) {
        throw InputError("limits against a master need --master");
    }
    options.comparison = ComparisonOptionsOf(limits);
    lot.master = o.master;
    lot.report = !o.report.empty();
    return lot;
}

void WriteBatchTable(const BatchCommandOptions& o, const LotRun& run, const TableStyle& style) {
    const auto writeTable = [&](std::ostream& out) {
        if (!IsStandardStream(o.out) && EndsWithIgnoringCase(o.out, ".json")) {
            WriteBatchJson(out, run.rows, run.summary);
        } else {
            WriteBatchCsv(out, run.rows, run.summary.judgedFit, style);
        }
    };
    if (o.out.empty()) {
        writeTable(std::cout);
    } else {
        WriteOutput(o.out, writeTable, o.verbosity);
    }
}

// Progress where someone watches: a bar on a terminal, a line every few
// seconds in a log; none with -q.
BatchProgress ProgressFor(const Verbosity& v, ProgressLog& log, std::chrono::steady_clock::time_point start) {
    if (v.quiet) return nullptr;
    if (isatty(fileno(stderr)) != 0) return DrawProgress;
    return [&log, start](int done, int total) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (const std::optional<std::string> line = ProgressLine(log, done, total, elapsed)) {
            std::cerr << MessagePrefix << *line << '\n' << std::flush;
        }
    };
}

struct BatchTimes {
    double lot = 0.0, plots = 0.0, report = 0.0;  // seconds
};

void WriteBatchTimes(std::ostream& people, const BatchCommandOptions& o, int workers, const PlotOutcome* drawn,
                     const BatchTimes& times) {
    char timing[96];
    std::snprintf(timing, sizeof timing, "time        %.3f s with %d %s", times.lot, workers,
                  workers == 1 ? "job" : "jobs");
    people << timing;
    if (drawn) {
        people << ", the plots drawn by " << drawn->processes << (drawn->processes == 1 ? " process" : " processes");
    }
    people << '\n';
    if (drawn) {
        people << "plots       " << drawn->written << " written to " << Printable(o.plots);
        if (!drawn->failures.empty()) people << ", " << drawn->failures.size() << " could not be written";
        std::snprintf(timing, sizeof timing, ", the last %.3f s after the analysis\n", times.plots);
        people << timing;
    }
    if (!o.report.empty()) {
        std::snprintf(timing, sizeof timing, "report      %.3f s, ", times.report);
        people << timing << Printable(o.report) << '\n';
    }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Batch(BatchCommandOptions o) {
    KeepFreedMemoryForWorkers();
    std::optional<coilfit::history::FrozenLimits> frozen;
    LotOptions options = LotOptionsOf(o, frozen);
    const TableStyle style = TableStyleOf(o.table);
    CheckOutputKind(o.out, BatchTable);
    CheckOutputKind(o.report, LotReportPage);
    CheckSomeFileExists(o.files);
    // Folders stand for the records in them; the batch's own outputs are never among those.
    o.files = RecordPaths(o.files, {o.recursive, o.patterns, {o.out, o.report, o.master, o.limits.file}});
    if (o.files.empty()) throw InputError("no file matched: the folders hold no record (--pattern chooses the names)");
    Tell(o.verbosity, std::to_string(o.files.size()) + (o.files.size() == 1 ? " record" : " records"));
    std::vector<std::string> inputs = o.files;
    if (!o.master.empty()) inputs.push_back(o.master);
    if (!o.limits.file.empty()) inputs.push_back(o.limits.file);
    if (!o.setup.file.empty()) inputs.push_back(o.setup.file);
    CheckOutputs(inputs, {{"--out", o.out}, {"--report", o.report}, {"--history", HistoryFile(o.history)}});
    std::vector<std::string> kept = inputs;
    kept.insert(kept.end(), {o.out, o.report});
    const std::unique_ptr<PlotQueue> plots = StartPlots(o, options.batch, kept);
    // The run is stored once the master proved good, and takes each record's samples as it goes.
    std::unique_ptr<HistoryRun> history;
    options.beforeBatch = [&](BatchOptions& batch) {
        history = HistoryRun::Start(o.history, ConditionsText(o.conditions), frozen);
        if (history) history->CaptureFrom(batch, o.files.size());
    };
    BatchTimes times;
    const auto start = std::chrono::steady_clock::now();
    ProgressLog log;
    const LotRun run = RunLot(o.files, options, ProgressFor(o.verbosity, log, start));
    if (run.master) Warn(run.master->warnings, o.verbosity);
    times.lot = SecondsSince(start);
    const PlotOutcome drawn = plots ? plots->Finish() : PlotOutcome{};
    times.plots = SecondsSince(start) - times.lot;
    for (const std::string& failure : drawn.failures) {
        std::cerr << MessagePrefix << "plot " << Printable(failure) << '\n';
    }
    const int wanted = std::min(options.batch.jobs, std::max(1, static_cast<int>(run.rows.size())));
    if (run.workersStarted < wanted) {
        std::cerr << MessagePrefix << "warning: " << wanted << " worker threads asked for, " << run.workersStarted
                  << " could be started; the lot ran on " << (run.workersStarted == 1 ? "one" : "those") << '\n';
    }
    for (const BatchRow& row : run.rows) {
        Warn(row.warnings, o.verbosity);
        // Each file that could not be analysed, and why, where people look.
        if (!row.inputError.empty()) std::cerr << MessagePrefix << Printable(row.inputError) << '\n';
        if (row.inputError.empty()) {
            Tell(o.verbosity, row.path + ": " + AnswerText(AnswerOf(row, run.summary.judgedFit)));
        }
    }
    WriteBatchTable(o, run, style);
    const auto reportStart = std::chrono::steady_clock::now();
    if (run.report) {
        WriteLotReportFile(o.report, *run.report);
        Tell(o.verbosity, "wrote " + o.report);
    }
    times.report = SecondsSince(reportStart);
    // Last, so that the table and the report are written whatever the database does.
    if (history) history->Complete(run.rows);
    // For people: beside a table on standard output, on standard error.
    std::ostream& people = o.out.empty() || IsStandardStream(o.out) ? std::cerr : std::cout;
    if (!o.verbosity.quiet) {
        WriteLotSummary(people, run.summary);
        WriteBatchTimes(people, o, run.workersStarted, plots ? &drawn : nullptr, times);
    }
    // A write error wins over bad input.
    if (!drawn.failures.empty()) return ExitCannotWrite;
    if (run.summary.unreadable > 0) return ExitNoTrustworthyResult;
    if (o.strict) {
        for (const BatchRow& row : run.rows) {
            if (!IsGoodFit(InForce(row, run.summary.judgedFit).verdict)) return ExitNoTrustworthyResult;
        }
    }
    return ExitDone;
}

// ---- compare ---------------------------------------------------------------

struct CompareOptions {
    std::string master, record;
    ConditionOptions conditions;
    CircuitFitOptions circuit;
    LimitOptions limits;
    bool json = false;
    JudgedFit judgedFit = JudgedFit::Circuit;  // --exported-verdict: the exported analysis
    HistoryRunOptions history;
    Verbosity verbosity;
    SetupOptions setup;
};

// `digits` counts significant digits, not decimals: 1.23456 with 4 gives "+1.235". A value that is
// not finite becomes a dash.
std::string Signed(double value, int digits) {
    if (!std::isfinite(value)) return "\u2013";
    char text[48];
    std::snprintf(text, sizeof text, "%+.*g", digits, value);
    return text;
}

// The sign of sigma is cut off with substr(1): 1.23456 and 0.0312 give "+1.235 ± 0.031 %". The
// test for a finite sigma also protects that cut, since the dash from Signed is several bytes long
// and would be split.
std::string WithSigma(double value, double sigma) {
    return Signed(value, 4) + (std::isfinite(sigma) ? " \u00b1 " + Signed(sigma, 2).substr(1) : std::string()) + " %";
}

void WriteComparisonText(std::ostream& out, const MasterRecord& master, const std::string& record,
                         const std::string& verdict, const lot::ComparisonOptions& options,
                         const lot::ComparisonResult& c) {
    const auto line = [&out](const char* label, const std::string& text) {
        // Padded by characters, not bytes: the labels hold a Greek letter.
        std::size_t width = 0;
        for (const char* p = label; *p; ++p) width += (static_cast<unsigned char>(*p) & 0xC0) != 0x80 ? 1 : 0;
        out << label << std::string(12 - std::min<std::size_t>(width, 11), ' ') << text << '\n';
    };
    char text[96];
    std::snprintf(text, sizeof text, ": L %.6g \u00b5H, R %.6g \u03a9", master.L * 1e6, master.R);
    line("master", Printable(master.path) + text);
    line("record", Printable(record) + ": " + verdict);
    std::snprintf(text, sizeof text, "%.4g %% over %.3g periods of the master", c.earPercent, options.windowPeriods);
    line("EAR", std::isfinite(c.earPercent) ? text : "\u2013");
    line("period", Signed(c.periodOffsetPercent, 4) + " % (" + lot::SourceCode(c.periodSource) + ")");
    line("\u0394L", WithSigma(c.deltaLPercent, c.sigmaDeltaLPercent) + " (" + lot::SourceCode(c.deltaSource) + ")");
    line("\u0394R", WithSigma(c.deltaRPercent, c.sigmaDeltaRPercent) + " (" + lot::SourceCode(c.deltaSource) + ")");
    if (c.status != lot::ComparisonStatus::Compared) line("status", lot::ComparisonStatusCode(c.status));
    if (!c.limitsChecked) {
        line("limits", "none given");
    } else if (c.Passed()) {
        line("limits", "pass");
    } else {
        std::string failed = "fail:";
        for (const std::string& name : c.failedLimits) failed += " " + name;
        line("limits", failed);
    }
}

int Compare(const CompareOptions& o) {
    const TestConditions conditions = ParseConditions(o.conditions);
    const coilfit::circuit::CircuitOptions circuit = CircuitOptionsOf(o.circuit);
    CheckOutputs({o.master, o.record}, {{"--history", HistoryFile(o.history)}});
    const lot::ComparisonOptions options = ComparisonOptionsOf(ReadLimits(o.limits));
    const Setup setup = SetupOf(o.setup);
    const MasterRecord master = AnalyseMaster(o.master, o.conditions.column, conditions, o.judgedFit, circuit, setup);
    Warn(master.warnings, o.verbosity);
    RecordFile file = ReadRecordFile(o.record, o.conditions.column);
    Warn(file.warnings, o.verbosity);
    const std::string name = file.path;  // as given, or "standard input"
    AnalysisCall call = PrepareCall(std::move(file), conditions);
    const std::unique_ptr<HistoryRun> history = HistoryRun::Start(o.history, ConditionsText(o.conditions), {});
    if (history) history->Capture(name, call);
    auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
    const AnalysedRecord record = AnalyseRecord(*workspace, std::move(call), circuit, setup);
    const std::string& verdict = InForce(record, o.judgedFit).verdict.text;
    const lot::ComparisonResult c = lot::CompareWithMaster(master.compared, ComparedFrom(record, *workspace), options);
    if (o.json) {
        OrderedJson json{{"master", {{"file", master.path}, {"L", master.L}, {"R", master.R}}},
                         {"record", AnalysisJson(name, record, *workspace, o.judgedFit)}};
        AddComparisonJson(json["record"], c);
        json["record"]["comparison"]["windowPeriods"] = options.windowPeriods;
        WriteJson(std::cout, json);
    } else {
        WriteComparisonText(std::cout, master, name, verdict, options, c);
    }
    if (history) {
        BatchRow row = RowOf(name, record, *workspace);
        row.comparison = c;
        history->Complete({row});
    }
    return c.Passed() ? ExitDone : ExitNoTrustworthyResult;
}

// ---- simulate --------------------------------------------------------------

struct SimulateOptions {
    std::string inductance = "100u", resistance = "0.5", V0, load = "100p", voltage = "1000";
    std::string capacitor = "10n", rate = "200M", quantum = "0", noise = "0";
    std::string offset = "0", switchDelay = "0", clip = "0", frontEnd = "0";
    bool ideal = false;
    int count = 4000;
    int dischargeIndex = 500;
    std::uint64_t seed = 1;
    std::string out;
    bool json = false;
    CLI::Option* V0Option = nullptr;
    Verbosity verbosity;
};

// Accepts a number with an engineering prefix and one of `units`: "100u" and "100uH" both give
// 0.0001 for a coil. Zero passes only where it has a meaning, such as no noise; a negative or
// unreadable value throws InputError.
double Positive(const std::string& text, const char* option, const std::vector<std::string_view>& units,
                bool zeroAllowed) {
    const std::optional<double> value = ParseEngineering(text, units);
    if (!value || *value < 0.0 || (*value == 0.0 && !zeroAllowed)) {
        throw InputError(std::string(option) + " '" + text + "': give a " + (zeroAllowed ? "non-negative" : "positive") +
                         " number");
    }
    return *value;
}

int Simulate(const SimulateOptions& o) {
    CheckOutputKind(o.out, SimulatedRecord);
    SimulationSetup setup;
    setup.L = Positive(o.inductance, "--inductance", {"H"}, false);
    setup.R = Positive(o.resistance, "--resistance", {"ohm", "\u03a9"}, true);
    // A V0 of its own is the ideal loop's: in the circuit it follows from the charge sharing.
    setup.model = o.ideal || o.V0Option->count() > 0 ? SimulationModel::IdealLoop : SimulationModel::Circuit;
    if (o.V0Option->count() > 0) setup.V0 = Positive(o.V0, "--V0", {"V"}, false);
    setup.load = Positive(o.load, "--load", {"F"}, true);
    setup.frontEnd = Positive(o.frontEnd, "--front-end", {"s"}, true);
    setup.chargeVoltage = Positive(o.voltage, "--voltage", {"V"}, false);
    setup.capacitanceCode = ParseCapacitorOption(o.capacitor);
    setup.rateCode = ParseRateOption(o.rate);
    setup.noiseRms = Positive(o.noise, "--noise", {"V"}, true);
    setup.quantum = Positive(o.quantum, "--quantise", {"V"}, true);
    const std::optional<double> offset = ParseEngineering(o.offset, {"V"});
    if (!offset) throw InputError("--offset '" + o.offset + "': give a number of volts");
    setup.offset = *offset;
    setup.switchDelay = Positive(o.switchDelay, "--switch-delay", {}, true);
    setup.clipLevel = Positive(o.clip, "--clip", {"V"}, true);
    setup.seed = o.seed;
    setup.count = o.count;
    setup.dischargeIndex = o.dischargeIndex;
    const std::vector<double> samples = SimulateRecord(setup);
    const bool json = o.json || (!IsStandardStream(o.out) && EndsWithIgnoringCase(o.out, ".json"));
    const auto write = [&](std::ostream& out) {
        if (json) {
            WriteJsonRecord(out, setup, samples);
        } else {
            WriteTextRecord(out, setup, samples);
        }
    };
    if (o.out.empty()) {
        write(std::cout);
    } else {
        WriteOutput(o.out, write, o.verbosity);
    }
    return ExitDone;
}

// ---- command line ----------------------------------------------------------

// A whole number from `minimum` to `maximum`, said in words when it is not.
CLI::Validator WholeNumber(int minimum, int maximum = std::numeric_limits<int>::max()) {
    // CLI11 takes an empty string as success and another text as the error message. The bounds are
    // captured by value because the validator outlives this call. For --jobs 0, WholeNumber(1)
    // answers "give at least 1".
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const std::optional<int> value = ParseInt(text);
            if (!value) return "'" + text + "' is not a whole number";
            if (*value < minimum) return "give at least " + std::to_string(minimum);
            if (*value > maximum) return "give at most " + std::to_string(maximum);
            return "";
        },
        "", "whole number");
}

void AddSimulateOptions(CLI::App& command, SimulateOptions& o) {
    command.add_option("-L,--inductance", o.inductance, "coil inductance, e.g. 100u or 100uH")->capture_default_str();
    command.add_option("-R,--resistance", o.resistance, "coil resistance in ohms")->capture_default_str();
    CLI::Option* ideal = command.add_flag(
        "--ideal", o.ideal,
        "the closed-form ideal series loop instead of the complete circuit: the load only lowers V0");
    o.V0Option = command.add_option("--V0", o.V0, "initial voltage of the ideal loop (instead of --load; implies --ideal)");
    command.add_option("--load", o.load, "load capacitance Cx across the coil; V0 follows by charge sharing")
        ->capture_default_str()
        ->excludes(o.V0Option);
    command.add_option("--front-end", o.frontEnd, "time constant of a first-order front end, seconds, 0 for none")
        ->capture_default_str()
        ->excludes(ideal)
        ->excludes(o.V0Option);
    command.add_option("--voltage", o.voltage, "charging voltage in volts")->capture_default_str();
    command.add_option("--capacitor", o.capacitor, "source capacitor: 10n or 30n, or a code")->capture_default_str();
    command.add_option("--rate", o.rate, "sampling rate: code 1 to 5, or 10M ... 200M")->capture_default_str();
    command.add_option("--count", o.count, "number of samples")
        ->capture_default_str()
        ->check(WholeNumber(1, MaxSimulatedSamples));
    command.add_option("--discharge-index", o.dischargeIndex, "sample at which the discharge starts")
        ->capture_default_str()
        ->check(WholeNumber(0));
    command.add_option("--noise", o.noise, "rms of Gaussian noise added, volts")->capture_default_str();
    command.add_option("--seed", o.seed, "seed of the noise")->capture_default_str();
    command.add_option("--quantise", o.quantum, "step of the digitiser in volts, 0 for none")->capture_default_str();
    command.add_option("--offset", o.offset, "baseline offset added to every sample, volts")->capture_default_str();
    command.add_option("--switch-delay", o.switchDelay, "samples by which the switch closes after the discharge index")
        ->capture_default_str();
    command.add_option("--clip", o.clip, "saturation level of the input in volts, 0 for none")->capture_default_str();
    command.add_option("-o,--out", o.out,
                       "file to write, .txt, .csv, .dat or .json (standard output when absent or -)");
    command.add_flag("--json", o.json, "write a JSON record (also when --out ends in .json)");
}

CLI::App* AddAnalyseCommand(CLI::App& app, AnalyseOptions& o) {
    CLI::App* command = app.add_subcommand("analyse", "analyse one record file");
    command->alias("analyze");
    command->add_option("record", o.record, "record file: text, CSV or JSON; - for standard input")->required();
    AddConditionOptions(*command, o.conditions);
    AddCircuitFitOptions(*command, o.circuit);
    command->add_flag("--json", o.json, "print JSON for programs instead of text");
    command->add_flag("--explain", o.explain, "also list what every stage found");
    AddJudgedFitFlag(*command, o.judgedFit,
                      "exit status 0 for a good exported fit instead of a good circuit fit");
    command->add_option("--waveform", o.waveform,
                        "write index, time, measured, smoothed, fitted as CSV (.csv, or - for standard output)");
    command->add_option("--plot", o.plot, "draw the fit into a .svg or .png file");
    AddTableOptions(*command, o.table, "the waveform's columns");
    AddSetupOptions(*command, o.setup);
    AddHistoryRunOptions(*command, o.history);
    return command;
}

CLI::App* AddBatchCommand(CLI::App& app, BatchCommandOptions& o) {
    CLI::App* command = app.add_subcommand("batch", "analyse a lot of record files in parallel");
    command->add_option("files", o.files, "record files, and folders of them")->required();
    command->add_flag("-r,--recursive", o.recursive, "take the records in the folders within a folder too");
    command->add_option("--pattern", o.patterns,
                        "names of the records taken from a folder, a shell pattern (case folded; may be given again; "
                        "default *.txt *.csv *.dat *.json)");
    AddConditionOptions(*command, o.conditions);
    AddCircuitFitOptions(*command, o.circuit);
    command->add_option("-j,--jobs", o.jobs, "worker threads (when absent, one per CPU this process may use)")
        ->check(WholeNumber(1));
    command->add_flag("--strict", o.strict, "exit status 1 when any record is not a good fit");
    AddJudgedFitFlag(*command, o.judgedFit,
                      "judge by the exported fit instead of the circuit fit: --strict, the master, the lot "
                      "limits and the report");
    command->add_option("-o,--out", o.out,
                        "results file, .csv or .json, or - for standard output (CSV on standard output when absent)");
    command->add_option("--plots", o.plots,
                        "draw each record's fit into DIR/NAME.png (DIR is created), on as many processes as --jobs");
    AddTableOptions(*command, o.table, "the CSV table's columns");
    command->add_option("--master", o.master, "record of the master coil: compare every record with it");
    AddLimitOptions(*command, o.limits);
    command->add_flag("--lot-limits", o.lotLimits,
                      "limits of L, R and Cx from the lot's good fits (median +- 6 robust sigma)");
    command->add_option("--lot-sigmas", o.lotSigmas, "half-width of the lot limits in robust sigmas (default 6)")
        ->check(CLI::PositiveNumber);
    command->add_option("--robust", o.robust,
                        "robust sigma from the interquartile range (iqr, default) or the MAD (mad)");
    command->add_option("--tolerance-l", o.toleranceL,
                        "tolerance limits of L, LOWER,UPPER: the lot limits stay inside");
    command->add_option("--tolerance-r", o.toleranceR, "tolerance limits of R, LOWER,UPPER");
    command->add_option("--tolerance-cx", o.toleranceCx, "tolerance limits of Cx, LOWER,UPPER");
    command->add_option("--report", o.report, "write the lot report, one self-contained HTML file");
    AddSetupOptions(*command, o.setup);
    AddHistoryRunOptions(*command, o.history);
    return command;
}

CLI::App* AddCompareCommand(CLI::App& app, CompareOptions& o) {
    CLI::App* command = app.add_subcommand("compare", "compare one record with the master coil");
    command->add_option("master", o.master, "record of the master coil")->required();
    command->add_option("record", o.record, "record to compare; - for standard input")->required();
    AddConditionOptions(*command, o.conditions);
    AddCircuitFitOptions(*command, o.circuit);
    AddLimitOptions(*command, o.limits);
    command->add_flag("--json", o.json, "print JSON for programs instead of text");
    AddJudgedFitFlag(*command, o.judgedFit,
                      "the master must be a good exported fit instead of a good circuit fit");
    AddSetupOptions(*command, o.setup);
    AddHistoryRunOptions(*command, o.history);
    return command;
}

// The command whose options a command line was meant for, as it is spelt
// for its help: "coilfit batch", "coilfit limits freeze", or "coilfit".
std::string HelpCommand(const CLI::App& app, int argc, char** argv) {
    std::string command = "coilfit";
    const CLI::App* current = &app;
    for (int k = 1; k < argc; ++k) {
        const std::string word = argv[k];
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
            if (sub->check_name(word)) next = sub;
        }
        if (next == nullptr) continue;
        command += " " + next->get_name();
        current = next;
    }
    return command;
}

// A command of the tool: its names, and what adds it with its options.
struct ToolCommand {
    std::vector<std::string_view> names;  // the first is its name, the others its aliases
    std::function<void()> add;
};

// Whether the tool's help is asked for: --help, --help-all, or -h, also among
// other short flags.
bool AsksForHelp(std::string_view word) {
    if (word == "--help" || word == "--help-all") return true;
    return word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find('h') != std::string_view::npos;
}

// Adds every command to `app`, but builds the options of only the one the
// command line names (its first word that is not an option: none of the
// tool's own options takes a value): setting up all of CLI11's options took a
// good share of every start. The others stay as bare names, so that the words
// of a command line are told apart as before. A command line that asks for
// the tool's help before any command, or whose first word is no command,
// gets every command whole.
template <std::size_t Count>
void AddCommands(CLI::App& app, const ToolCommand (&commands)[Count], int argc, char** argv) {
    std::string_view named;
    bool help = false;
    for (int k = 1; k < argc && named.empty(); ++k) {
        const std::string_view word = argv[k];
        if (word.empty() || word[0] != '-') {
            named = word.empty() ? std::string_view(" ") : word;
        } else {
            help = help || AsksForHelp(word);
        }
    }
    const auto names = [named](const ToolCommand& c) {
        return std::find(c.names.begin(), c.names.end(), named) != c.names.end();
    };
    const bool whole =
        help || (!named.empty() && std::none_of(std::begin(commands), std::end(commands), names));
    for (const ToolCommand& command : commands) {
        if (whole || names(command)) {
            command.add();
            continue;
        }
        CLI::App* bare = app.add_subcommand(std::string(command.names[0]));
        for (std::size_t k = 1; k < command.names.size(); ++k) bare->alias(std::string(command.names[k]));
    }
}

int Run(int argc, char** argv) {
    CLI::App app{"coilfit " COILFIT_VERSION_TEXT
                 ": fits the series R-L-C discharge model to capacitor-discharge records of coils"};
    app.name("coilfit");
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", "coilfit " COILFIT_VERSION_TEXT);
    app.set_help_all_flag("--help-all", "Print this help message and that of every command, then exit");
    // -q and -v before the command or among its options.
    app.fallthrough();
    Verbosity verbosity;
    app.add_flag("-q,--quiet", verbosity.quiet, "errors and results only: no warnings, progress or summary");
    app.add_flag("-v,--verbose", verbosity.verbose, "also say what is read and written, and each record's answer");
    AnalyseOptions analyse;
    BatchCommandOptions batch;
    CompareOptions compare;
    SimulateOptions simulate;
    HistoryCommandOptions historyOptions;
    FreezeCommandOptions freeze;
    analyse.history.commandLine = batch.history.commandLine = compare.history.commandLine = StoredCommandLine(argc, argv);
    SeriesCommandOptions series;
    ConditionOptions seriesConditions;
    series.history.commandLine = StoredCommandLine(argc, argv);
    PairCommandOptions pair;
    ConditionOptions pairConditions;
    ReferenceLimitsOptions reference;
    ConditionOptions referenceConditions;
    CalibrateOptions calibrate;
    ConditionOptions calibrateConditions;
    CLI::App* analyseCommand = nullptr;
    CLI::App* batchCommand = nullptr;
    CLI::App* compareCommand = nullptr;
    CLI::App* simulateCommand = nullptr;
    CLI::App* historyCommand = nullptr;
    CLI::App* freezeCommand = nullptr;
    CLI::App* seriesCommand = nullptr;
    CLI::App* pairCommand = nullptr;
    CLI::App* referenceCommand = nullptr;
    CLI::App* calibrateCommand = nullptr;
    // In the order of the help.
    const ToolCommand commands[] = {
        {{"analyse", "analyze"}, [&] { analyseCommand = AddAnalyseCommand(app, analyse); }},
        {{"batch"}, [&] { batchCommand = AddBatchCommand(app, batch); }},
        {{"compare"}, [&] { compareCommand = AddCompareCommand(app, compare); }},
        {{"simulate"},
         [&] {
             simulateCommand = app.add_subcommand("simulate", "write a synthetic record");
             AddSimulateOptions(*simulateCommand, simulate);
         }},
        {{"history"}, [&] { historyCommand = AddHistoryCommand(app, historyOptions); }},
        {{"limits"},
         [&] {
             freezeCommand = AddLimitsCommand(app, freeze);
             // Under the limits command that freeze has added.
             referenceCommand = AddReferenceLimitsCommand(app, reference);
             AddConditionOptions(*referenceCommand, referenceConditions);
         }},
        {{"series"},
         [&] {
             seriesCommand = AddSeriesCommand(app, series);
             AddConditionOptions(*seriesCommand, seriesConditions);
         }},
        {{"pair"},
         [&] {
             pairCommand = AddPairCommand(app, pair);
             AddConditionOptions(*pairCommand, pairConditions);
         }},
        {{"calibrate"},
         [&] {
             calibrateCommand = AddCalibrateCommand(app, calibrate);
             AddConditionOptions(*calibrateCommand, calibrateConditions);
         }},
    };
    AddCommands(app, commands, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // CLI11 checks what is required before what it did not expect; an
        // unknown option is the likelier slip, so it is named first.
        const std::vector<std::string> unexpected = app.remaining(true);
        const std::string message = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !unexpected.empty()
                                        ? CLI::ExtrasError(unexpected).what()
                                        : e.what();
        std::cerr << MessagePrefix << Printable(message) << " (" << HelpCommand(app, argc, argv)
                  << " --help lists the options)\n";
        return ExitBadInput;
    }
    if (verbosity.quiet && verbosity.verbose) {
        std::cerr << MessagePrefix << "-q and -v do not go together (coilfit --help lists the options)\n";
        return ExitBadInput;
    }
    analyse.verbosity = batch.verbosity = compare.verbosity = simulate.verbosity = verbosity;
    const auto parsed = [](const CLI::App* command) { return command != nullptr && command->parsed(); };
    if (parsed(analyseCommand)) return Analyse(analyse);
    if (parsed(batchCommand)) return Batch(batch);
    if (parsed(compareCommand)) return Compare(compare);
    if (parsed(historyCommand)) return History(historyOptions);
    if (parsed(freezeCommand)) return FreezeLimitsCommand(freeze);
    if (parsed(seriesCommand)) {
        const bool found = RunSeries(series, ParseConditions(seriesConditions), seriesConditions.column,
                                     ConditionsText(seriesConditions));
        return found ? ExitNoTrustworthyResult : ExitDone;
    }
    if (parsed(calibrateCommand)) {
        RunCalibrate(calibrate, ParseConditions(calibrateConditions), calibrateConditions.column);
        return ExitDone;
    }
    if (parsed(pairCommand)) {
        RunPair(pair, ParseConditions(pairConditions), pairConditions.column);
        return ExitDone;
    }
    if (parsed(referenceCommand)) {
        RunReferenceLimits(reference, ParseConditions(referenceConditions), referenceConditions.column);
        return ExitDone;
    }
    if (parsed(simulateCommand)) return Simulate(simulate);
    // A command whose options were not built (it followed another's): as CLI11 says of two commands.
    std::cerr << MessagePrefix << "give one command (coilfit --help lists them)\n";
    return ExitBadInput;
}

// Whatever standard output could not take is a failed write too.
int FinishStandardOutput(int status) {
    // Cleared so that the message below cannot quote an error left over from an earlier call.
    errno = 0;
    std::cout.flush();
    // std::cout is flushed first, since its text may pass through the buffer of stdout. The states
    // of both streams are checked besides the flush, because an earlier write may have failed
    // already; errno may then be 0, and the message falls back to "write error".
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return status;
    const int error = errno;
    std::cerr << MessagePrefix << "standard output: cannot write: " << (error != 0 ? std::strerror(error) : "write error")
              << '\n';
    return ExitCannotWrite;
}

}  // namespace

int main(int argc, char** argv) {
    // A plot process of a batch (cli/batch_plots.h), started by the tool itself.
    if (IsPlotWorkerCall(argc, argv)) return RunPlotWorker(argc, argv);
    int status = ExitBadInput;
    try {
        status = Run(argc, argv);
    } catch (const InputError& e) {
        std::cerr << MessagePrefix << Printable(e.what()) << '\n';
    } catch (const OutputError& e) {
        std::cerr << MessagePrefix << Printable(e.what()) << '\n';
        status = ExitCannotWrite;
    } catch (const std::bad_alloc&) {
        std::cerr << MessagePrefix << "out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << MessagePrefix << Printable(e.what()) << '\n';
    }
    return FinishStandardOutput(status);
}
