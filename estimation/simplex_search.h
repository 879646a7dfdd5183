// Internal header, not for hosts: the Nelder-Mead search in (V0, L, R).
#pragma once

#include <array>

#include "workspace/analysis_workspace.h"

namespace coilfit {

struct SimplexVertex {
    double V0;     // V
    double L;      // H
    double R;      // ohm
    double error;  // penalised fit error
};

using Simplex = std::array<SimplexVertex, 4>;

// Ascending order of error in three bubble passes; equal errors keep their order.
void SortSimplex(Simplex& simplex);

// |det(x2 - x1, x3 - x1, x4 - x1)| / 6 in (V0, L, R), whatever the errors.
double SimplexVolume(const Simplex& simplex);

// Factor on the fit error of a candidate with this V0: 1 up to chargeVoltage,
// (V0 / chargeVoltage) * 100 up to penaltyBound (chargeVoltage * 1.01), 1e10 beyond.
double PenaltyFactor(double V0, double chargeVoltage, double penaltyBound);

// One search from (initialV0, initialL, initialR). Writes the best point, its
// Cx, the residual of its simulated waveform, the iterations begun and the
// waveform (measuredCount values). Refused inputs leave the starting point,
// Cx 0, error 0, iterations 0 and the waveform untouched. Returns Refused,
// Collapsed or IterationLimit.
SearchStatus SimplexFit(double& V0, double& L, double& R, double& Cx, double& error, int& iterations, double* waveform,
                const double* measuredSeries, const double* weights, int measuredCount, int dischargeIndex,
                int windowStart, int steepEndIndex, int troughIndex, int decimationStep,
                int simplexIterationLimit, double weightSum, double sampleRate, double chargeVoltage,
                double sourceCapacitance, double sourceResistance, double initialV0, double initialL,
                double initialR, double multiplierV0, double multiplierL, double multiplierR,
                double reflectionCoefficient, double contractionCoefficient, double shrinkCoefficient,
                double stepLimitV0, double stepLimitL, double stepLimitR, double volumeExponent);

}  // namespace coilfit
