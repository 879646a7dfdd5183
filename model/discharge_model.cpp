#include "model/discharge_model.h"

#include <cmath>

#include "model/discharge_recurrence.h"
#include "model/evaluation_counters.h"

namespace coilfit {
namespace {

// Parameters outside the physical range are answered with a series that
// every residual scores as hopeless rather than with an error code.
bool IsDegenerate(double V0, double L, double R) {
    return L <= VanishingThreshold || R < 0.0 || V0 <= VanishingThreshold;
}

// Inputs for which the model is not defined leave the series at zero.
bool IsUnusable(int startIndex, double sourceCapacitance, double sourceResistance, double V0, double L, double R,
                double sampleRate) {
    return sourceCapacitance <= 0.0 || sourceResistance <= 0.0 || L <= 0.0 || R <= 0.0 || sampleRate <= 0.0 ||
           V0 <= 0.0 || startIndex < 0;
}

void Fill(double* waveform, int count, double value) {
    for (int k = 0; k < count; ++k) waveform[k] = value;
}

// Writes the model from startIndex on (the entries before it are already 0),
// advancing the state once after every written entry.
void RunRecurrence(double* waveform, int count, int startIndex, const DischargeRecurrence& r) {
    // Weights of the old slope and old curvature in the new curvature.
    const double kS = -(r.T + r.dt);
    const double kA = (r.T + r.h) * (-r.h);
    const double inverseD = 1.0 / r.D;
    const double h = r.h;
    double v = r.v;
    double s = r.s;
    double a = r.a;
    for (int k = startIndex; k < count; ++k) {
        waveform[k] = v;
        // a' from the equation at the new time; s and v by the trapezoidal rule.
        const double aNext = (s * kS + a * kA - v) * inverseD;
        const double sNext = (aNext + a) * h + s;
        const double vNext = v + (sNext + s) * h;
        v = vNext;
        s = sNext;
        a = aNext;
    }
    COILFIT_COUNT_MODEL_STEPS(startIndex < count ? count - startIndex : 0);
}

}  // namespace

void SimulateDischarge(double* waveform, int count, int startIndex, double sourceCapacitance,
                       double sourceResistance, double V0, double L, double R, double sampleRate) {
    if (IsDegenerate(V0, L, R)) {
        // (|L| + |R| + |V0|) * 1e10 everywhere, the entries before startIndex included.
        Fill(waveform, count, (std::fabs(L) + std::fabs(R) + std::fabs(V0)) * DegenerateScale);
        return;
    }
    if (count <= 0) return;
    Fill(waveform, count, 0.0);
    if (IsUnusable(startIndex, sourceCapacitance, sourceResistance, V0, L, R, sampleRate)) return;
    const DischargeRecurrence r = MakeDischargeRecurrence(sourceCapacitance, sourceResistance, V0, L, R, sampleRate);
    RunRecurrence(waveform, count, startIndex, r);
}

int WeightedResidual(double& result, const double* measured, const double* model, const double* weights,
                     int first, int last, double divisor) {
    if (divisor <= 0.0 || last < first || last < 0 || first < 0) {
        result = 0.0;
        return -1;
    }
    double sum = 0.0;
    // A 64-bit index, so last = INT_MAX ends the loop without overflow.
    for (long long k = first; k <= last; ++k) {
        const double difference = measured[k] - model[k];
        sum += difference * difference * weights[k];
    }
    result = sum / divisor;
    return 0;
}

}  // namespace coilfit
