#include "estimation/simplex_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <utility>

#include "estimation/power.h"
#include "model/discharge_model.h"
#include "model/evaluation_counters.h"
#include "model/fit_error.h"

namespace coilfit {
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

// Candidates of a pass when points are scored ahead (AVX2 quads), and
// otherwise: the three points of a step.
constexpr int SpeculativePassLanes = 16;
constexpr int StepPassLanes = 3;

// Line search after a successful expansion.
constexpr int LineSearchTrials = 9;
constexpr double LineSearchFirstStep = 1.0;
constexpr double LineSearchStepFactor = 2.0;  // doubled while improving, halved after the first failure
constexpr double LineSearchSmallestStep = 0.2;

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

// f(x) = EvaluateFitError(x) * PenaltyFactor(x.V0) for each of `count`
// vertices (at most MaxFitErrorBatch). Candidates that do not depend on each
// other are scored in one pass over the window; each error has exactly the
// bits of its own evaluation.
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

// The search asks for scores only through Score below. A point's error
// depends on nothing but the bits of its coordinates, so a search may score
// points before it asks for them: every pass over the window takes, beside
// what the search asks for, the points it will ask for next under its
// likeliest outcomes, and a later request that finds its points already
// scored needs no pass of its own. Which points are scored ahead changes how
// many passes a search takes, never a number it computes.

// Scored points by their coordinates' bits, in a table indexed by a hash of
// them; a point whose slot is taken replaces the one there.
constexpr int MemoSlots = 1024;  // a power of two

struct MemoEntry {
    std::uint64_t V0, L, R;
    double error;
    bool used;
};

struct ScoreMemo {
    std::array<MemoEntry, MemoSlots> slots{};
};

bool SamePoint(const Point& a, const Point& b) {
    return std::bit_cast<std::uint64_t>(a.V0) == std::bit_cast<std::uint64_t>(b.V0) &&
           std::bit_cast<std::uint64_t>(a.L) == std::bit_cast<std::uint64_t>(b.L) &&
           std::bit_cast<std::uint64_t>(a.R) == std::bit_cast<std::uint64_t>(b.R);
}

std::size_t SlotOf(std::uint64_t V0, std::uint64_t L, std::uint64_t R) {
    const std::uint64_t mixed = V0 * 0x9E3779B97F4A7C15ull ^ L * 0xC2B2AE3D27D4EB4Full ^ R * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>((mixed >> 40) & (MemoSlots - 1));
}

bool Recall(const ScoreMemo& memo, const Point& p, double& error) {
    const std::uint64_t V0 = std::bit_cast<std::uint64_t>(p.V0), L = std::bit_cast<std::uint64_t>(p.L),
                        R = std::bit_cast<std::uint64_t>(p.R);
    const MemoEntry& e = memo.slots[SlotOf(V0, L, R)];
    if (!e.used || e.V0 != V0 || e.L != L || e.R != R) return false;
    error = e.error;
    return true;
}

void Remember(ScoreMemo& memo, const Point& p, double error) {
    const std::uint64_t V0 = std::bit_cast<std::uint64_t>(p.V0), L = std::bit_cast<std::uint64_t>(p.L),
                        R = std::bit_cast<std::uint64_t>(p.R);
    memo.slots[SlotOf(V0, L, R)] = MemoEntry{V0, L, R, error, true};
}

SimplexVertex Unscored(const Point& y) { return {y.V0, y.L, y.R, 0.0}; }

// The points of one pass: first those asked for, then those scored ahead.
struct PassPlan {
    std::array<Point, MaxFitErrorBatch> points;
    int count = 0;
    int lanes = 0;  // most points of the pass
};

bool Planned(const PassPlan& plan, const Point& p) {
    for (int k = 0; k < plan.count; ++k) {
        if (SamePoint(plan.points[k], p)) return true;
    }
    return false;
}

// Adds the points of a group that are neither scored nor planned, all of
// them or none (a step asks for its points together); false when they do not fit.
bool PlanGroup(PassPlan& plan, const ScoreMemo& memo, const Point* points, int count) {
    Point fresh[4];
    int n = 0;
    for (int k = 0; k < count; ++k) {
        double known = 0.0;
        if (Recall(memo, points[k], known) || Planned(plan, points[k])) continue;
        bool repeated = false;
        for (int j = 0; j < n; ++j) repeated = repeated || SamePoint(fresh[j], points[k]);
        if (!repeated) fresh[n++] = points[k];
    }
    if (plan.count + n > plan.lanes) return false;
    for (int k = 0; k < n; ++k) plan.points[plan.count++] = fresh[k];
    return true;
}

// Outcomes of a step, for choosing what to score ahead: the reflection kept
// at sorted position 1, 2 or 3, the reflection as new best (the expansion
// not better), the contraction at position 0 to 3, the line search, the shrink.
enum StepOutcome {
    ReflectedAt1,
    ReflectedAt2,
    ReflectedAt3,
    ReflectedBest,
    ContractedAt0,
    ContractedAt1,
    ContractedAt2,
    ContractedAt3,
    LineSearched,
    Shrunk,
    StepOutcomes
};

// How often each outcome came up in this search, counted from a prior that
// typical records give; the likeliest come first when lanes are short.
struct OutcomeCounts {
    std::array<double, StepOutcomes> counts{2.0, 1.7, 0.1, 1.6, 2.5, 2.1, 1.5, 0.5, 0.8, 0.3};
};

// Everything one search keeps between its steps.
struct SearchContext {
    const SimplexProblem& q;
    const SimplexSearchControl& control;
    int passLanes;
    ScoreMemo memo;
    OutcomeCounts outcomes;
    int iteration = 0;
};

void Trace(const SearchContext& c, SimplexTraceStep::Kind kind, const SimplexVertex* vertices, int count,
           int collapseCount) {
    if (c.control.trace == nullptr) return;
    SimplexTraceStep step{kind, c.iteration, collapseCount, count, {}};
    for (int k = 0; k < count; ++k) step.vertices[k] = vertices[k];
    c.control.trace(c.control.traceContext, step);
}

// Scores `count` vertices (at most 4): from the memo when all are there,
// otherwise in one pass together with what `ahead` plans.
template <typename Ahead>
void Score(SearchContext& c, SimplexVertex* vertices, int count, Ahead&& ahead) {
    bool recalled[4]{};
    bool all = true;
    for (int k = 0; k < count; ++k) {
        recalled[k] = Recall(c.memo, Coordinates(vertices[k]), vertices[k].error);
        all = all && recalled[k];
    }
    if (!all) {
        PassPlan plan;
        plan.lanes = std::max(c.passLanes, count);
        Point asked[4];
        for (int k = 0; k < count; ++k) asked[k] = Coordinates(vertices[k]);
        PlanGroup(plan, c.memo, asked, count);
        if (plan.count < plan.lanes) ahead(plan);
        SimplexVertex scored[MaxFitErrorBatch];
        for (int k = 0; k < plan.count; ++k) scored[k] = Unscored(plan.points[k]);
        PenalisedFitError(c.q, scored, plan.count);
        for (int k = 0; k < plan.count; ++k) Remember(c.memo, plan.points[k], scored[k].error);
        // Straight from the pass: a planned point may have taken an asked one's slot.
        for (int k = 0; k < count; ++k) {
            for (int j = 0; j < plan.count && !recalled[k]; ++j) {
                if (SamePoint(plan.points[j], asked[k])) {
                    vertices[k].error = scored[j].error;
                    recalled[k] = true;
                }
            }
        }
    }
    Trace(c, SimplexTraceStep::Scored, vertices, count, 0);
}

void ScoreOnly(SearchContext& c, SimplexVertex* vertices, int count) {
    Score(c, vertices, count, [](PassPlan&) {});
}

// Where the expansion line search stands between two trials.
struct LineSearch {
    SimplexVertex best;
    double step = LineSearchFirstStep;
    double sigma = 0.0;
    bool halving = false;
    int trials = 0;
    bool done = false;
};

// One trial position: sigma' = sigma + step, q = m + t d with t = (sigma' + 1) alpha + 1.
struct LineTrial {
    double sigma;
    Point y;
    bool exceeds;
};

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

// A state of the line search, for planning the trials that can follow it.
struct TrialNode {
    double sigma, step;
    bool halving;
    int trials;
};

// The trials the line search can take from `from` on, breadth first: each
// trial has an improving and a failing successor, and a branch ends where
// the search would end.
void PlanTrials(PassPlan& plan, const ScoreMemo& memo, const SimplexProblem& q, const Point& m, const Point& d,
                const TrialNode& from) {
    constexpr int MostNodes = 2 * MaxFitErrorBatch;
    TrialNode queue[MostNodes];
    int head = 0, tail = 0;
    queue[tail++] = from;
    while (head < tail && plan.count < plan.lanes) {
        const TrialNode node = queue[head++];
        const LineTrial trial = TrialAfter(q, m, d, node.sigma, node.step);
        if (trial.exceeds) continue;
        if (!PlanGroup(plan, memo, &trial.y, 1)) return;
        if (node.trials + 1 == LineSearchTrials) continue;
        for (const bool improved : {true, false}) {
            const double step = StepAfter(node.step, node.halving, improved);
            if (std::fabs(step) < LineSearchSmallestStep || tail == MostNodes) continue;
            queue[tail++] = TrialNode{trial.sigma, step, node.halving || !improved, node.trials + 1};
        }
    }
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
        Score(c, &scored, 1, [&](PassPlan& plan) {
            PlanTrials(plan, c.memo, c.q, m, d, TrialNode{search.sigma, search.step, search.halving, search.trials});
        });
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

// xj = delta xj + (1 - delta) x1 for x2, x3, x4
Simplex ShrunkVertices(const SimplexProblem& q, const Simplex& s) {
    Simplex shrunk = s;
    const Point x1 = Coordinates(s[0]);
    for (int j = 1; j < 4; ++j) shrunk[j] = Unscored(Blend(q.shrink, Coordinates(s[j]), x1));
    return shrunk;
}

// The three points a step from s scores: reflection, expansion, contraction.
struct StepPoints {
    Point m, d, r, e, k;
};

StepPoints PointsOfStep(const SimplexProblem& q, const Simplex& s) {
    StepPoints p;
    p.m = Centroid(s);
    p.d = Difference(p.m, Coordinates(s[3]));
    p.r = Along(p.m, p.d, q.reflection);
    p.e = ExpansionPoint(q, p.m, p.d);
    p.k = Blend(q.contraction, Coordinates(s[3]), p.m);
    return p;
}

// The shrunk simplex is sorted again by errors its own pass finds, so the
// pass plans the next step for the orders nearest the present one: x1 best
// (or second, which sums the centroid alike), the others in their order or
// with one pair swapped.
void PlanAfterShrink(SearchContext& c, PassPlan& plan, const Simplex& shrunk) {
    constexpr int Orders[][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {1, 2, 0, 3}};
    for (const auto& order : Orders) {
        Simplex sorted{};
        for (int j = 0; j < 4; ++j) sorted[j] = shrunk[order[j]];
        const StepPoints next = PointsOfStep(c.q, sorted);
        const Point group[3]{next.r, next.e, next.k};
        if (!PlanGroup(plan, c.memo, group, 3)) return;
    }
}

void Shrink(SearchContext& c, Simplex& s) {
    s = ShrunkVertices(c.q, s);
    const Simplex shrunk = s;
    Score(c, &s[1], 3, [&](PassPlan& plan) { PlanAfterShrink(c, plan, shrunk); });
}

// The sorted simplex after an outcome that keeps `kept` at `position`: the
// three best vertices keep their order and the worst leaves. Errors are not
// needed to place the points of the next step.
Simplex AfterOutcome(const Simplex& s, const Point& kept, int position) {
    Simplex next{};
    for (int j = 0, from = 0; j < 4; ++j) next[j] = j == position ? Unscored(kept) : s[from++];
    return next;
}

struct OutcomePlan {
    StepOutcome outcome;
    double weight;
};

// Plans, best first, the points of the step after each outcome of the step
// from s, then of the step after that for the likeliest outcome twice over,
// and the line search's first trials and the shrink.
void PlanAfterStep(SearchContext& c, PassPlan& plan, const Simplex& s, const StepPoints& p) {
    const std::array<double, StepOutcomes>& n = c.outcomes.counts;
    OutcomePlan order[StepOutcomes];
    for (int o = 0; o < StepOutcomes; ++o) order[o] = {static_cast<StepOutcome>(o), n[o]};
    // Insertion sort, heaviest first; equal weights keep their order.
    for (int i = 1; i < StepOutcomes; ++i) {
        for (int j = i; j > 0 && order[j].weight > order[j - 1].weight; --j) std::swap(order[j], order[j - 1]);
    }
    const auto successor = [&](const Simplex& from, const StepPoints& at, StepOutcome o, Simplex& next) {
        if (o <= ReflectedAt3) next = AfterOutcome(from, at.r, 1 + (o - ReflectedAt1));
        else if (o == ReflectedBest) next = AfterOutcome(from, at.r, 0);
        else if (o <= ContractedAt3) next = AfterOutcome(from, at.k, o - ContractedAt0);
        else return false;
        return true;
    };
    const auto planStep = [&](const Simplex& from) {
        const StepPoints next = PointsOfStep(c.q, from);
        const Point group[3]{next.r, next.e, next.k};
        return PlanGroup(plan, c.memo, group, 3);
    };
    const StepOutcome likeliest = order[0].outcome;
    Simplex first{};
    const bool deep = successor(s, p, likeliest, first);
    for (const OutcomePlan& entry : order) {
        if (plan.count >= plan.lanes) return;
        Simplex next{};
        if (successor(s, p, entry.outcome, next)) {
            planStep(next);
        } else if (entry.outcome == LineSearched) {
            PlanTrials(plan, c.memo, c.q, p.m, p.d, TrialNode{0.0, LineSearchFirstStep, false, 0});
        } else if (entry.outcome == Shrunk) {
            const Simplex shrunk = ShrunkVertices(c.q, s);
            const Point group[3]{Coordinates(shrunk[1]), Coordinates(shrunk[2]), Coordinates(shrunk[3])};
            PlanGroup(plan, c.memo, group, 3);
        }
        if (deep && entry.outcome == likeliest) {
            Simplex second{};
            if (successor(first, PointsOfStep(c.q, first), likeliest, second)) planStep(second);
        }
    }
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

// What a step did, before the simplex is sorted again.
enum class StepKind { Reflected, ReflectedBest, LineSearched, Contracted, Shrunk };

// r = m + alpha d with d = m - x4; accept, expand or contract by where fr falls in f1..f3.
// The expansion point e and the inside contraction k = beta x4 + (1 - beta) m do not
// depend on fr, so all three are scored in one pass; the step uses only what it needs.
StepKind TakeStep(SearchContext& c, Simplex& s) {
    const StepPoints p = PointsOfStep(c.q, s);
    SimplexVertex trial[3]{Unscored(p.r), Unscored(p.e), Unscored(p.k)};
    Score(c, trial, 3, [&](PassPlan& plan) { PlanAfterStep(c, plan, s, p); });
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

// Counts the outcome of a step once the simplex is sorted again; `kept` is
// the vertex the step put in place of x4.
void CountOutcome(OutcomeCounts& outcomes, StepKind kind, const Simplex& sorted, const SimplexVertex& kept) {
    int position = 3;
    for (int j = 3; j >= 0; --j) {
        if (SamePoint(Coordinates(kept), Coordinates(sorted[j]))) position = j;
    }
    StepOutcome outcome = Shrunk;
    switch (kind) {
        case StepKind::Reflected: outcome = static_cast<StepOutcome>(ReflectedAt1 + std::max(position, 1) - 1); break;
        case StepKind::ReflectedBest: outcome = ReflectedBest; break;
        case StepKind::LineSearched: outcome = LineSearched; break;
        case StepKind::Contracted: outcome = static_cast<StepOutcome>(ContractedAt0 + position); break;
        case StepKind::Shrunk: outcome = Shrunk; break;
    }
    outcomes.counts[outcome] += 1.0;
}

Point StartingPoint(double V0, double L, double R) {
    return {V0 <= 0.0 ? DefaultV0 : V0, L <= 0.0 ? DefaultL : L, R <= 0.0 ? DefaultR : R};
}

// x, and x with one coordinate scaled by its multiplier, scored and ordered
Simplex InitialSimplex(SearchContext& c, const Point& x) {
    const Point& k = c.q.multipliers;
    Simplex s{SimplexVertex{x.V0, x.L, x.R, 0.0}, SimplexVertex{x.V0 * k.V0, x.L, x.R, 0.0},
              SimplexVertex{x.V0, x.L * k.L, x.R, 0.0}, SimplexVertex{x.V0, x.L, x.R * k.R, 0.0}};
    ScoreOnly(c, s.data(), 4);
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

// Lanes per pass when the control leaves the choice: scoring ahead pays
// where a pass of 16 candidates takes little longer than one of 3 (AVX2
// quads); elsewhere a pass scores what a step asks for, and a line-search
// trial together with the two trials that can follow it. The instrumented
// build lets a benchmark ask for another width.
int AutomaticPassLanes() {
#ifdef COILFIT_COUNT_EVALUATIONS
    if (ThreadEvaluationCounters().passLanes > 0) return ThreadEvaluationCounters().passLanes;
#endif
    return WidestFitErrorLanes() == FitErrorLanes::Quads ? SpeculativePassLanes : StepPassLanes;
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
    SearchContext context{problem, control, control.passLanes > 0 ? control.passLanes : AutomaticPassLanes(), {}, {}};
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
