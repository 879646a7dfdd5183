// The coilfit toolkit: the circuit-fit problem of a record the exported
// analysis has run on. Needs only the core and the circuit fit, so the
// circuit fit's C interface builds it too.
#pragma once

#include <span>

#include "circuit/circuit_fit.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

// The record's conditions as the workspace derived them, the exported L and
// R as a fallback start and the detected onset; `samples` and
// `dischargeIndex` are the call's.
circuit::CircuitProblem CircuitProblemOf(const AnalysisWorkspace& workspace, std::span<const double> samples,
                                         int dischargeIndex);

// The set-up into the circuit fit's problem: its source resistance and gain
// enter the model, their sigmas the fit's uncertainty.
void ApplySetup(circuit::CircuitProblem& problem, const circuit::CircuitSetup& setup);

}  // namespace coilfit::toolkit
