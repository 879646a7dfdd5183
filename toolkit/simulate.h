// The coilfit toolkit: synthetic records, for trying the tool without an instrument.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "common/constants.h"

namespace coilfit::toolkit {

// Which circuit makes a simulated record.
enum class SimulationModel {
    // The complete test circuit: the source capacitor charged to the charging
    // voltage, switched through the source resistance onto the coil with the
    // load across it, seen through a first-order front end; sampled exactly,
    // by the circuit fit's own model. Charge sharing with the load lowers the
    // coil's first voltage, and the load slows the ringing as well.
    Circuit,
    // The closed-form series loop from V0 on: the load only lowers V0 and is
    // not in the ringing. The bundled example record was made with it.
    IdealLoop,
};

// The model as a text record's header names it ("complete circuit", "ideal
// loop") and as a JSON record's "simulation" gives it ("circuit", "ideal-loop").
const char* SimulationModelName(SimulationModel model);
const char* SimulationModelCode(SimulationModel model);

// One simulated discharge test. The record is the noise floor before the
// switch and the model's coil-terminal voltage from it on, optionally with
// Gaussian noise and quantised.
struct SimulationSetup {
    SimulationModel model = SimulationModel::Circuit;
    double L = 100e-6;             // coil inductance, H
    double R = 0.5;                // coil resistance, ohm
    std::optional<double> V0;      // initial voltage of the ideal loop, V; from the load when empty.
                                   // The circuit has no such choice: SimulateRecord refuses it there.
    double load = 100e-12;         // load capacitance Cx, F (in the circuit, at least 1e-7 of Cs)
    double frontEnd = 0.0;         // s, time constant of the circuit's first-order front end, 0 for none
    // The set-up: the source resistance between the capacitor and the coil,
    // and the gain of the voltage scale (the record reads gain x the true voltage).
    double sourceResistance = SourceResistance;  // ohm
    double gain = 1.0;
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

// The coil's voltage right after the switch: V0 of the ideal loop as given,
// else the charge shared between the source capacitor and the load.
double SimulatedV0(const SimulationSetup& setup);

// Coil-terminal voltage of the ideal loop t seconds after the discharge
// starts, for the underdamped, critically damped and overdamped loop alike.
double CoilVoltage(double V0, double L, double R, double sourceCapacitance, double sourceResistance, double t);

// The samples of `setup`, volts: the model's voltage from the switch instant
// (discharge index plus delay), then noise, offset, clipping and quantising.
// Throws std::invalid_argument for a V0 or a front end the model does not
// take (a V0 in the circuit, a front end in the ideal loop).
std::vector<double> SimulateRecord(const SimulationSetup& setup);

// A text record: a comment header with the model, the simulated values and
// the test conditions as analyse options, then one sample per line.
void WriteTextRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples);

// A JSON record carrying its test conditions under the names of the exported
// call's arguments, and the model and simulated values under "simulation".
void WriteJsonRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples);

}  // namespace coilfit::toolkit
