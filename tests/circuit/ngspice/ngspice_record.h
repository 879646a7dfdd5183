// Records of the physical test circuit made by ngspice (make_records.py),
// with their truth, and both analyses run on them: what the accuracy harness
// tabulates and the fixture test bounds.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"

namespace coilfit::ngspice {

// What the circuit simulation was made with, from the record's "truth" key.
struct RecordTruth {
    std::string kind;        // clean, realistic, noisy, clipping, ...
    double L = 0.0;          // H
    double R = 0.0;          // ohm
    double Cx = 0.0;         // F
    double V0 = 0.0;         // V, after charge sharing
    double tau = 0.0;        // s, front end (its low-frequency delay for the two-pole one)
    double offset = 0.0;     // V
    double switchInstant = 0.0;  // samples: true switch instant
    int dischargeIndex = 0;      // as declared in the record
    bool clipped = false;
};

// Both analyses of one record against its truth. Errors are signed
// (fitted - true); the circuit fit's fields hold when `circuitFitted`.
struct RecordOutcome {
    std::string file;
    RecordTruth truth;
    std::string exportedVerdict;  // the exported analysis' verdict code
    double exportedLError = 0.0;  // percent
    double exportedRError = 0.0;  // ohm
    circuit::CircuitResult circuit;
    std::string circuitVerdict;  // the tool's verdict code on the circuit fit
    bool circuitFitted = false;
    double LError = 0.0;   // percent
    double RError = 0.0;   // ohm
    double CxError = 0.0;  // F
    double V0Error = 0.0;  // V
    double zL = 0.0, zR = 0.0;  // error in units of the reported sigma
    double switchError = 0.0;   // samples: found switch instant - true one
    double seconds = 0.0;       // of the circuit fit alone
};

// Every *.json record in `folder`, sorted by name.
std::vector<std::string> RecordFiles(const std::string& folder);

// Reads the record and its truth, runs the exported analysis and then the
// circuit fit on it. Throws on a file that is not such a record.
RecordOutcome AnalyseRecord(const std::string& path, const circuit::CircuitOptions& options = {});

}  // namespace coilfit::ngspice
