#include "estimation/search_ahead.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "model/evaluation_counters.h"
#include "model/fit_error.h"

namespace coilfit::simplex {
namespace {

// Candidates of a pass when points are scored ahead: four AVX2 quads, or
// three SSE2 pairs (the widest pass the pairs take at once); and without
// vector lanes, the three points of a step.
constexpr int QuadPassLanes = 16;
constexpr int PairPassLanes = 6;
constexpr int StepPassLanes = 3;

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

// The points `next` will ask for, as many as the plan has lanes for.
void PlanAhead(SearchContext& c, PassPlan& plan, const NextMove& next) {
    switch (next.kind) {
        case NextMove::Nothing: break;
        case NextMove::Step: PlanAfterStep(c, plan, *next.simplex, *next.points); break;
        case NextMove::LineTrial: PlanTrials(plan, c.memo, c.q, next.m, next.d, next.node); break;
        case NextMove::Shrink: PlanAfterShrink(c, plan, *next.simplex); break;
    }
}

// Lanes per pass when the control leaves the choice: scoring ahead pays
// where a wider pass takes little longer than one of 3, as 16 candidates do
// in AVX2 quads and 6 in SSE2 pairs (i686 included); without vector lanes a
// pass scores what a step asks for, and a line-search trial together with the
// two trials that can follow it. The instrumented build lets a benchmark ask
// for another width.
int AutomaticPassLanes() {
#ifdef COILFIT_COUNT_EVALUATIONS
    if (ThreadEvaluationCounters().passLanes > 0) return ThreadEvaluationCounters().passLanes;
#endif
    switch (WidestFitErrorLanes()) {
        case FitErrorLanes::Quads: return QuadPassLanes;
        case FitErrorLanes::Pairs: return PairPassLanes;
        case FitErrorLanes::Scalar: break;
    }
    return StepPassLanes;
}

}  // namespace

int PassLanes(const SimplexSearchControl& control) {
    return control.passLanes > 0 ? control.passLanes : AutomaticPassLanes();
}

void Score(SearchContext& c, SimplexVertex* vertices, int count, const NextMove& next) {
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
        if (plan.count < plan.lanes) PlanAhead(c, plan, next);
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

void Trace(const SearchContext& c, SimplexTraceStep::Kind kind, const SimplexVertex* vertices, int count,
           int collapseCount) {
    if (c.control.trace == nullptr) return;
    SimplexTraceStep step{kind, c.iteration, collapseCount, count, {}};
    for (int k = 0; k < count; ++k) step.vertices[k] = vertices[k];
    c.control.trace(c.control.traceContext, step);
}


}  // namespace coilfit::simplex
