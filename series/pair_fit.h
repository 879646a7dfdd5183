// The joint fit of two records of one coil on different source capacitors:
// the coil network and the load Cx shared, each record's front end, offset
// and switch instant its own; one fit per coil model.
#pragma once

#include <array>
#include <span>
#include <vector>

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
    double offset = 0.0;    // V
    double delay = 0.0;     // samples after the declared index
    // Samples over which the residuals may be correlated (half a period of
    // the ringing): the blocks of the sandwich covariance.
    double blockSamples = 64.0;
};

// What a single fit of each record read: the series values at its ringing
// frequency, with sigma, and its load.
struct SingleReading {
    double L = 0.0, sigmaL = 0.0;  // H
    double R = 0.0, sigmaR = 0.0;  // ohm
    double Cx = 0.0;               // F
    double ringingFrequency = 0.0; // Hz
};

// The start of a coil model from the two single readings: where the losses
// rise with frequency, the network that gives both readings exactly; the
// lumped coil in between them otherwise.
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
    std::array<double, 2> tau{}, offset{}, delay{};
    double chiSquare = 0.0;  // sum of squared residuals in units of each record's noise
    int parameterCount = 0;  // k of the criterion
    int sampleCount = 0;     // N of the criterion
    double bic = 0.0;        // chi^2 + k ln N
    int iterations = 0;
    bool iterationLimitReached = false;
    std::array<EffectiveValue, 2> effective;  // per record at its ringing frequency
};

struct JointOptions {
    // A model that cannot describe the records wanders; one that can converges within about 25.
    int maxIterations = 40;
};

// Fits `model` to both records, starting from `start` and the records' own
// parameters, and reads each record's series values at its ringing frequency.
JointFit FitJoint(std::span<const PairRecordData, 2> records, const circuit::CoilNetwork& start, double startCx,
                  const JointOptions& options = {});

}  // namespace coilfit::series
