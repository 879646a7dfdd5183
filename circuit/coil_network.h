// Coils with losses that depend on frequency: three networks for the coil
// (lumped L + R; core loss, L + R with Rp across the coil; skin effect, Lm +
// Rdc in series with Rac parallel to Lac) inside the whole test circuit
// (source capacitor, source resistance, the load Cx across the coil, a
// front end of one pole or two), as one linear system sampled exactly.
#pragma once

#include <array>
#include <complex>

#include "circuit/circuit_model.h"

namespace coilfit::circuit {

enum class CoilModel { Lumped, CoreLoss, Skin };

inline constexpr int MaxCoilParameters = 4;
inline constexpr int CoilModelCount = 3;

// What each network is: its name for programs, its parameters (all positive,
// SI units) and the coil currents it holds as states.
struct CoilModelRow {
    CoilModel model;
    const char* code;  // "lumped", "core-loss", "skin"
    int parameterCount;
    std::array<const char*, MaxCoilParameters> names;
    int currents;
};

extern const std::array<CoilModelRow, CoilModelCount> CoilModels;

const CoilModelRow& CoilModelOf(CoilModel model);

// A coil network: values[i] is the parameter names[i] of its row.
//   lumped:    L, R
//   core-loss: L, R, Rp  (Rp across the series L + R)
//   skin:      Lm, Rdc, Rac, Lac  (Lm + Rdc in series with Rac || Lac)
struct CoilNetwork {
    CoilModel model = CoilModel::Lumped;
    std::array<double, MaxCoilParameters> values{};
};

// The coil's impedance at the complex frequency s (1/s), and at the angular
// frequency omega (rad/s): s = j omega.
std::complex<double> CoilImpedanceAt(const CoilNetwork& coil, std::complex<double> s);
std::complex<double> CoilImpedance(const CoilNetwork& coil, double omega);

// The series L and R that give the coil's impedance at omega: R = Re Z,
// L = Im Z / omega. At omega = 0, their limits: the DC values.
struct SeriesValues {
    double L = 0.0;  // H
    double R = 0.0;  // ohm
};
SeriesValues EffectiveSeries(const CoilNetwork& coil, double omega);

// The test circuit around a coil network, as the circuit fit has it.
struct NetworkCircuit {
    CoilNetwork coil;
    double Cx = 0.0;      // F
    double tau = 0.0;     // s, front end, > 0
    double tau2 = 0.0;    // s, a second front-end pole after the first; 0: none
    double offset = 0.0;  // V
    double delay = 0.0;   // samples: switch instant minus the setting's switch index
    double gain = 1.0;    // the record reads gain x the terminal voltage
};

// States: vc, vx, R0 times the coil's currents (two for the skin network, the
// second held at zero otherwise), the front end's first pole vf and its
// second vf2 (held at zero without one); the record reads the last pole.
inline constexpr int NetworkStateCount = 6;
using NetworkMatrix = Eigen::Matrix<double, NetworkStateCount, NetworkStateCount>;

NetworkMatrix NetworkSystemMatrix(const CircuitSetting& setting, const NetworkCircuit& circuit);

// The columns of the sensitivities: d/d(ln p) for the coil's parameters (the
// first parameterCount of them; the others zero), for Cx, tau and tau2 (zero
// without a second pole), and d/d(delay) per sample.
enum NetworkShape { NetworkShapeCoil0 = 0, NetworkShapeCx = MaxCoilParameters, NetworkShapeTau, NetworkShapeTau2,
                    NetworkShapeDelay, NetworkShapeCount };

// The record at samples first..last into y[k - first], as SampleCircuit
// gives it for the lumped coil; with `sensitivities`, also the columns
// above into sensitivities[(k - first) + count * column]. Samples that
// cannot be computed (values not finite) are not a number.
void SampleNetworkCircuit(const CircuitSetting& setting, const NetworkCircuit& circuit, int first, int last,
                          double* y, double* sensitivities);

// The pole -alpha + j omega (1/s) of the slowest oscillating mode of the
// circuit, and its damped frequency omega / 2 pi (Hz); 0 when none oscillates.
std::complex<double> NetworkRingingPole(const CircuitSetting& setting, const NetworkCircuit& circuit);
double NetworkRingingFrequency(const CircuitSetting& setting, const NetworkCircuit& circuit);

}  // namespace coilfit::circuit
