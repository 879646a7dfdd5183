// Internal header, not for hosts: the series R-L-C discharge model.
#pragma once

namespace coilfit {

// Model voltage at the coil terminals, sample by sample, from startIndex on
// (0 before it), by the average-acceleration scheme. Degenerate parameters
// (L or V0 <= eps, R < 0) fill every entry with (|L| + |R| + |V0|) * 1e10;
// other unusable inputs give an all-zero series; count <= 0 writes nothing.
void SimulateDischarge(double* waveform, int count, int startIndex, double sourceCapacitance,
                       double sourceResistance, double V0, double L, double R, double sampleRate);

// sum(weights[k] * (measured[k] - model[k])^2, k = first..last) / divisor.
// Returns 0, or -1 with result 0.0 for an empty or negative window or a
// non-positive divisor.
int WeightedResidual(double& result, const double* measured, const double* model, const double* weights,
                     int first, int last, double divisor);

}  // namespace coilfit
