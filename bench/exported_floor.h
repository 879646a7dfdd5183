// The floor of the exported call, shared by the benchmark and the host loop:
// its dependent passes over the model window, as the search scores only what
// each step asks for, times the latency of one step of the recurrence timed
// on this processor. Needs the instrumented core (COILFIT_COUNT_EVALUATIONS).
#pragma once

#include <vector>

#include "model/evaluation_counters.h"

namespace coilfit::bench {

// The typical record: 4000 samples at 200 MHz, 1000 V, 10 nF, discharge at 500.
std::vector<double> TypicalRecord();

// The work of one analysis of `record` by the instrumented core, with
// `passLanes` lanes a pass of the simplex search (0: the library's choice).
EvaluationCounters CountedCall(const std::vector<double>& record, int passLanes);

// The lanes a pass of the search as written: the three points of a step.
inline constexpr int SerialPassLanes = 3;

// Seconds per step of one candidate's recurrence: the fastest of many
// single-lane passes over a long window, where every step waits for the last.
double DependentStepSeconds();

}  // namespace coilfit::bench
