/*
 * Registers the `pair` subcommand and carries it out: both record files are read and prepared in
 * turn, analysed together, and the single result is printed to standard output as JSON or text.
 * The parser fills the options that AddPairCommand binds, so RunPair belongs after parsing.
 * Warnings go to standard error, which keeps the JSON parseable.
 */
#include "cli/pair_command.h"

#include <iostream>
#include <utility>

#include "series/pair_analysis.h"
#include "series/pair_report.h"
#include "toolkit/analysis.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::cli {

// The parser keeps references to the fields of `o`, so `o` must outlive the parse.
CLI::App* AddPairCommand(CLI::App& app, PairCommandOptions& o) {
    CLI::App* command = app.add_subcommand(
        "pair", "two records of one coil, on the 10 nF and the 30 nF source capacitor: L and R at both ringing "
                "frequencies from a joint fit of three coil models (lumped, core loss, skin effect), and whether "
                "they depend on frequency");
    command->add_option("record_a", o.first, "record on one source capacitor")->required();
    command->add_option("record_b", o.second, "record of the same coil on the other")->required();
    command->add_flag("--json", o.json, "print JSON for programs instead of text");
    return command;
}

void RunPair(const PairCommandOptions& o, const toolkit::TestConditions& conditions, const std::string& column) {
    std::array<series::PairInput, 2> inputs;
    const std::array<const std::string*, 2> paths{&o.first, &o.second};
    for (std::size_t k = 0; k < 2; ++k) {
        toolkit::RecordFile file = toolkit::ReadRecordFile(*paths[k], column);
        for (const std::string& warning : file.warnings) std::cerr << "coilfit: warning: " << warning << '\n';
        // The file is moved from here, so its warnings are printed first.
        inputs[k] = {*paths[k], toolkit::PrepareCall(std::move(file), conditions)};
    }
    const series::PairResult result = series::AnalysePair(std::move(inputs));
    // Nothing has reached standard output yet, so a refused pair leaves it empty.
    if (!result.Analysed()) throw toolkit::InputError(result.message);
    if (o.json) {
        toolkit::WriteJson(std::cout, series::PairJson(result));
    } else {
        series::WritePairText(std::cout, result);
    }
}

}  // namespace coilfit::cli
