// Internal header, not for hosts: synthetic discharge records for the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "common/constants.h"

namespace coilfit::testing {

// One simulated test of a coil: the closed-form coil voltage of the series
// R-L-C loop after the discharge index, optionally preceded by a linear rise
// and overlaid with Gaussian noise.
struct RecordSetup {
    double L = 100e-6;                 // coil inductance, H
    double R = 0.5;                    // coil resistance, ohm
    double V0 = 990.0;                 // voltage at the discharge index, V
    double sourceCapacitance = 10e-9;  // F
    double sourceResistance = SourceResistance;  // ohm
    double sampleRate = 200e6;         // samples per second
    int count = 4000;
    int dischargeIndex = 500;
    int riseSamples = 0;    // samples of a linear rise from 0 to V0 ending at the discharge index
    double noiseRms = 0.0;  // V
    std::uint64_t seed = 1;
};

// Coil-terminal voltage t seconds after the discharge starts (underdamped loop):
// V0 e^(-at) (cos wt + (a/w) sin wt) - R0 V0/(L w) e^(-at) sin wt.
double ClosedFormCoilVoltage(const RecordSetup& setup, double t);

// The record of `setup`: 0 before the rise, the rise, then the closed form.
std::vector<double> MakeRecord(const RecordSetup& setup);

// V0 after charge sharing between the source capacitor and a load Cx.
inline double ChargeSharedVoltage(double chargeVoltage, double sourceCapacitance, double Cx) {
    return chargeVoltage * sourceCapacitance / (sourceCapacitance + Cx);
}

}  // namespace coilfit::testing
