// Internal header, not for hosts: the analysis driver.
#pragma once

#include "common/constants.h"
#include "workspace/analysis_workspace.h"

namespace coilfit {

// Decimal digits of the simplex collapse tolerance that every analysis uses.
inline constexpr double ToleranceDigits = 10.0;

// Source capacitor of a capacitor code: exactly 10 selects 10 nF, every other
// code 30 nF.
double SourceCapacitanceFromCode(int capacitanceCode);

// Sampling rate of a rate code: 1..5 give 10, 20, 50, 100, 200 MHz, others 0.
double SampleRateFromCode(int rateCode);

// Nominal charging voltage: the product of the factors rounded half away from
// zero to whole volts; 0.0 when it is not a number or outside the int range.
double ChargeVoltageFromFactors(double voltageFactor1, double voltageFactor2, double voltageFactor3);

// Runs one analysis on a constructed workspace; returns FinalStage's status.
// The aux arguments are accepted and have no effect.
int RunAnalysis(AnalysisWorkspace& workspace, int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
                int rateCode, double auxReal1, double auxReal2, double auxReal3, double auxReal4,
                double voltageFactor1, double voltageFactor2, double voltageFactor3, int capacitanceCode,
                const double* samples, int sampleCount, double toleranceDigits);

}  // namespace coilfit
