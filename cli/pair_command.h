// The coilfit tool: `coilfit pair`, two records of one coil on different
// source capacitors, fitted alone and together with three coil networks.
// main.cpp adds the test-condition options and maps the outcome to an exit status.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "toolkit/conditions.h"

namespace coilfit::cli {

struct PairCommandOptions {
    std::string first, second;
    bool json = false;
};

CLI::App* AddPairCommand(CLI::App& app, PairCommandOptions& options);

// Analyses and prints the pair. Throws toolkit::InputError for records that cannot
// be read, both on one source capacitor, or one whose own fit is not good.
void RunPair(const PairCommandOptions& options, const toolkit::TestConditions& conditions, const std::string& column);

}  // namespace coilfit::cli
