// Internal header, not for hosts: optional counts of model work for the
// benchmarks. Without COILFIT_COUNT_EVALUATIONS the macros compile to nothing.
#pragma once

#ifdef COILFIT_COUNT_EVALUATIONS

namespace coilfit {

struct EvaluationCounters {
    long long fitErrorCalls;     // calls of EvaluateFitError
    long long modelSampleSteps;  // recurrence steps: state advances or stride-matrix applications
    long long dependentPasses;   // passes of the fit error over the window, one per batch however many lanes
    long long passSteps;         // recurrence steps of those passes, counted once per pass: the critical path
    int passLanes;               // not a count: when above 0, the lanes per pass of the simplex search
};

// The calling thread's counters; the caller resets them as it needs.
EvaluationCounters& ThreadEvaluationCounters();

}  // namespace coilfit

#define COILFIT_COUNT_FIT_ERROR_CALL() (++::coilfit::ThreadEvaluationCounters().fitErrorCalls)
#define COILFIT_COUNT_MODEL_STEPS(n) \
    (::coilfit::ThreadEvaluationCounters().modelSampleSteps += static_cast<long long>(n))
#define COILFIT_COUNT_DEPENDENT_PASS(steps)                                          \
    (++::coilfit::ThreadEvaluationCounters().dependentPasses,                        \
     ::coilfit::ThreadEvaluationCounters().passSteps += static_cast<long long>(steps))

#else

#define COILFIT_COUNT_FIT_ERROR_CALL() ((void)0)
#define COILFIT_COUNT_MODEL_STEPS(n) ((void)0)
#define COILFIT_COUNT_DEPENDENT_PASS(steps) ((void)0)

#endif
