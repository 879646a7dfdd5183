/*
 * Turns the set-up options of the command line into a toolkit::Setup and runs the `calibrate`
 * subcommand. The Add functions only bind options to the caller's structs, so those structs must
 * outlive parsing; the values stay text until SetupOf or RunCalibrate converts them. RunCalibrate
 * checks the numbers and the output path, has the toolkit do the calibration, then writes the
 * set-up file and prints the result. Bad numbers end in an InputError before anything is written.
 */
#include "cli/calibrate_command.h"

#include <cstdio>
#include <iostream>

#include "toolkit/atomic_file.h"
#include "toolkit/calibration.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::cli {
namespace {

using toolkit::InputError;

// A known value or its sigma: a number of at least zero (above zero with `positive`).
double Known(const std::string& text, const char* option, const std::vector<std::string_view>& units, bool positive) {
    const std::optional<double> value = toolkit::ParseEngineering(text, units);
    // The empty optional is tested first, so the later terms may dereference it. With text "0",
    // `positive` decides: --known-inductance refuses it, --known-resistance gets 0 back.
    if (!value || *value < 0.0 || (positive && *value == 0.0)) {
        throw InputError(std::string(option) + " '" + text + "': give a " + (positive ? "positive" : "non-negative") +
                         " number");
    }
    return *value;
}

// Formats only, and ends by saying the file was written, so call it after WriteSetupFile has
// returned.
void WriteCalibrationText(std::ostream& out, const toolkit::SetupCalibration& c, const std::string& path) {
    // Shared by all the lines below, each sent out before the next overwrites it; snprintf cuts a
    // longer line short instead of running past the end.
    char text[160];
    std::snprintf(text, sizeof text, "source      %.6g \u00b1 %.2g \u03a9\ngain        %.6g \u00b1 %.2g\n",
                  c.setup.sourceResistance, c.setup.sigmaSourceResistance, c.setup.gain, c.setup.sigmaGain);
    out << text;
    std::snprintf(text, sizeof text, "fit         quality %.3g\n", c.fitQuality);
    out << text;
    // L and its sigma are held in henries and shown in microhenries: 0.0001 prints as 100.
    std::snprintf(text, sizeof text, "known       L %.6g \u00b1 %.2g \u00b5H, R %.6g \u00b1 %.2g \u03a9\n",
                  c.known.L * 1e6, c.known.sigmaL * 1e6, c.known.R, c.known.sigmaR);
    out << text;
    for (const toolkit::ReferenceRecord& r : c.records) {
        std::snprintf(text, sizeof text, ": source %.6g \u00b1 %.2g \u03a9, gain %.6g \u00b1 %.2g, fit quality %.3g",
                      r.setup.sourceResistance, r.setup.sigmaSourceResistance, r.setup.gain, r.setup.sigmaGain,
                      r.fitQuality);
        // With a single reference, just its name is printed; the figures formatted above appear
        // only when several records were combined.
        out << "reference   " << toolkit::Printable(r.file) << (c.records.size() > 1 ? text : "") << '\n';
    }
    // Without a degree of freedom there is no agreement between records to judge, so the line is
    // dropped.
    if (c.degreesOfFreedom > 0) {
        std::snprintf(text, sizeof text, "agreement   chi-square %.3g on %d degrees of freedom\n", c.chiSquare,
                      c.degreesOfFreedom);
        out << text;
    }
    out << "set-up      written to " << toolkit::Printable(path) << '\n';
}

}  // namespace

void AddSetupOptions(CLI::App& command, SetupOptions& o) {
    // Kept so that both direct options can exclude it: --setup fails to parse beside either, while
    // --source-resistance and --gain may be given together.
    CLI::Option* file =
        command.add_option("--setup", o.file, "set-up file that `coilfit calibrate` wrote: source resistance and gain");
    command.add_option("--source-resistance", o.sourceResistance,
                       "source resistance of the set-up, R[,SIGMA] in ohms (default 12, no sigma)")
        ->excludes(file);
    command.add_option("--gain", o.gain,
                       "gain of the voltage scale, G[,SIGMA]: the record reads G times the true voltage (default 1)")
        ->excludes(file);
}

