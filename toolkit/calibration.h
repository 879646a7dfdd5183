// The coilfit toolkit: calibration of the test set-up from a record of a
// reference coil whose L and R are known.
#pragma once

#include <string>

#include "circuit/circuit_fit.h"
#include "toolkit/conditions.h"
#include "toolkit/setup_file.h"
#include "toolkit/verdict.h"

namespace coilfit::toolkit {

// Above this fit quality the model does not describe the reference (an
// unmodelled lead inductance of 100 nH gives about 1.3): the set-up is
// written with a warning.
inline constexpr double ReferenceFitQualityWarning = 1.2;

struct CalibrationRequest {
    std::string reference;    // the record of the reference coil
    std::string column;       // of a CSV record
    TestConditions conditions;  // over the record's own
    circuit::KnownCoil known;   // R at the ringing frequency, not the DC value
};

struct CalibrationOutcome {
    SetupCalibration calibration;  // what the set-up file holds
    circuit::CircuitResult fit;    // the fit with the known coil, without its waveform
    Verdict verdict;
};

// Reads the reference, runs the exported analysis and the circuit fit in
// calibration mode and judges it. Throws InputError, with nothing written,
// for an unreadable reference, missing conditions, unusable known values
// or a reference whose fit is not good.
CalibrationOutcome CalibrateReference(const CalibrationRequest& request);

}  // namespace coilfit::toolkit
