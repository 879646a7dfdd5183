// Internal header, not for hosts: the fit error of one trial (V0, L, R).
#pragma once

namespace coilfit {

// Weighted mean squared deviation of the model from `measured` over
// first..last. Rejected arguments give 1e99 and -1; vanishing V0, L or R a
// penalty of at least 1e10 and 0. decimationStep > 1 compares every
// min(decimationStep, 50)-th sample from dischargeIndex on.
int EvaluateFitError(double& result, const double* measured, const double* weights, int count, int first,
                     int last, int decimationStep, int dischargeIndex, double weightSum, double sourceCapacitance,
                     double sourceResistance, double V0, double L, double R, double sampleRate);

// Most candidates one EvaluateFitErrorBatch call scores.
inline constexpr int MaxFitErrorBatch = 16;

// EvaluateFitError for up to MaxFitErrorBatch candidates (V0[k], L[k], R[k])
// that share everything else: results[k] is bit-identical to the single
// evaluation of candidate k (a NaN score is NaN either way, its sign bit
// aside, which the compiler's order of operands decides). The dense recurrences of all candidates advance
// in one pass over the window, which keeps the processor's pipelines full.
void EvaluateFitErrorBatch(double* results, const double* measured, const double* weights, int count, int first,
                           int last, int decimationStep, int dischargeIndex, double weightSum,
                           double sourceCapacitance, double sourceResistance, const double* V0, const double* L,
                           const double* R, int candidateCount, double sampleRate);

// The lane sets the batch can score candidates in: one at a time, SSE2
// pairs, AVX2 quads. Every set gives the same bits.
enum class FitErrorLanes { Scalar, Pairs, Quads };

// Whether this build and processor can use `set`.
bool FitErrorLanesAvailable(FitErrorLanes set);

// The widest available set, which EvaluateFitErrorBatch uses.
FitErrorLanes WidestFitErrorLanes();

// EvaluateFitErrorBatch in the lane set `set` (Scalar when it is not available).
void EvaluateFitErrorBatch(FitErrorLanes set, double* results, const double* measured, const double* weights,
                           int count, int first, int last, int decimationStep, int dischargeIndex,
                           double weightSum, double sourceCapacitance, double sourceResistance, const double* V0,
                           const double* L, const double* R, int candidateCount, double sampleRate);

// The two evaluators behind EvaluateFitError; they validate nothing.
int FitErrorDense(double& result, const double* measured, const double* weights, int first, int last,
                  int dischargeIndex, double weightSum, double sourceCapacitance, double sourceResistance,
                  double V0, double L, double R, double sampleRate);
int FitErrorStrided(double& result, const double* measured, const double* weights, int first, int last,
                    int decimationStep, int dischargeIndex, double weightSum, double sourceCapacitance,
                    double sourceResistance, double V0, double L, double R, double sampleRate);

}  // namespace coilfit
