// Internal header, not for hosts: scoring a simplex search's points ahead.
//
// The search asks for scores only through Score. A point's error
// depends on nothing but the bits of its coordinates, so a search may score
// points before it asks for them: every pass over the window takes, beside
// what the search asks for, the points it will ask for next under its
// likeliest outcomes, and a later request that finds its points already
// scored needs no pass of its own. Which points are scored ahead changes how
// many passes a search takes, never a number it computes.

#pragma once

#include <array>
#include <cstdint>

#include "estimation/simplex_steps.h"

namespace coilfit::simplex {

// Scored points by their coordinates' bits, in a table indexed by a hash of
// them; a point whose slot is taken replaces the one there.
inline constexpr int MemoSlots = 1024;  // a power of two

struct MemoEntry {
    std::uint64_t V0, L, R;
    double error;
    bool used;
};

struct ScoreMemo {
    std::array<MemoEntry, MemoSlots> slots{};
};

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

// Lanes per pass for `control`: its own, or chosen by the processor.
int PassLanes(const SimplexSearchControl& control);

// A state of the line search, for planning the trials that can follow it.
struct TrialNode {
    double sigma, step;
    bool halving;
    int trials;
};

// What the search does with the points it asks for, so that their pass can
// take the points it will ask for next.
struct NextMove {
    enum Kind { Nothing, Step, LineTrial, Shrink };
    Kind kind = Nothing;
    // Step: the simplex the step starts from and its points; Shrink: the shrunk simplex.
    const Simplex* simplex = nullptr;
    const StepPoints* points = nullptr;
    // LineTrial: the centroid, the direction and where the line search stands.
    Point m{}, d{};
    TrialNode node{};
};

// Scores `count` vertices (at most 4): from the memo when all are there,
// otherwise in one pass together with the points that `next` will ask for.
void Score(SearchContext& c, SimplexVertex* vertices, int count, const NextMove& next);

// Counts the outcome of a step once the simplex is sorted again; `kept` is
// the vertex the step put in place of x4.
void CountOutcome(OutcomeCounts& outcomes, StepKind kind, const Simplex& sorted, const SimplexVertex& kept);

// Hands a step to the control's trace, when it has one.
void Trace(const SearchContext& c, SimplexTraceStep::Kind kind, const SimplexVertex* vertices, int count,
           int collapseCount);

}  // namespace coilfit::simplex
