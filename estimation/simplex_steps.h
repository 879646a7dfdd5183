// Internal header, not for hosts: the geometry of the simplex search's steps,
// which the search takes and the planner of estimation/search_ahead.h
// foresees. Defined in simplex_search.cpp.
#pragma once

#include "estimation/simplex_search.h"

namespace coilfit::simplex {

// Line search after a successful expansion.
inline constexpr int LineSearchTrials = 9;
inline constexpr double LineSearchFirstStep = 1.0;
inline constexpr double LineSearchStepFactor = 2.0;  // doubled while improving, halved after the first failure
inline constexpr double LineSearchSmallestStep = 0.2;

struct Point {
    double V0, L, R;
};

// Fixed inputs of one search, gathered once per call.
struct SimplexProblem {
    const double* measuredSeries;
    const double* weights;
    int measuredCount, dischargeIndex, windowStart, steepEndIndex, troughIndex, decimationStep, iterationLimit;
    double weightSum, sampleRate, chargeVoltage, penaltyBound, sourceCapacitance, sourceResistance;
    Point multipliers;
    double reflection, contraction, shrink;  // alpha, beta, delta
    Point stepLimits;
    double volumeExponent;
};

// f(x) = EvaluateFitError(x) * PenaltyFactor(x.V0) for each of `count`
// vertices (at most MaxFitErrorBatch), in one pass over the window; each
// error has exactly the bits of its own evaluation.
void PenalisedFitError(const SimplexProblem& q, SimplexVertex* vertices, int count);

Point Coordinates(const SimplexVertex& x);
SimplexVertex Unscored(const Point& y);

// The three points a step from s scores: reflection, expansion, contraction,
// with the centroid m and the direction d = m - x4.
struct StepPoints {
    Point m, d, r, e, k;
};
StepPoints PointsOfStep(const SimplexProblem& q, const Simplex& s);

// xj = delta xj + (1 - delta) x1 for x2, x3, x4
Simplex ShrunkVertices(const SimplexProblem& q, const Simplex& s);

// One line-search trial position: sigma' = sigma + step, q = m + t d with
// t = (sigma' + 1) alpha + 1, and whether it exceeds a step limit.
struct LineTrial {
    double sigma;
    Point y;
    bool exceeds;
};
LineTrial TrialAfter(const SimplexProblem& q, const Point& m, const Point& d, double sigma, double step);

// The step after a trial: doubled while trials improve, halved once one has
// failed; a failure turns back by half the step.
double StepAfter(double step, bool halving, bool improved);

// What a step did, before the simplex is sorted again.
enum class StepKind { Reflected, ReflectedBest, LineSearched, Contracted, Shrunk };

}  // namespace coilfit::simplex
