// Benchmarks: a lot of varied simulated records written to a directory, for
// the batch and the tool: inductances 50 to 345 uH, resistances, noise, a
// front end on every third, clipping on every tenth.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "toolkit/simulate.h"

namespace coilfit::bench {

// The conditions the records were simulated under, as the tool takes them.
inline const std::vector<std::string> VariedConditions{"--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                                                       "--discharge-index", "500"};

inline std::vector<std::string> WriteVariedRecords(const std::filesystem::path& directory, int count) {
    std::filesystem::create_directories(directory);
    std::vector<std::string> paths;
    for (int k = 0; k < count; ++k) {
        toolkit::SimulationSetup setup;
        setup.L = (50.0 + 5.0 * k) * 1e-6;
        setup.R = 0.1 * (1 + k % 9);
        setup.noiseRms = k % 4;
        setup.seed = static_cast<std::uint64_t>(k);
        setup.frontEnd = k % 3 == 0 ? 5e-9 : 0.0;
        setup.clipLevel = k % 10 == 7 ? 700.0 : 0.0;
        const std::string path = (directory / ("rec-" + std::to_string(1000 + k) + ".txt")).string();
        std::ofstream out(path);
        toolkit::WriteTextRecord(out, setup, toolkit::SimulateRecord(setup));
        paths.push_back(path);
    }
    return paths;
}

}  // namespace coilfit::bench
