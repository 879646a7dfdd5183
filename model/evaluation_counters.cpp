/*
 * Gives each thread its own zero-initialised tally, so counting takes no lock.
 */
#include "model/evaluation_counters.h"

#ifdef COILFIT_COUNT_EVALUATIONS

namespace coilfit {

EvaluationCounters& ThreadEvaluationCounters() {
    thread_local EvaluationCounters counters{};
    return counters;
}

}  // namespace coilfit

#endif
