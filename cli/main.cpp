// coilfit: analyse capacitor-discharge records of coils from the command line.
//   coilfit analyse RECORD [conditions] [--json] [--explain] [--waveform F.csv] [--plot F.svg|F.png]
//   coilfit batch FILES... [conditions] [--jobs N] [--out results.csv|results.json]
//   coilfit simulate [--inductance L] [--resistance R] ... [--out FILE]
// Exit status: 0 done (analyse: a good fit), 1 analysed without a trustworthy
// result (batch: some files unreadable), 2 bad input or options.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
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

std::ofstream OpenOutput(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw InputError(path + ": cannot write");
    return out;
}

void FinishOutput(std::ofstream& out, const std::string& path) {
    out.close();
    if (!out) throw InputError(path + ": cannot write");
}

// ---- analyse ---------------------------------------------------------------

struct AnalyseOptions {
    std::string record;
    ConditionOptions conditions;
    bool json = false;
    bool explain = false;
    std::string waveform;
    std::string plot;
};

int Analyse(const AnalyseOptions& o) {
    const TestConditions conditions = ParseConditions(o.conditions);
    if (!o.plot.empty()) CheckPlotName(o.plot);
    auto workspace = std::make_unique<coilfit::AnalysisWorkspace>();
    const AnalysedRecord record =
        AnalyseRecord(*workspace, PrepareCall(ReadRecordFile(o.record, o.conditions.column), conditions));
    const Verdict& verdict = record.verdict;
    if (!o.waveform.empty()) {
        std::ofstream out = OpenOutput(o.waveform);
        WriteWaveformCsv(out, *workspace);
        FinishOutput(out, o.waveform);
    }
    if (!o.plot.empty()) WriteFitPlot(o.plot, o.record, *workspace, verdict);
    if (o.json) {
        WriteJson(std::cout, AnalysisJson(o.record, record, *workspace));
    } else {
        WriteAnalysisText(std::cout, o.record, record, *workspace, o.explain);
    }
    return verdict.kind == VerdictKind::GoodFit ? ExitDone : ExitNoTrustworthyResult;
}

// ---- batch -----------------------------------------------------------------

struct BatchCommandOptions {
    std::vector<std::string> files;
    ConditionOptions conditions;
    int jobs = 0;
    std::string out;
};

void DrawProgress(int done, int total) {
    const int filled = total > 0 ? done * ProgressBarWidth / total : ProgressBarWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(ProgressBarWidth, '-');
    std::fprintf(stderr, "\r[%s] %d/%d records", bar.c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int Batch(const BatchCommandOptions& o) {
    BatchOptions options;
    options.conditions = ParseConditions(o.conditions);
    options.column = o.conditions.column;
    options.jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A bar only where someone watches it.
    const bool terminal = isatty(fileno(stderr)) != 0;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<BatchRow> rows = RunBatch(o.files, options, terminal ? BatchProgress(DrawProgress) : nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const LotSummary summary = SummariseLot(rows);
    // Opened only once every record has been read, so that an output path
    // that names one of the records cannot empty it before it is analysed.
    std::ofstream file;
    if (!o.out.empty()) file = OpenOutput(o.out);
    std::ostream& table = o.out.empty() ? std::cout : file;
    if (EndsWith(o.out, ".json")) {
        WriteBatchJson(table, rows, summary);
    } else {
        WriteBatchCsv(table, rows);
    }
    if (!o.out.empty()) FinishOutput(file, o.out);
    std::ostream& people = o.out.empty() ? std::cerr : std::cout;
    WriteLotSummary(people, summary);
    const int workers = std::min(options.jobs, std::max(1, static_cast<int>(rows.size())));
    char timing[96];
    std::snprintf(timing, sizeof timing, "time        %.3f s with %d %s\n", seconds, workers,
                  workers == 1 ? "job" : "jobs");
    people << timing;
    return summary.unreadable == 0 ? ExitDone : ExitNoTrustworthyResult;
}

// ---- simulate --------------------------------------------------------------

struct SimulateOptions {
    std::string inductance = "100u", resistance = "0.5", V0, load = "100p", voltage = "1000";
    std::string capacitor = "10n", rate = "200M", quantum = "0", noise = "0";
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
    setup.seed = o.seed;
    setup.count = o.count;
    setup.dischargeIndex = o.dischargeIndex;
    const std::vector<double> samples = SimulateRecord(setup);
    const bool json = o.json || EndsWith(o.out, ".json");
    std::ofstream file;
    if (!o.out.empty()) file = OpenOutput(o.out);
    std::ostream& out = o.out.empty() ? std::cout : file;
    if (json) {
        WriteJsonRecord(out, setup, samples);
    } else {
        WriteTextRecord(out, setup, samples);
    }
    if (!o.out.empty()) FinishOutput(file, o.out);
    return ExitDone;
}

// ---- command line ----------------------------------------------------------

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
        ->check(CLI::Range(1, MaxSimulatedSamples));
    command.add_option("--discharge-index", o.dischargeIndex, "sample at which the discharge starts")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    command.add_option("--noise", o.noise, "rms of Gaussian noise added, volts")->capture_default_str();
    command.add_option("--seed", o.seed, "seed of the noise")->capture_default_str();
    command.add_option("--quantise", o.quantum, "step of the digitiser in volts, 0 for none")->capture_default_str();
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
    command->add_option("--waveform", o.waveform, "write index, time, measured, smoothed, fitted as CSV");
    command->add_option("--plot", o.plot, "draw the fit into a .svg or .png file");
    return command;
}

CLI::App* AddBatchCommand(CLI::App& app, BatchCommandOptions& o) {
    CLI::App* command = app.add_subcommand("batch", "analyse a lot of record files in parallel");
    command->add_option("files", o.files, "record files")->required();
    AddConditionOptions(*command, o.conditions);
    command->add_option("-j,--jobs", o.jobs, "worker threads (all cores when absent)")->check(CLI::PositiveNumber);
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
        return app.exit(e) == 0 ? ExitDone : ExitBadInput;
    }
    if (analyseCommand->parsed()) return Analyse(analyse);
    if (batchCommand->parsed()) return Batch(batch);
    return Simulate(simulate);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const InputError& e) {
        std::cerr << "coilfit: " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        std::cerr << "coilfit: out of memory\n";
    } catch (const std::exception& e) {
        std::cerr << "coilfit: " << e.what() << '\n';
    }
    return ExitBadInput;
}
