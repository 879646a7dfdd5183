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

// One step of a search as a trace records it: points the search asked to be
// scored (`count` of `vertices`, with their errors), or the sorted simplex
// at the end of an iteration with the collapse counter.
struct SimplexTraceStep {
    enum Kind { Scored, IterationEnd };
    Kind kind;
    int iteration;
    int collapseCount;
    int count;
    Simplex vertices;
};

// How a search runs; none of it changes a result.
struct SimplexSearchControl {
    // Most candidates scored in one pass over the window, the points the
    // search asks for and the ones it may ask for next together; 0 chooses
    // by the processor, and a value below what a step asks for scores only
    // what is asked.
    int passLanes = 0;
    // Called with every step, when set.
    void (*trace)(void* context, const SimplexTraceStep& step) = nullptr;
    void* traceContext = nullptr;
};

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
                double stepLimitV0, double stepLimitL, double stepLimitR, double volumeExponent,
                const SimplexSearchControl& control = {});

}  // namespace coilfit
