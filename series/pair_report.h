// A pair of records for programs (JSON) and for people (labelled text).
#pragma once

#include <ostream>

#include "series/pair_analysis.h"
#include "toolkit/report.h"

namespace coilfit::series {

// {"records": [{"file", "capacitor", "ringingFrequency", "L", "sigmaL", "R",
// "sigmaR", "single": {"L", "sigmaL", "R", "sigmaR", "verdict"}}, ...],
// "dispersion": {"zL", "zR", "detected"}, "model": "lumped" | "core-loss" |
// "skin", "models": [{"name", "bic", "parameters": {name: value, ..., "Cx"}}, ...],
// "dc": {"L", "R", "model"}}. SI units; L and R of a record are the chosen
// model's series values at that record's ringing frequency.
toolkit::OrderedJson PairJson(const PairResult& result);

void WritePairText(std::ostream& out, const PairResult& result);

}  // namespace coilfit::series
