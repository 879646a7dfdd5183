// The coilfit toolkit: calibration of the test set-up from a record of a
// reference coil whose L and R are known.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "toolkit/conditions.h"
#include "toolkit/setup_file.h"
#include "toolkit/verdict.h"

namespace coilfit::toolkit {

// Above this fit quality the model does not describe the reference (an
// unmodelled lead inductance of 100 nH gives about 1.3): the set-up is
// written with a warning.
inline constexpr double ReferenceFitQualityWarning = 1.2;

// Above this chi-square per degree of freedom the records of the reference
// disagree on the set-up beyond their noise (one chance in a hundred for two
// records; a lead's inductance, which the model does not have, moves the set-up
// of each capacitor its own way): the set-up is written, with its sigma
// widened, and a warning.
inline constexpr double ReferenceDisagreement = 4.6;

struct CalibrationRequest {
    // The records of the reference coil: one, or one on each source
    // capacitor, whose set-ups are combined.
    std::vector<std::string> references;
    std::string column;         // of a CSV record
    TestConditions conditions;  // over each record's own
    circuit::KnownCoil known;   // R at the ringing frequency, not the DC value
};

struct CalibrationOutcome {
    SetupCalibration calibration;          // what the set-up file holds
    std::vector<circuit::CircuitResult> fits;  // one per record, with the known coil, without waveforms
    std::vector<Verdict> verdicts;
};

// Reads each reference, runs the exported analysis and the circuit fit in
// calibration mode, judges it, and combines the records' set-ups. Throws
// InputError, with nothing written, for no reference, an unreadable one,
// missing conditions, unusable known values or a reference whose fit is not
// good.
CalibrationOutcome CalibrateReference(const CalibrationRequest& request);

}  // namespace coilfit::toolkit
