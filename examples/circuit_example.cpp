// The circuit fit from C++: reads a text record (one sample in volts per
// line, '#' starts a comment) and fits the complete test circuit to it.
//   coilfit_circuit_example RECORD RATE_HZ CHARGE_V SOURCE_F DISCHARGE_INDEX
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s RECORD RATE_HZ CHARGE_V SOURCE_F DISCHARGE_INDEX\n", argv[0]);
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
    coilfit::circuit::CircuitOptions options;  // documented defaults
    options.voltageAccuracy = 1e-3;            // the instrument's voltage scale to 0.1 %

    const coilfit::circuit::CircuitResult fit = coilfit::circuit::FitCircuit(problem, options);
    if (fit.status != coilfit::circuit::CircuitStatus::Fitted) {
        std::printf("%s: %s\n", coilfit::circuit::CircuitStatusCode(fit.status), fit.message.c_str());
        return 1;
    }
    std::printf("L %.6f +- %.6f uH\nR %.5f +- %.5f ohm\nCx %.2f +- %.2f pF\nV0 %.3f V\nfit quality %.3f\n",
                fit.L * 1e6, fit.sigmaL * 1e6, fit.R, fit.sigmaR, fit.Cx * 1e12, fit.sigmaCx * 1e12, fit.V0,
                fit.fitQuality);
    return 0;
}
