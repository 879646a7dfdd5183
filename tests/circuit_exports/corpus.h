// Internal header, not for hosts: the records of a folder (the ngspice
// corpus, say) as cases of the circuit fit's C interface, with the
// conditions the tool reads from each.
#pragma once

#include <string>
#include <vector>

#include "circuit_exports/circuit_cases.h"
#include "toolkit/analysis.h"

namespace coilfit::testing {

// The record files of a corpus entry: the JSON records of a folder, sorted
// by name, or the one record file named (text with a conditions comment).
std::vector<std::string> CorpusFiles(const std::string& path);

// The call the tool prepares for a record file.
toolkit::AnalysisCall CorpusCall(const std::string& path);

// Every record of a corpus entry as a case, its result not yet filled.
std::vector<CircuitCase> CorpusCases(const std::string& path);

}  // namespace coilfit::testing