toolkit::Setup SetupOf(const SetupOptions& o) {
    // An empty string means the option was not given. A named file settles the whole set-up, and
    // the direct values are not read.
    if (!o.file.empty()) return toolkit::ReadSetupFile(o.file);
    // Starts from the default set-up, and each option replaces its own value and sigma as a pair.
    // "--gain 1.02,0.01" gives gain 1.02 with sigma 0.01 and leaves the source resistance at its
    // default.
    toolkit::Setup setup;
    if (!o.sourceResistance.empty()) {
        const toolkit::ValueWithSigma v =
            toolkit::ParseValueWithSigma(o.sourceResistance, "--source-resistance", {"ohm", "\u03a9"});
        setup.values.sourceResistance = v.value;
        setup.values.sigmaSourceResistance = v.sigma;
    }
    if (!o.gain.empty()) {
        const toolkit::ValueWithSigma v = toolkit::ParseValueWithSigma(o.gain, "--gain", {});
        setup.values.gain = v.value;
        setup.values.sigmaGain = v.sigma;
    }
    return setup;
}

CLI::App* AddCalibrateCommand(CLI::App& app, CalibrateOptions& o) {
    CLI::App* command = app.add_subcommand(
        "calibrate",
        "the set-up (source resistance and gain, with their sigmas) from a record of a reference coil of known L "
        "and R; the known R is the coil's resistance at its ringing frequency, not its DC value");
    command->add_option("reference", o.references,
                        "record of the reference coil; or one record of it on each source capacitor, whose set-ups "
                        "are combined (each weighed by its own uncertainty)")
        ->required();
    command->add_option("--known-inductance", o.inductance, "the reference coil's inductance, e.g. 100u")->required();
    command->add_option("--known-resistance", o.resistance,
                        "the reference coil's resistance at its ringing frequency (not its DC value), ohms")
        ->required();
    // The default shown in the help is read from the member at this moment, so it must hold its
    // "0" before this call.
    command->add_option("--known-inductance-sigma", o.inductanceSigma, "standard uncertainty of the known inductance")
        ->capture_default_str();
    command->add_option("--known-resistance-sigma", o.resistanceSigma, "standard uncertainty of the known resistance")
        ->capture_default_str();
    command->add_option("-o,--out", o.out, "the set-up file to write (JSON), for --setup of the other commands")
        ->required();
    command->add_flag("--json", o.json, "print the set-up file's object instead of text");
    return command;
}

void RunCalibrate(const CalibrateOptions& o, const toolkit::TestConditions& conditions, const std::string& column) {
    toolkit::CalibrationRequest request;
    request.references = o.references;
    request.column = column;
    request.conditions = conditions;
    // Only the inductance must be above zero. The sigmas default to "0", so demanding positive
    // ones would refuse a plain call.
    request.known.L = Known(o.inductance, "--known-inductance", {"H"}, true);
    request.known.R = Known(o.resistance, "--known-resistance", {"ohm", "\u03a9"}, false);
    request.known.sigmaL = Known(o.inductanceSigma, "--known-inductance-sigma", {"H"}, false);
    request.known.sigmaR = Known(o.resistanceSigma, "--known-resistance-sigma", {"ohm", "\u03a9"}, false);
    // Has to stay ahead of WriteSetupFile, and goes through the whole list because several records
    // may be given.
    for (const std::string& reference : o.references) {
        if (toolkit::SameFile(o.out, reference)) {
            throw InputError("--out '" + o.out + "' names a reference record; writing it would destroy the record");
        }
    }
    // Asked before the calibration, so that a path refused here costs no fitting.
    toolkit::CheckOutputPath(o.out);
    const toolkit::CalibrationOutcome outcome = toolkit::CalibrateReference(request);
    const toolkit::SetupCalibration& c = outcome.calibration;
    // Warnings go to stderr, which keeps stdout a single JSON object under --json.
    for (const std::string& warning : c.warnings) {
        std::cerr << "coilfit: warning: " << toolkit::Printable(warning) << '\n';
    }
    // Comes before any output on stdout: if writing throws, no result is printed as though it had
    // been saved.
    toolkit::WriteSetupFile(o.out, c);
    if (o.json) {
        toolkit::WriteJson(std::cout, toolkit::SetupCalibrationJson(c));
    } else {
        WriteCalibrationText(std::cout, c, o.out);
    }
}

}  // namespace coilfit::cli
