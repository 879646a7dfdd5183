/*
 * Builds the circuit fit's problem from a workspace the analysis has already filled, and lays a
 * calibrated set-up over it. ApplySetup replaces the source resistance that CircuitProblemOf sets,
 * so it has to come second.
 */
#include "toolkit/circuit_problem.h"

namespace coilfit::toolkit {

circuit::CircuitProblem CircuitProblemOf(const AnalysisWorkspace& workspace, std::span<const double> samples,
                                         int dischargeIndex) {
    const AnalysisSettings& s = workspace.settings;
    circuit::CircuitProblem problem;
    problem.samples = samples;
    problem.sampleRate = s.sampleRate;
    problem.chargeVoltage = s.chargeVoltage;
    problem.sourceCapacitance = s.sourceCapacitance;
    problem.sourceResistance = s.sourceResistance;
    problem.dischargeIndex = dischargeIndex;
    const MultiStartBlock& m = workspace.multiStart;
    // Without a counted iteration there is no L and R to hand on, and both fields keep their
    // defaults.
    if (m.bestIterations > 0) {
        problem.exportedL = m.bestL;
        problem.exportedR = m.bestR;
    }
    // An onset of 0 counts as none and becomes -1; 1 passes unchanged.
    problem.onsetIndex = workspace.conditioning.onsetIndex > 0 ? workspace.conditioning.onsetIndex : -1;
    return problem;
}

void ApplySetup(circuit::CircuitProblem& problem, const circuit::CircuitSetup& setup) {
    problem.sourceResistance = setup.sourceResistance;
    problem.sigmaSourceResistance = setup.sigmaSourceResistance;
    problem.gain = setup.gain;
    problem.sigmaGain = setup.sigmaGain;
}

}  // namespace coilfit::toolkit
