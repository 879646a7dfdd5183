// The coilfit toolkit: the test set-up (source resistance and gain, each with
// its sigma) that the circuit fit takes as inputs, the set-up file that
// calibration writes, and the direct values of the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "circuit/circuit_fit.h"

namespace coilfit::toolkit {

// The set-up an analysis uses: from a file, from direct values, or the
// standard one (source resistance 12 ohm, gain 1, no uncertainty).
struct Setup {
    std::string file;  // the set-up file the values came from; empty when none
    circuit::CircuitSetup values;
};

// The set-up into the circuit fit's problem.
void ApplySetup(circuit::CircuitProblem& problem, const Setup& setup);

// Whether `setup` is other than the standard one.
bool IsStandard(const Setup& setup);

// physical.setup for programs: file (null when none), sourceResistance,
// sigmaSourceResistance, gain, sigmaGain.
nlohmann::ordered_json SetupJson(const Setup& setup);

// One line for people: "12.31 ± 0.004 Ω, gain 1.0021 ± 0.0001 (SETUP.json)".
std::string SetupText(const Setup& setup);

// One record of the reference coil and the set-up it alone gives.
struct ReferenceRecord {
    std::string file;
    nlohmann::ordered_json conditions;  // as analyse --json gives them
    circuit::CircuitSetup setup;
    double fitQuality = 0.0;
};

// What calibration found from a reference coil: the set-up file's contents.
struct SetupCalibration {
    circuit::CircuitSetup setup;  // of all records together
    double fitQuality = 0.0;      // the worst record's
    std::vector<std::string> warnings;  // for people; empty when none
    std::string referenceFile;          // the first record
    nlohmann::ordered_json conditions;  // of the first record, as analyse --json gives them
    circuit::KnownCoil known;
    std::string written;  // UTC time, ISO 8601
    std::vector<ReferenceRecord> records;  // every record, in order
    double chiSquare = 0.0;                // of the records' set-ups about the combined one
    int degreesOfFreedom = 0;              // 0 for one record
};

// {"sourceResistance", "sigmaSourceResistance", "gain", "sigmaGain",
// "fitQuality", "warnings": [...], "reference": {"file", "conditions",
// "knownInductance", "sigmaKnownInductance", "knownResistance",
// "sigmaKnownResistance", "written", "records": [{"file", "conditions",
// "sourceResistance", "sigmaSourceResistance", "gain", "sigmaGain",
// "fitQuality"}, ...], "chiSquare", "degreesOfFreedom"}}.
nlohmann::ordered_json SetupCalibrationJson(const SetupCalibration& calibration);

// Writes the set-up file atomically; throws OutputError.
void WriteSetupFile(const std::string& path, const SetupCalibration& calibration);

// The set-up of a set-up file's text (`path` names it in messages); throws
// InputError for text that is no JSON object, a missing or unusable source
// resistance or gain, or a sigma that is negative or not a number.
Setup ParseSetupFile(std::string_view text, const std::string& path);

// Reads a set-up file through the checked reader; throws InputError.
Setup ReadSetupFile(const std::string& path);

// A direct value with an optional sigma, "12.3" or "12.3,0.01" (engineering
// prefixes and the unit symbols `units` allowed), for `option` in messages:
// the value positive, the sigma non-negative. Throws InputError.
struct ValueWithSigma {
    double value = 0.0, sigma = 0.0;
};
ValueWithSigma ParseValueWithSigma(std::string_view text, const char* option,
                                   const std::vector<std::string_view>& units);

}  // namespace coilfit::toolkit
