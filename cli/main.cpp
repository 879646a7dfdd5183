// coilfit: analyse capacitor-discharge records of coils from the command line.
//   coilfit analyse RECORD [conditions] [--json] [--explain] [--waveform F.csv] [--plot F.svg|F.png]
//   coilfit batch FILES... [conditions] [--jobs N] [--out results.csv|results.json]
//   coilfit simulate [--inductance L] [--resistance R] ... [--out FILE]
// Exit status: 0 done (analyse: a good circuit fit, or with --exported-verdict
// a good exported fit), 1 analysed without a trustworthy result (batch: some
// files unreadable, or with --strict some record not a good fit), 2 bad input
// or options (batch: no file matched), 3 a result could not be written (the
// previous file of that name is left as it was).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/fit_plot.h"
#include "toolkit/analysis.h"
#include "toolkit/atomic_file.h"
#include "toolkit/batch.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"
#include "toolkit/simulate.h"
#include "coilfit_version.h"

namespace {

using namespace coilfit::cli;
using namespace coilfit::toolkit;

constexpr int ExitDone = 0;
constexpr int ExitNoTrustworthyResult = 1;
constexpr int ExitBadInput = 2;
constexpr int ExitCannotWrite = 3;

constexpr const char* MessagePrefix = "coilfit: ";

constexpr int ProgressBarWidth = 40;

// The test-condition options shared by analyse and batch.
struct ConditionOptions {
    std::string rate, voltage, factors, capacitor, dischargeIndex;
    CLI::Option* rateOption = nullptr;
    CLI::Option* voltageOption = nullptr;
    CLI::Option* factorsOption = nullptr;
    CLI::Option* capacitorOption = nullptr;
    CLI::Option* dischargeOption = nullptr;
    std::string column;
};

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

TestConditions ParseConditions(const ConditionOptions& o) {
    TestConditions c;
    if (o.rateOption->count() > 0) c.rateCode = ParseRateOption(o.rate);
    if (o.voltageOption->count() > 0) {
        c.voltageFactor1 = ParseVoltageOption(o.voltage);
        c.voltageFactor2 = 1.0;
        c.voltageFactor3 = 1.0;
    }
    if (o.factorsOption->count() > 0) {
        const std::vector<double> factors = ParseVoltageFactorsOption(o.factors);
        c.voltageFactor1 = factors[0];
        c.voltageFactor2 = factors[1];
        c.voltageFactor3 = factors[2];
    }
    if (o.capacitorOption->count() > 0) c.capacitanceCode = ParseCapacitorOption(o.capacitor);
    if (o.dischargeOption->count() > 0) c.dischargeIndex = ParseDischargeIndexOption(o.dischargeIndex);
    return c;
}

bool EndsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

void Warn(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) std::cerr << MessagePrefix << "warning: " << warning << '\n';
}

// An output path as given, made absolute, for telling two outputs apart
// before either exists.
std::filesystem::path Spelled(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal();
}

struct Output {
    const char* option;
    std::string path;
};

