// The coilfit tool: `coilfit calibrate`, the set-up from a reference coil,
// and the set-up options of the commands that analyse (--setup,
// --source-resistance, --gain). main.cpp adds the test-condition options.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "toolkit/conditions.h"
#include "toolkit/setup_file.h"

namespace coilfit::cli {

struct SetupOptions {
    std::string file;
    std::string sourceResistance;  // R[,SIGMA]
    std::string gain;              // G[,SIGMA]
};

// --setup FILE, or --source-resistance and --gain for direct values.
void AddSetupOptions(CLI::App& command, SetupOptions& options);

// The set-up the options name: the file's, the direct values (the standard
// set-up's where one is not given), or the standard one. Throws InputError.
toolkit::Setup SetupOf(const SetupOptions& options);

struct CalibrateOptions {
    std::vector<std::string> references;  // of one reference coil
    std::string inductance, resistance;            // known values
    std::string inductanceSigma = "0", resistanceSigma = "0";
    std::string out;
    bool json = false;
};

CLI::App* AddCalibrateCommand(CLI::App& app, CalibrateOptions& options);

// Calibrates, writes the set-up file and prints it (JSON with --json).
// Throws InputError with nothing written for a reference that cannot
// calibrate the set-up, OutputError when the file cannot be written.
void RunCalibrate(const CalibrateOptions& options, const toolkit::TestConditions& conditions,
                  const std::string& column);

}  // namespace coilfit::cli
