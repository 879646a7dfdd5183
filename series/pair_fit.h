// The joint fit of two records of one coil on different source capacitors:
// the coil network and the load Cx shared, each record's front end, offset
// and switch instant its own; one fit per coil model.
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <span>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_model.h"
#include "circuit/coil_network.h"

namespace coilfit::series {

// One record as the joint fit compares it, with its single fit's values as
// the start of its own parameters.
struct PairRecordData {
    circuit::CircuitSetting setting;   // switchIndex: the declared discharge index
    std::span<const double> samples;
    std::vector<int> rows;  // the samples compared, ascending
    double scale = 1.0;     // V: the record's noise rms; the residuals are divided by it
    double gain = 1.0;      // the record's voltage scale, as the single fit had it
    double tau = 0.0;       // s
    double tau2 = 0.0;      // s, the front end's second pole where the single fit found one; 0: none
    double offset = 0.0;    // V
    double delay = 0.0;     // samples after the declared index
    // Samples over which the residuals may be correlated (half a period of
    // the ringing): the blocks of the sandwich covariance.
    double blockSamples = 64.0;
};

// What a single fit of each record read: the lumped coil with sigma, its
// load, and the pole of its circuit, -alpha + j omega: the ringing the
// record holds.
struct SingleReading {
    double L = 0.0, sigmaL = 0.0;  // H
    double R = 0.0, sigmaR = 0.0;  // ohm
    double Cx = 0.0;               // F
    double ringingFrequency = 0.0; // Hz
    std::complex<double> pole;     // 1/s; 0 where unknown
};

// The start of a coil model from the two single readings: a loss network has
// the impedance of each record's lumped coil at that record's pole, R + s L
// (exactly where it has as many parameters as the readings give, in the
// least-squares sense otherwise); the lumped coil lies between the two.
circuit::CoilNetwork StartNetwork(circuit::CoilModel model, const std::array<SingleReading, 2>& singles);

struct EffectiveValue {
    double L = 0.0, sigmaL = 0.0;  // H
    double R = 0.0, sigmaR = 0.0;  // ohm
    double ringingFrequency = 0.0; // Hz, of the fitted circuit of that record
};

struct JointFit {
    circuit::CoilModel model = circuit::CoilModel::Lumped;
    bool usable = false;  // finite, with finite uncertainties
    circuit::CoilNetwork coil;
    double Cx = 0.0;
    std::array<double, 2> tau{}, tau2{}, offset{}, delay{};
    double chiSquare = 0.0;  // sum of squared residuals in units of each record's noise
    int parameterCount = 0;  // k of the criterion
    int sampleCount = 0;     // N of the criterion
    double bic = 0.0;        // chi^2 + k ln N
    int iterations = 0;
    bool iterationLimitReached = false;  // or gave up against a rival: its criterion is then an upper bound
    std::array<EffectiveValue, 2> effective;  // per record at its ringing frequency
};

struct JointOptions {
    // A network that describes the records converges within about 100
    // iterations (its four parameters in a long valley where the two
    // frequencies barely tell them apart); one that cannot wanders.
    int maxIterations = 200;
    // Iterations after which a fit still going gives up when its criterion
    // already lies above that of a network that has converged, looked at
    // every stretchIterations.
    int rivalIterations = 40;
    int stretchIterations = 20;
};

// A joint fit under way: the solver runs in stretches, so that fits of
// several networks to one pair can be compared between them (one that
// cannot describe the records wanders, and gives up where another has
// converged lower) at fixed iteration counts, alike however the threads that
// run them are timed.
class JointRun {
public:
    // From `start` and the records' own parameters; `records` must outlive the run.
    JointRun(std::span<const PairRecordData, 2> records, const circuit::CoilNetwork& start, double startCx,
             const JointOptions& options = {});
    ~JointRun();
    JointRun(JointRun&&) noexcept;
    JointRun& operator=(JointRun&&) noexcept;

    // Solves on until converged or `iterations` spent in all.
    void RunTo(int iterations);
    bool Converged() const;
    int Iterations() const;
    // chi^2 + c k ln N at the parameters so far (c = 1: the BIC); of a run not
    // converged, an upper bound of its converged value.
    double Criterion(double priceShare = 1.0) const;
    // The fit at the parameters so far, its series values' sigma widened by
    // the sigmas of `setup` (the source resistance and the gain both records
    // were taken with, held at the records' values), carried through the
    // joint model as one shift of both records.
    JointFit Finish(const circuit::CircuitSetup& setup = {}) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A joint run from start to Finish, up to options.maxIterations.
JointFit FitJoint(std::span<const PairRecordData, 2> records, const circuit::CoilNetwork& start, double startCx,
                  const JointOptions& options = {}, const circuit::CircuitSetup& setup = {});

}  // namespace coilfit::series
