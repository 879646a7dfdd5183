// The coilfit toolkit: the master coil of a lot, and any analysed record as
// the comparison with it sees it.
#pragma once

#include <string>

#include "circuit/circuit_fit.h"
#include "lot/comparison.h"
#include "toolkit/analysis.h"
#include "toolkit/conditions.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

// An analysed record for the comparison: its samples (which stay in
// `record.call`), rate, voltage scale, switch instant and baseline, with the
// fits' L and R. The switch and the baseline come from a good circuit fit,
// otherwise from the declared discharge index and the mean of the samples
// before it.
lot::ComparedRecord ComparedFrom(const AnalysedRecord& record, const AnalysisWorkspace& workspace);

// The master: analysed like any record, held with its samples for the whole lot.
struct MasterRecord {
    std::string path;
    AnalysedRecord record;
    std::vector<std::string> warnings;  // the reader's, for people
    double L = 0.0, R = 0.0;            // what the deltas refer to: the circuit fit's, or the exported analysis'
    lot::ComparedRecord compared;       // its samples point into `record.call`

    MasterRecord() = default;
    MasterRecord(const MasterRecord&) = delete;
    MasterRecord& operator=(const MasterRecord&) = delete;
    MasterRecord(MasterRecord&&) = default;  // a moved vector keeps its buffer
    MasterRecord& operator=(MasterRecord&&) = default;
};

// Reads and analyses the master. Throws InputError when it cannot be read or
// has no good fit by the verdict in force, since every comparison with it
// would be meaningless. Its circuit fit takes `setup`.
MasterRecord AnalyseMaster(const std::string& path, const std::string& column, const TestConditions& conditions,
                           JudgedFit fit, const circuit::CircuitOptions& circuit = {}, const Setup& setup = {});

}  // namespace coilfit::toolkit
