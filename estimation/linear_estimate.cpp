#include "estimation/linear_estimate.h"

namespace coilfit {
namespace {

constexpr int RowSpacingDivisor = RegressionRows - 1;
constexpr double TrapezoidHalf = 0.5;

// Sound window bounds, all in int arithmetic before any buffer is touched:
// index 0 never opens a window, the flattened part ends strictly inside it,
// and every index fits both the source and the fixed-capacity buffers.
bool IsValidWindow(int first, int fillEnd, int last, int sourceCount) {
    return sourceCount >= MinimumSeriesSamples && first >= 1 && first < fillEnd && fillEnd < last &&
           last < sourceCount && last < MaxSamples;
}

// I[0] = 0; I[k] = I[k-1] + ((v[k-1] + v[k]) * 0.5) / sampleRate
void RunningIntegral(double* integral, const double* values, int count, double sampleRate) {
    integral[0] = 0.0;
    for (int k = 1; k < count; ++k) {
        integral[k] = integral[k - 1] + ((values[k - 1] + values[k]) * TrapezoidHalf) / sampleRate;
    }
}

// Row i samples window position h + (i * span) / 100: row 0 on the peak,
// row 100 on the trough. span < MaxSamples, so i * span cannot overflow.
void FillRegressionRows(EstimateBlock& e, int peakOffset, int span, double chargeVoltage,
                        double sourceCapacitance, double sourceResistance) {
    for (int i = 0; i < RegressionRows; ++i) {
        const int j = peakOffset + (i * span) / RowSpacingDivisor;
        e.fitColumnSlope[i] = e.windowSlope[j];
        e.fitColumnLevel[i] = e.windowSamples[j] - chargeVoltage;
        // t = -R0 v - (integral of v) / Cs
        e.fitTarget[i] = -(sourceResistance * e.windowSamples[j]) - e.windowIntegral[j] / sourceCapacitance;
    }
}

}  // namespace

int CopyWindow(double* destination, int& destinationCount, int first, int fillEnd, int last, double fillValue,
               const double* source, int sourceCount) {
    const int clearCount = sourceCount < MaxSamples ? sourceCount : MaxSamples;
    for (int k = 0; k < clearCount; ++k) destination[k] = 0.0;
    destinationCount = 0;
    if (!IsValidWindow(first, fillEnd, last, sourceCount)) return -1;

    for (int k = 0; k <= last - first; ++k) destination[k] = source[first + k];
    destinationCount = last - first + 1;
    // The fill end itself is flattened as well.
    for (int k = 0; k <= fillEnd - first; ++k) destination[k] = fillValue;
    return 0;
}

void SolveNormalEquations(double& firstCoefficient, double& secondCoefficient, const double* firstColumn,
                          const double* secondColumn, const double* target) {
    const double* a = firstColumn;
    const double* b = secondColumn;
    double Saa = 0.0;
    double Sab = 0.0;
    double Sbb = 0.0;
    for (int i = 0; i < RegressionRows; ++i) {
        Saa += a[i] * a[i];
        Sab += a[i] * b[i];
        Sbb += b[i] * b[i];
    }
    // Inverse of [[Saa, Sab], [Sab, Sbb]]; a singular system is passed on as inf or NaN.
    const double det = Sbb * Saa - Sab * Sab;
    const double inverseAA = Sbb / det;
    const double inverseAB = -(Sab / det);
    const double inverseBA = -(Sab / det);
    const double inverseBB = Saa / det;

    double first = 0.0;
    double second = 0.0;
    for (int i = 0; i < RegressionRows; ++i) {
        // Rows of the pseudo-inverse: p = a*(Sbb/det) + b*(-Sab/det), r = b*(Saa/det) + a*(-Sab/det)
        const double p = a[i] * inverseAA + b[i] * inverseAB;
        const double r = b[i] * inverseBB + a[i] * inverseBA;
        first += p * target[i];
        second += r * target[i];
    }
    firstCoefficient = first;
    secondCoefficient = second;
}

int EstimateLinear(AnalysisWorkspace& workspace) {
    const AnalysisSettings& s = workspace.settings;
    const ConditioningBlock& c = workspace.conditioning;
    EstimateBlock& e = workspace.estimate;
    e.linearV0 = -1.0;
    e.linearL = -1.0;
    e.linearR = -1.0;
    e.linearCx = -1.0;
    if (s.sampleRate <= 0.0 || s.chargeVoltage <= 0.0 || s.sampleCount < MinimumSeriesSamples) return -1;

    // The window runs from the onset to the trough; before the peak the record
    // is held at the charge voltage and its slope at zero.
    if (CopyWindow(e.windowSamples, e.windowSamplesCount, c.onsetIndex, c.peakIndex, c.troughIndex,
                   s.chargeVoltage, s.samples, s.sampleCount) != 0) {
        return -1;
    }
    if (CopyWindow(e.windowSlope, e.windowSlopeCount, c.onsetIndex, c.peakIndex, c.troughIndex, 0.0, c.slope41,
                   c.slope41Count) != 0) {
        return -1;
    }

    const int n = e.windowSamplesCount;
    for (int k = 0; k < n; ++k) e.windowIntegral[k] = 0.0;
    if (n < MinimumSeriesSamples) return -1;
    RunningIntegral(e.windowIntegral, e.windowSamples, n, s.sampleRate);
    e.windowIntegralCount = n;
    if (s.sourceCapacitance <= 0.0 || s.sourceResistance <= 0.0) return -1;

    // L v' + R (v - Vc) = -R0 v - (integral of v) / Cs over the rows peak..trough
    FillRegressionRows(e, c.peakIndex - c.onsetIndex, c.troughIndex - c.peakIndex, s.chargeVoltage,
                       s.sourceCapacitance, s.sourceResistance);
    SolveNormalEquations(e.linearL, e.linearR, e.fitColumnSlope, e.fitColumnLevel, e.fitTarget);

    e.linearV0 = c.peakValue;
    // Cx = (Vc - V0) Cs / V0, charge sharing between the source and the load
    e.linearCx = c.peakValue > 0.0 ? ((s.chargeVoltage - c.peakValue) * s.sourceCapacitance) / c.peakValue : 0.0;
    return 0;
}

}  // namespace coilfit
