// The coilfit toolkit: synthetic records, for trying the tool without an instrument.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace coilfit::toolkit {

// One simulated discharge test. The record is the noise floor before the
// discharge index and the exact coil-terminal voltage of the series R-L-C
// loop from it on, optionally with Gaussian noise and quantised.
struct SimulationSetup {
    double L = 100e-6;             // coil inductance, H
    double R = 0.5;                // coil resistance, ohm
    std::optional<double> V0;      // initial voltage, V; from the load when empty
    double load = 100e-12;         // load capacitance Cx, F, when V0 is not given
    double chargeVoltage = 1000.0;  // V
    int capacitanceCode = 10;      // 10: 10 nF, any other: 30 nF
    int rateCode = 5;              // 1..5: 10, 20, 50, 100, 200 MHz
    int count = 4000;              // samples
    int dischargeIndex = 500;
    double noiseRms = 0.0;         // V
    std::uint64_t seed = 1;
    double quantum = 0.0;          // V per step of the digitiser, 0 for none
    // Faults of a real test, for trying what the verdicts say about them.
    double offset = 0.0;           // V added to every sample: a baseline offset
    double switchDelay = 0.0;      // samples, 0 or more: the switch closes this much after the discharge index
    double clipLevel = 0.0;        // V: samples beyond +-clipLevel held there (a saturated input), 0 for none
};

// Most samples one simulated record may have.
inline constexpr int MaxSimulatedSamples = 1000000;

// V0 of the simulation: as given, or after charge sharing with the load.
double SimulatedV0(const SimulationSetup& setup);

// Coil-terminal voltage t seconds after the discharge starts, for the
// underdamped, critically damped and overdamped loop alike.
double CoilVoltage(double V0, double L, double R, double sourceCapacitance, double sourceResistance, double t);

// The samples of `setup`, volts: the loop's voltage from the switch instant
// (discharge index plus delay), then noise, offset, clipping and quantising.
std::vector<double> SimulateRecord(const SimulationSetup& setup);

// A text record: a comment header with the simulated values and the test
// conditions as analyse options, then one sample per line.
void WriteTextRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples);

// A JSON record carrying its test conditions under the names of the exported
// call's arguments, and the simulated values under "simulation".
void WriteJsonRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples);

}  // namespace coilfit::toolkit
