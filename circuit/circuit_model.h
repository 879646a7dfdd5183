// The circuit fit's model: the complete test circuit as a linear system of
// four states (five with a second front-end pole), sampled exactly through
// the matrix exponential.
#pragma once

#include <type_traits>

#include <Eigen/Core>

namespace coilfit::circuit {

// States: source-capacitor voltage vc, coil-terminal voltage vx, coil current
// as z = R0 i (volts) and the front-end output vf. A second front-end pole
// adds a fifth, vf2, after vf; the loop and its ringing do not see it.
inline constexpr int StateCount = 4;

// Largest switch delay (samples) a model samples: far beyond any record, it
// keeps the switch instant's conversion to an index defined.
inline constexpr double MaxDelaySamples = 1e8;
using StateMatrix = Eigen::Matrix<double, StateCount, StateCount>;

// The parameters whose derivatives the sampling carries through the dynamics;
// the offset and the gain enter the record linearly. The source resistance
// R0 is the setting's; its derivative is there for fits that calibrate it.
enum ShapeParameter {
    ShapeL,
    ShapeR,
    ShapeCx,
    ShapeTau,
    ShapeDelay,
    ShapeSourceResistance,
    ShapeTau2,
    ShapeParameterCount
};

struct CircuitParameters {
    double L = 0.0;       // H
    double R = 0.0;       // ohm, coil resistance
    double Cx = 0.0;      // F, load capacitance across the coil
    double tau = 0.0;     // s, front-end time constant (0: none, see SampleCircuit)
    double tau2 = 0.0;    // s, second front-end pole after the first (0: none)
    double offset = 0.0;  // V, baseline b of the record
    double delay = 0.0;   // samples: switch instant minus the switch index
    double gain = 1.0;    // amplitude factor of the voltage scale
};

// What the test fixes: the sampling, the charge and the source circuit.
struct CircuitSetting {
    double sampleInterval = 0.0;     // s
    double chargeVoltage = 0.0;      // V
    double sourceCapacitance = 0.0;  // F
    double sourceResistance = 0.0;   // ohm
    int switchIndex = 0;             // the switch happens at switchIndex + delay
};

// dx/dt = A x for the four states above (the second pole, which only follows
// vf, left out).
StateMatrix SystemMatrix(const CircuitSetting& setting, const CircuitParameters& p);

// exp(a): diagonal (6, 6) Pade approximant of a scaled to a 1-norm of at most
// 1/2, squared back. Not-a-number entries in, not-a-number out.
StateMatrix MatrixExponential(const StateMatrix& a);

// The record the circuit gives at samples first..last into y[k - first]: the
// offset before the switch instant, the offset plus the front-end output
// after it. With `sensitivities`, also dy/dp for the shape parameters p into
// sensitivities[(k - first) + count * p], count = last - first + 1. Samples
// that cannot be computed (parameters not finite) are not a number. A tau of
// 0 is no front end at all, the record then being vx: values only (the
// derivatives are not a number there), for simulating the bare circuit; tau2
// is then ignored. With tau2 > 0 the record is vf2, dvf2/dt = (vf - vf2) /
// tau2; with tau2 = 0 it is vf, and dy/dtau2 is there the limit -dvf/dt.
// A tau2 below 0 gives not a number.
void SampleCircuit(const CircuitSetting& setting, const CircuitParameters& p, int first, int last, double* y,
                   double* sensitivities);

// The same record with its sensitivities, handed on in blocks of at most
// SampleBlockRows samples as they come, for a caller that reduces them
// (the normal equations of a fit) instead of keeping them:
// sink(k, rows, y, sensitivities) gets samples k..k + rows - 1 at y[i] and
// dy/dp at sensitivities[i + SampleBlockRows * p].
// The recursion runs on the best kernel the processor has (AVX2 with FMA,
// else SSE2), whose last bits differ; each gives the same bits every run.
inline constexpr int SampleBlockRows = 64;

// A reference to the caller's sink(k, rows, y, sensitivities), valid for the
// call it is passed to. Not std::function: that may throw, and the Windows
// DLL links no exception runtime.
class SampleSink {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, SampleSink>)
    SampleSink(F&& f)  // implicit, from any callable
        : object_(static_cast<const void*>(&f)), call_([](const void* o, int k, int rows, const double* y,
                                                          const double* d) {
              (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(o)))(k, rows, y, d);
          }) {}
    void operator()(int k, int rows, const double* y, const double* sensitivities) const {
        call_(object_, k, rows, y, sensitivities);
    }

private:
    const void* object_;
    void (*call_)(const void*, int, int, const double*, const double*);
};

enum class SampleKernel { Best, Portable };
struct SampleOptions {
    bool sourceResistance = true;  // dy/dR0; without it that column holds no value
    SampleKernel kernel = SampleKernel::Best;
};
void SampleCircuitInBlocks(const CircuitSetting& setting, const CircuitParameters& p, int first, int last,
                           const SampleSink& sink, const SampleOptions& options = {});

}  // namespace coilfit::circuit
