// A C++ host of the installed circuit fit: fits the circuit to a record of
// one sample per line ('#' comments) and prints its status, L and R.
//   circuit_host RECORD SAMPLE_RATE CHARGE_VOLTAGE SOURCE_CAPACITANCE DISCHARGE_INDEX
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s RECORD SAMPLE_RATE CHARGE_VOLTAGE SOURCE_CAPACITANCE DISCHARGE_INDEX\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<double> samples;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') samples.push_back(std::strtod(line.c_str(), nullptr));
    }
    coilfit::circuit::CircuitProblem problem;
    problem.samples = samples;
    problem.sampleRate = std::strtod(argv[2], nullptr);
    problem.chargeVoltage = std::strtod(argv[3], nullptr);
    problem.sourceCapacitance = std::strtod(argv[4], nullptr);
    problem.dischargeIndex = std::atoi(argv[5]);
    const coilfit::circuit::CircuitResult result = coilfit::circuit::FitCircuit(problem);
    std::printf("status %s, L %.4g uH +- %.2g, R %.4g ohm\n", coilfit::circuit::CircuitStatusCode(result.status),
                result.L * 1e6, result.sigmaL * 1e6, result.R);
    return result.status == coilfit::circuit::CircuitStatus::Fitted ? 0 : 1;
}
