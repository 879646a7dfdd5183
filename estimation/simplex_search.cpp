#include "estimation/simplex_search.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "estimation/power.h"
#include "estimation/search_ahead.h"
#include "estimation/simplex_steps.h"
#include "model/discharge_model.h"
#include "model/fit_error.h"

namespace coilfit {
using namespace simplex;

namespace {

// Penalty on a V0 above the charging voltage.
constexpr double PenaltyBoundRatio = 1.01;        // beyond chargeVoltage * this a V0 is out of range
constexpr double OutOfRangePenalty = 1e10;
constexpr double OverChargePenaltyScale = 100.0;  // (V0 / chargeVoltage) * this just above chargeVoltage

// Stand-ins for a non-positive starting coordinate.
constexpr double DefaultV0 = 1.0;
constexpr double DefaultL = 0.001;
constexpr double DefaultR = 1.0;

// Accepted coefficient and tolerance ranges.
constexpr double LargestShrinkCoefficient = 10.0;  // exclusive
constexpr double LargestVolumeExponent = 0.0;
constexpr double SmallestVolumeExponent = -10.0;

// Collapse test: the simplex volume against (V0 p)(L p)(R p) of the best vertex.
constexpr double ToleranceBase = 10.0;  // p = ToleranceBase ^ volumeExponent
constexpr double TetrahedronVolumeDivisor = 6.0;
constexpr int CollapseIterations = 10;  // consecutive collapsed iterations that end the search

constexpr double CentroidDivisor = 3.0;  // the three best vertices

// Every index the search touches lies inside measuredSeries:
// 0 <= dischargeIndex <= windowStart <= steepEndIndex <= troughIndex < measuredCount.
bool IndicesUsable(const SimplexProblem& q) {
    const int n = q.measuredCount;
    if (n < 1 || q.iterationLimit < 0) return false;
    if (q.dischargeIndex < 0 || q.dischargeIndex >= n) return false;
    if (q.windowStart < q.dischargeIndex || q.windowStart >= n) return false;
    if (q.steepEndIndex < q.dischargeIndex || q.steepEndIndex >= n) return false;
    if (q.steepEndIndex < q.windowStart || q.steepEndIndex > q.troughIndex) return false;
    return q.troughIndex < n;
}

bool ValuesUsable(const SimplexProblem& q) {
    // Without usable weights every residual is 0, which would read as a perfect fit.
    if (!(q.weightSum > 0.0)) return false;
    if (q.sampleRate <= 0.0 || q.chargeVoltage <= 0.0) return false;
    if (q.sourceCapacitance <= 0.0 || q.sourceResistance <= 0.0) return false;
    if (q.multipliers.V0 <= 0.0 || q.multipliers.L <= 0.0 || q.multipliers.R <= 0.0) return false;
    if (q.reflection <= 0.0 || q.shrink >= LargestShrinkCoefficient) return false;
    if (q.stepLimits.V0 <= 0.0 || q.stepLimits.L <= 0.0 || q.stepLimits.R <= 0.0) return false;
    return !(q.volumeExponent > LargestVolumeExponent || q.volumeExponent < SmallestVolumeExponent);
}

// a - b
Point Difference(const Point& a, const Point& b) { return {a.V0 - b.V0, a.L - b.L, a.R - b.R}; }

// m + t d
Point Along(const Point& m, const Point& d, double t) { return {m.V0 + t * d.V0, m.L + t * d.L, m.R + t * d.R}; }

// w a + (1 - w) b
Point Blend(double w, const Point& a, const Point& b) {
    const double rest = 1.0 - w;
    return {w * a.V0 + rest * b.V0, w * a.L + rest * b.L, w * a.R + rest * b.R};
}

// m = ((x1 + x2) + x3) / 3: centroid of all but the worst vertex
Point Centroid(const Simplex& s) {
    return {(s[0].V0 + s[1].V0 + s[2].V0) / CentroidDivisor, (s[0].L + s[1].L + s[2].L) / CentroidDivisor,
            (s[0].R + s[1].R + s[2].R) / CentroidDivisor};
}

// Relative step of y from the centroid m per coordinate, and whether any exceeds its limit.
struct StepSize {
    Point relative;
    bool exceeds;
};

// |(y - m) / m|, or the limit itself when m is 0 (so it never exceeds)
double RelativeStep(double y, double m, double limit) { return std::fabs(m) > 0.0 ? std::fabs((y - m) / m) : limit; }

StepSize MeasureStep(const SimplexProblem& q, const Point& y, const Point& m) {
    const Point rel{RelativeStep(y.V0, m.V0, q.stepLimits.V0), RelativeStep(y.L, m.L, q.stepLimits.L),
                    RelativeStep(y.R, m.R, q.stepLimits.R)};
    return {rel, rel.V0 > q.stepLimits.V0 || rel.L > q.stepLimits.L || rel.R > q.stepLimits.R};
}

// Counts consecutive iterations with volume <= (V0 p)(L p)(R p) of x1; true once there are ten.
bool Collapsed(const Simplex& s, double p, int& collapseCount) {
    const double threshold = (s[0].V0 * p) * (s[0].L * p) * (s[0].R * p);
    if (SimplexVolume(s) > threshold) {
        collapseCount = 0;
        return false;
    }
    ++collapseCount;
    return collapseCount >= CollapseIterations;
}

// e = m + (1 + alpha) d, moved back to m + (1 + alpha / s) d when it exceeds a step limit
Point ExpansionPoint(const SimplexProblem& q, const Point& m, const Point& d) {
    const Point e = Along(m, d, 1.0 + q.reflection);
    const StepSize step = MeasureStep(q, e, m);
    if (!step.exceeds) return e;
    double s = 1.0;
    s = std::max(s, step.relative.V0 / q.stepLimits.V0);
    s = std::max(s, step.relative.L / q.stepLimits.L);
    s = std::max(s, step.relative.R / q.stepLimits.R);
    return Along(m, d, 1.0 + q.reflection / s);
}

}  // namespace

namespace simplex {

// Candidates that do not depend on each other are scored in one pass.
void PenalisedFitError(const SimplexProblem& q, SimplexVertex* vertices, int count) {
    double V0[MaxFitErrorBatch]{}, L[MaxFitErrorBatch]{}, R[MaxFitErrorBatch]{}, fitError[MaxFitErrorBatch]{};
    for (int k = 0; k < count; ++k) {
        V0[k] = vertices[k].V0;
        L[k] = vertices[k].L;
        R[k] = vertices[k].R;
    }
    EvaluateFitErrorBatch(fitError, q.measuredSeries, q.weights, q.measuredCount, q.windowStart, q.troughIndex,
                          q.decimationStep, q.dischargeIndex, q.weightSum, q.sourceCapacitance, q.sourceResistance,
                          V0, L, R, count, q.sampleRate);
    for (int k = 0; k < count; ++k)
        vertices[k].error = fitError[k] * PenaltyFactor(V0[k], q.chargeVoltage, q.penaltyBound);
}

Point Coordinates(const SimplexVertex& x) { return {x.V0, x.L, x.R}; }

SimplexVertex Unscored(const Point& y) { return {y.V0, y.L, y.R, 0.0}; }

LineTrial TrialAfter(const SimplexProblem& q, const Point& m, const Point& d, double sigma, double step) {
    const double next = sigma + step;
    const double t = (next + 1.0) * q.reflection + 1.0;
    const Point y = Along(m, d, t);
    return {next, y, MeasureStep(q, y, m).exceeds};
}

// The step after a trial: doubled while trials improve, halved once one has
// failed; a failure turns back by half the step.
double StepAfter(double step, bool halving, bool improved) {
    if (improved) return halving ? std::fabs(step / LineSearchStepFactor) : std::fabs(LineSearchStepFactor * step);
    return -std::fabs(step / LineSearchStepFactor);
}

// xj = delta xj + (1 - delta) x1 for x2, x3, x4
Simplex ShrunkVertices(const SimplexProblem& q, const Simplex& s) {
    Simplex shrunk = s;
    const Point x1 = Coordinates(s[0]);
    for (int j = 1; j < 4; ++j) shrunk[j] = Unscored(Blend(q.shrink, Coordinates(s[j]), x1));
    return shrunk;
}

StepPoints PointsOfStep(const SimplexProblem& q, const Simplex& s) {
    StepPoints p;
    p.m = Centroid(s);
    p.d = Difference(p.m, Coordinates(s[3]));
    p.r = Along(p.m, p.d, q.reflection);
    p.e = ExpansionPoint(q, p.m, p.d);
    p.k = Blend(q.contraction, Coordinates(s[3]), p.m);
    return p;
}

}  // namespace simplex

namespace {

// Where the expansion line search stands between two trials.
struct LineSearch {
    SimplexVertex best;
    double step = LineSearchFirstStep;
    double sigma = 0.0;
    bool halving = false;
    int trials = 0;
    bool done = false;
};

// Takes one scored trial into the search; it is done once the step falls
// below the smallest step or the ninth trial has been scored.
bool Record(LineSearch& search, const LineTrial& trial, const SimplexVertex& scored) {
    const bool improved = scored.error < search.best.error;
    if (improved) search.best = scored;
    search.step = StepAfter(search.step, search.halving, improved);
    if (!improved) search.halving = true;
    search.sigma = trial.sigma;
    ++search.trials;
    search.done = std::fabs(search.step) < LineSearchSmallestStep || search.trials == LineSearchTrials;
    return improved;
}

// Line search along d after a successful expansion; it ends at the first
// trial beyond the step limits. Each pass scores, beside the trial asked
// for, the trials that can follow it.
SimplexVertex ExpansionLineSearch(SearchContext& c, const Point& m, const Point& d, const SimplexVertex& expansion) {
    LineSearch search{expansion};
    while (!search.done) {
        const LineTrial now = TrialAfter(c.q, m, d, search.sigma, search.step);
        if (now.exceeds) break;
        SimplexVertex scored = Unscored(now.y);
        const TrialNode at{search.sigma, search.step, search.halving, search.trials};
        Score(c, &scored, 1, NextMove{NextMove::LineTrial, nullptr, nullptr, m, d, at});
        Record(search, now, scored);
    }
    return search.best;
}

// Replacement for x4 after a reflection r better than x1: the line search's best if e beats r.
SimplexVertex Expand(SearchContext& c, const Point& m, const Point& d, const SimplexVertex& reflected,
                     const SimplexVertex& expanded) {
    if (expanded.error < reflected.error) return ExpansionLineSearch(c, m, d, expanded);
    return reflected;
}

void Shrink(SearchContext& c, Simplex& s) {
    s = ShrunkVertices(c.q, s);
    const Simplex shrunk = s;
    Score(c, &s[1], 3, NextMove{NextMove::Shrink, &shrunk});
}

// The contraction point k is kept only if better than x4; otherwise the simplex shrinks.
bool ContractOrShrink(SearchContext& c, Simplex& s, const SimplexVertex& contracted) {
    if (contracted.error < s[3].error) {
        s[3] = contracted;
        return true;
    }
    Shrink(c, s);
    return false;
}

// r = m + alpha d with d = m - x4; accept, expand or contract by where fr falls in f1..f3.
// The expansion point e and the inside contraction k = beta x4 + (1 - beta) m do not
// depend on fr, so all three are scored in one pass; the step uses only what it needs.
StepKind TakeStep(SearchContext& c, Simplex& s) {
    const StepPoints p = PointsOfStep(c.q, s);
    SimplexVertex trial[3]{Unscored(p.r), Unscored(p.e), Unscored(p.k)};
    Score(c, trial, 3, NextMove{NextMove::Step, &s, &p});
    const SimplexVertex& reflected = trial[0];
    if (s[0].error <= reflected.error && reflected.error <= s[2].error) {
        s[3] = reflected;
        return StepKind::Reflected;
    }
    if (reflected.error < s[0].error) {
        const bool searched = trial[1].error < reflected.error;
        s[3] = Expand(c, p.m, p.d, reflected, trial[1]);
        return searched ? StepKind::LineSearched : StepKind::ReflectedBest;
    }
    return ContractOrShrink(c, s, trial[2]) ? StepKind::Contracted : StepKind::Shrunk;
}

Point StartingPoint(double V0, double L, double R) {
    return {V0 <= 0.0 ? DefaultV0 : V0, L <= 0.0 ? DefaultL : L, R <= 0.0 ? DefaultR : R};
}

// x, and x with one coordinate scaled by its multiplier, scored and ordered
Simplex InitialSimplex(SearchContext& c, const Point& x) {
    const Point& k = c.q.multipliers;
    Simplex s{SimplexVertex{x.V0, x.L, x.R, 0.0}, SimplexVertex{x.V0 * k.V0, x.L, x.R, 0.0},
              SimplexVertex{x.V0, x.L * k.L, x.R, 0.0}, SimplexVertex{x.V0, x.L, x.R * k.R, 0.0}};
    Score(c, s.data(), 4, NextMove{});
    SortSimplex(s);
    return s;
}

// Cx = (chargeVoltage - V0) * Cs / V0 of the best vertex, and the plain residual of its own
// waveform over the whole window (no penalty, no stride), not the search's error of x1.
void Finish(const SimplexProblem& q, const SimplexVertex& best, double& V0, double& L, double& R, double& Cx,
            double& error, double* waveform) {
    V0 = best.V0;
    L = best.L;
    R = best.R;
    Cx = (q.chargeVoltage - V0) * q.sourceCapacitance / V0;
    SimulateDischarge(waveform, q.measuredCount, q.dischargeIndex, q.sourceCapacitance, q.sourceResistance, V0, L,
                      R, q.sampleRate);
    WeightedResidual(error, q.measuredSeries, waveform, q.weights, q.windowStart, q.troughIndex, q.weightSum);
}

}  // namespace

void SortSimplex(Simplex& simplex) {
    for (int pass = 3; pass > 0; --pass) {
        for (int j = 0; j < pass; ++j) {
            if (simplex[j].error > simplex[j + 1].error) std::swap(simplex[j], simplex[j + 1]);
        }
    }
}

// volume = |det(x2 - x1, x3 - x1, x4 - x1)| / 6, expanded along the first row
double SimplexVolume(const Simplex& simplex) {
    const Point x1 = Coordinates(simplex[0]);
    const Point u = Difference(Coordinates(simplex[1]), x1);
    const Point v = Difference(Coordinates(simplex[2]), x1);
    const Point w = Difference(Coordinates(simplex[3]), x1);
    const double det = u.V0 * (v.L * w.R - v.R * w.L) - u.L * (v.V0 * w.R - v.R * w.V0) +
                       u.R * (v.V0 * w.L - v.L * w.V0);
    return std::fabs(det) / TetrahedronVolumeDivisor;
}

double PenaltyFactor(double V0, double chargeVoltage, double penaltyBound) {
    if (V0 > penaltyBound) return OutOfRangePenalty;
    if (V0 > chargeVoltage) return V0 / chargeVoltage * OverChargePenaltyScale;
    return 1.0;
}

SearchStatus SimplexFit(double& V0, double& L, double& R, double& Cx, double& error, int& iterations, double* waveform,
                const double* measuredSeries, const double* weights, int measuredCount, int dischargeIndex,
                int windowStart, int steepEndIndex, int troughIndex, int decimationStep,
                int simplexIterationLimit, double weightSum, double sampleRate, double chargeVoltage,
                double sourceCapacitance, double sourceResistance, double initialV0, double initialL,
                double initialR, double multiplierV0, double multiplierL, double multiplierR,
                double reflectionCoefficient, double contractionCoefficient, double shrinkCoefficient,
                double stepLimitV0, double stepLimitL, double stepLimitR, double volumeExponent,
                const SimplexSearchControl& control) {
    V0 = initialV0;
    L = initialL;
    R = initialR;
    Cx = 0.0;
    error = 0.0;
    iterations = 0;

    const SimplexProblem problem{measuredSeries,
                                 weights,
                                 measuredCount,
                                 dischargeIndex,
                                 windowStart,
                                 steepEndIndex,
                                 troughIndex,
                                 decimationStep,
                                 simplexIterationLimit,
                                 weightSum,
                                 sampleRate,
                                 chargeVoltage,
                                 chargeVoltage * PenaltyBoundRatio,
                                 sourceCapacitance,
                                 sourceResistance,
                                 {multiplierV0, multiplierL, multiplierR},
                                 reflectionCoefficient,
                                 contractionCoefficient,
                                 shrinkCoefficient,
                                 {stepLimitV0, stepLimitL, stepLimitR},
                                 volumeExponent};
    if (!IndicesUsable(problem) || !ValuesUsable(problem)) return SearchStatus::Refused;
    // A start that is not finite (an earlier estimate that overflowed) would
    // send every vertex to NaN and still count as a search.
    if (!std::isfinite(initialV0) || !std::isfinite(initialL) || !std::isfinite(initialR)) {
        return SearchStatus::Refused;
    }

    const double p = Power(ToleranceBase, volumeExponent);
    SearchContext context{problem, control, PassLanes(control), {}, {}};
    Simplex simplex = InitialSimplex(context, StartingPoint(initialV0, initialL, initialR));
    int collapseCount = 0;
    SearchStatus status = SearchStatus::IterationLimit;
    for (int i = 0; i < simplexIterationLimit; ++i) {
        iterations = i + 1;
        context.iteration = iterations;
        if (Collapsed(simplex, p, collapseCount)) {
            status = SearchStatus::Collapsed;
            break;
        }
        const StepKind kind = TakeStep(context, simplex);
        const SimplexVertex kept = simplex[3];
        SortSimplex(simplex);
        CountOutcome(context.outcomes, kind, simplex, kept);
        Trace(context, SimplexTraceStep::IterationEnd, simplex.data(), 4, collapseCount);
    }

    Finish(problem, simplex[0], V0, L, R, Cx, error, waveform);
    return status;
}

}  // namespace coilfit