// Before anything is analysed: no output may name an input (also through a
// link) or another output, and each must be writable.
void CheckOutputs(const std::vector<std::string>& inputs, const std::vector<Output>& outputs) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Output& o = outputs[k];
        if (o.path.empty()) continue;
        for (const std::string& input : inputs) {
            if (SameFile(o.path, input)) {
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
    bool json = false;
    bool explain = false;
    bool exportedVerdict = false;
    std::string waveform;
    std::string plot;
};

// The verdict that decides the exit status: the circuit fit's, or the
// exported analysis' when asked for.
bool GoodFit(const Verdict& exported, const CircuitVerdict& circuit, bool byExported) {
    return byExported ? exported.kind == VerdictKind::GoodFit : circuit.good;
}

int Analyse(const AnalyseOptions& o) {
    const TestConditions conditions = ParseConditions(o.conditions);
    if (!o.plot.empty()) CheckPlotName(o.plot);
    CheckOutputs({o.record}, {{"--waveform", o.waveform}, {"--plot", o.plot}});
    RecordFile file = ReadRecordFile(o.record, o.conditions.column);
    Warn(file.warnings);
    auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
    const AnalysedRecord record = AnalyseRecord(*workspace, PrepareCall(std::move(file), conditions));
    const Verdict& verdict = record.verdict;
    if (!o.waveform.empty()) {
        WriteFileAtomically(o.waveform, [&](std::ostream& out) { WriteWaveformCsv(out, *workspace); });
    }
    if (!o.plot.empty()) {
        WriteFileAtomicallyByName(o.plot, [&](const std::string& path) {
            WriteFitPlot(path, o.record, *workspace, verdict);
        });
    }
    if (o.json) {
        WriteJson(std::cout, AnalysisJson(o.record, record, *workspace));
    } else {
        WriteAnalysisText(std::cout, o.record, record, *workspace, o.explain);
    }
    return GoodFit(verdict, record.physicalVerdict, o.exportedVerdict) ? ExitDone : ExitNoTrustworthyResult;
}

// ---- batch -----------------------------------------------------------------

struct BatchCommandOptions {
    std::vector<std::string> files;
    ConditionOptions conditions;
    int jobs = 0;
    std::string out;
    bool strict = false;
    bool exportedVerdict = false;
};

// A batch of names none of which exists is a pattern that matched nothing.
void CheckSomeFileExists(const std::vector<std::string>& files) {
    std::error_code ignored;
    for (const std::string& file : files) {
        if (std::filesystem::exists(file, ignored)) return;
    }
    if (files.size() == 1) {
        const bool pattern = files[0].find_first_of("*?[") != std::string::npos;
        throw InputError(pattern ? "no file matched '" + files[0] + "'" : "no file matched: " + files[0] + " does not exist");
    }
    throw InputError("no file matched: none of the " + std::to_string(files.size()) + " names exists");
}

void DrawProgress(int done, int total) {
    const int filled = total > 0 ? done * ProgressBarWidth / total : ProgressBarWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(ProgressBarWidth, '-');
    std::fprintf(stderr, "\r[%s] %d/%d records", bar.c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

int Batch(const BatchCommandOptions& o) {
    BatchOptions options;
    options.conditions = ParseConditions(o.conditions);
    options.column = o.conditions.column;
    options.jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    CheckSomeFileExists(o.files);
    CheckOutputs(o.files, {{"--out", o.out}});
    // A bar only where someone watches it.
    const bool terminal = isatty(fileno(stderr)) != 0;
    const auto start = std::chrono::steady_clock::now();
    int workers = 0;
    const std::vector<BatchRow> rows =
        RunBatch(o.files, options, terminal ? BatchProgress(DrawProgress) : nullptr, &workers);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int wanted = std::min(options.jobs, std::max(1, static_cast<int>(rows.size())));
    if (workers < wanted) {
        std::cerr << MessagePrefix << "warning: " << wanted << " worker threads asked for, " << workers
                  << " could be started; the lot ran on " << (workers == 1 ? "one" : "those") << '\n';
    }
    for (const BatchRow& row : rows) Warn(row.warnings);
    const LotSummary summary = SummariseLot(rows);
    const auto writeTable = [&](std::ostream& out) {
        if (EndsWithIgnoringCase(o.out, ".json")) {
            WriteBatchJson(out, rows, summary);
        } else {
            WriteBatchCsv(out, rows);
        }
    };
    if (o.out.empty()) {
        writeTable(std::cout);
    } else {
        WriteFileAtomically(o.out, writeTable);
    }
    std::ostream& people = o.out.empty() ? std::cerr : std::cout;
    WriteLotSummary(people, summary);
    char timing[96];
    std::snprintf(timing, sizeof timing, "time        %.3f s with %d %s\n", seconds, workers,
                  workers == 1 ? "job" : "jobs");
    people << timing;
    if (summary.unreadable > 0) return ExitNoTrustworthyResult;
    if (o.strict) {
        for (const BatchRow& row : rows) {
            if (!GoodFit(row.verdict, row.physicalVerdict, o.exportedVerdict)) return ExitNoTrustworthyResult;
        }
    }
    return ExitDone;
}

// ---- simulate --------------------------------------------------------------

struct SimulateOptions {
    std::string inductance = "100u", resistance = "0.5", V0, load = "100p", voltage = "1000";
    std::string capacitor = "10n", rate = "200M", quantum = "0", noise = "0";
    std::string offset = "0", switchDelay = "0", clip = "0";
    int count = 4000;
    int dischargeIndex = 500;
    std::uint64_t seed = 1;
    std::string out;
    bool json = false;
    CLI::Option* V0Option = nullptr;
};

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
    SimulationSetup setup;
    setup.L = Positive(o.inductance, "--inductance", {"H"}, false);
    setup.R = Positive(o.resistance, "--resistance", {"ohm", "\u03a9"}, true);
    if (o.V0Option->count() > 0) setup.V0 = Positive(o.V0, "--V0", {"V"}, false);
    setup.load = Positive(o.load, "--load", {"F"}, true);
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
    const bool json = o.json || EndsWithIgnoringCase(o.out, ".json");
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
        WriteFileAtomically(o.out, write);
    }
    return ExitDone;
}

// ---- command line ----------------------------------------------------------

// A whole number from `minimum` to `maximum`, said in words when it is not.
CLI::Validator WholeNumber(int minimum, int maximum = std::numeric_limits<int>::max()) {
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
    o.V0Option = command.add_option("--V0", o.V0, "initial voltage of the oscillation (instead of --load)");
    command.add_option("--load", o.load, "load capacitance Cx, sets V0 by charge sharing")
        ->capture_default_str()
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
    command.add_option("-o,--out", o.out, "file to write (standard output when absent)");
    command.add_flag("--json", o.json, "write a JSON record (also when --out ends in .json)");
}

CLI::App* AddAnalyseCommand(CLI::App& app, AnalyseOptions& o) {
    CLI::App* command = app.add_subcommand("analyse", "analyse one record file");
    command->alias("analyze");
    command->add_option("record", o.record, "record file: text, CSV or JSON")->required();
    AddConditionOptions(*command, o.conditions);
    command->add_flag("--json", o.json, "print JSON for programs instead of text");
    command->add_flag("--explain", o.explain, "also list what every stage found");
    command->add_flag("--exported-verdict", o.exportedVerdict,
                      "exit status 0 for a good exported fit instead of a good circuit fit");
    command->add_option("--waveform", o.waveform, "write index, time, measured, smoothed, fitted as CSV");
    command->add_option("--plot", o.plot, "draw the fit into a .svg or .png file");
    return command;
}

CLI::App* AddBatchCommand(CLI::App& app, BatchCommandOptions& o) {
    CLI::App* command = app.add_subcommand("batch", "analyse a lot of record files in parallel");
    command->add_option("files", o.files, "record files")->required();
    AddConditionOptions(*command, o.conditions);
    command->add_option("-j,--jobs", o.jobs, "worker threads (all cores when absent)")->check(WholeNumber(1));
    command->add_flag("--strict", o.strict, "exit status 1 when any record is not a good fit");
    command->add_flag("--exported-verdict", o.exportedVerdict,
                      "with --strict, judge by the exported fit instead of the circuit fit");
    command->add_option("-o,--out", o.out, "results file, .csv or .json (CSV on standard output when absent)");
    return command;
}

int Run(int argc, char** argv) {
    CLI::App app{"coilfit " COILFIT_VERSION_TEXT
                 ": fits the series R-L-C discharge model to capacitor-discharge records of coils"};
    app.name("coilfit");
    app.require_subcommand(1);
    app.set_version_flag("--version", "coilfit " COILFIT_VERSION_TEXT);
    app.set_help_all_flag("--help-all", "Print this help message and that of every command, then exit");
    AnalyseOptions analyse;
    CLI::App* analyseCommand = AddAnalyseCommand(app, analyse);
    BatchCommandOptions batch;
    CLI::App* batchCommand = AddBatchCommand(app, batch);
    SimulateOptions simulate;
    AddSimulateOptions(*app.add_subcommand("simulate", "write a synthetic record"), simulate);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::cerr << MessagePrefix << e.what() << " (coilfit --help lists the options)\n";
        return ExitBadInput;
    }
    if (analyseCommand->parsed()) return Analyse(analyse);
    if (batchCommand->parsed()) return Batch(batch);
    return Simulate(simulate);
}

// Whatever standard output could not take is a failed write too.
int FinishStandardOutput(int status) {
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return status;
    const int error = errno;
    std::cerr << MessagePrefix << "standard output: cannot write: " << (error != 0 ? std::strerror(error) : "write error")
              << '\n';
    return ExitCannotWrite;
}

}  // namespace

int main(int argc, char** argv) {
    int status = ExitBadInput;
    try {
        status = Run(argc, argv);
    } catch (const InputError& e) {
        std::cerr << MessagePrefix << e.what() << '\n';
    } catch (const OutputError& e) {
        std::cerr << MessagePrefix << e.what() << '\n';
        status = ExitCannotWrite;
    } catch (const std::bad_alloc&) {
        std::cerr << MessagePrefix << "out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << MessagePrefix << e.what() << '\n';
    }
    return FinishStandardOutput(status);
}
