// Runs one analysis on a record file (one sample per line, '#' comments) and
// prints the landmarks the conditioning found.
//   coilfit_landmarks RECORD RATE_CODE CHARGE_VOLTAGE CAPACITOR_CODE DISCHARGE_INDEX
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "conditioning/run_analysis.h"
#include "workspace/analysis_workspace.h"

// Exits with 2 on a wrong argument count, 1 when the record cannot be opened and 0 after printing,
// whatever the analysis found.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: " << argv[0] << " RECORD RATE_CODE CHARGE_VOLTAGE CAPACITOR_CODE DISCHARGE_INDEX\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::vector<double> samples;
    for (std::string line; std::getline(in, line);) {
        // Skipped lines take no index, so DISCHARGE_INDEX counts from 0 over the kept samples, not
        // over the lines of the file.
        if (line.empty() || line[0] == '#') continue;
        samples.push_back(std::strtod(line.c_str(), nullptr));
    }
    coilfit::AnalysisWorkspace w;
    // The charging voltage goes in as the first of three factors with the other two at 1.0, which
    // leaves their product equal to argv[3].
    coilfit::RunAnalysis(w, std::atoi(argv[5]), 0, 0, 0, std::atoi(argv[2]), 0, 0, 0, 0, std::strtod(argv[3], nullptr),
                         1.0, 1.0, std::atoi(argv[4]), samples.data(), static_cast<int>(samples.size()), 10.0);
    const auto& c = w.conditioning;
    std::printf("samples        %d\n", w.settings.sampleCount);
    std::printf("onset          %d\n", c.onsetIndex);
    std::printf("peak           %d (%.6g V)\n", c.peakIndex, c.peakValue);
    std::printf("trough         %d (%.6g V)\n", c.troughIndex, c.troughValue);
    std::printf("window start   %d\n", c.windowStart);
    std::printf("steep end      %d\n", w.weight.steepEndIndex);
    // 17 significant digits identify a double exactly, so two runs can be compared bit for bit.
    std::printf("weight sum     %.17g\n", w.weight.weightSum);
    return 0;
}
