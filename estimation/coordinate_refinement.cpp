#include "estimation/coordinate_refinement.h"

#include <array>

#include "estimation/power.h"
#include "model/fit_error.h"

namespace coilfit {
namespace {

// Modes in which the refinement only passes the linear estimate on: the
// linear result itself, and the simplex search started from it.
constexpr int FitModeLinear = 0;
constexpr int FitModeSimplexFromLinear = 2;

constexpr double WidenFactor = 1.2;         // bracket growth when the minimum sits on an end
constexpr double V0LowCapFraction = 0.99;   // of chargeVoltage
constexpr double BracketHighFloor = 2.220446049250313e-15;  // 10 eps
constexpr double QuarterPower = 0.25;       // four geometric steps from lo to hi
static_assert(BracketHighFloor == 10.0 * Epsilon);

constexpr int SweepPoints = 5;
using Candidates = std::array<double, SweepPoints>;
static_assert(SweepPoints <= MaxFitErrorBatch);

// What one sweep adjusts and how its bracket factor evolves.
struct SweepRule {
    double RefinementState::*value;
    double RefinementState::*factor;
    double startFactor;
    double shrink;  // applied while the minimum lands inside the bracket
    double floor;   // smallest factor reached by shrinking
};

constexpr SweepRule V0Sweep{&RefinementState::V0, &RefinementState::factorV0, 1.1, 0.9, 1.05};
constexpr SweepRule LSweep{&RefinementState::L, &RefinementState::factorL, 1.6, 0.8, 1.1};
constexpr SweepRule RSweep{&RefinementState::R, &RefinementState::factorR, 1.6, 0.8, 1.1};

struct Bracket {
    double lo;
    double hi;
};

// hi = f u, lo = u / f
Bracket ScaledBracket(double u, double f) { return {u / f, f * u}; }

// V0 cannot exceed the voltage the source was charged to. The comparisons
// are written so that a NaN end is replaced as well.
void CapV0Bracket(Bracket& b, double chargeVoltage, double lowCap) {
    if (!(b.hi < chargeVoltage)) b.hi = chargeVoltage;
    if (!(b.lo < lowCap)) b.lo = lowCap;
}

// Keeps both ends positive and non-vanishing (a NaN end is replaced too).
void FloorBracket(Bracket& b) {
    if (!(b.hi > BracketHighFloor)) b.hi = BracketHighFloor;
    if (!(b.lo > Epsilon)) b.lo = Epsilon;
}

// x0 = lo, x(k+1) = xk q with q = (hi / lo)^(1/4); x4 is hi itself, not x3 q.
Candidates GeometricCandidates(const Bracket& b) {
    const double q = Power(b.hi / b.lo, QuarterPower);
    Candidates x{};
    x[0] = b.lo;
    x[1] = x[0] * q;
    x[2] = x[1] * q;
    x[3] = x[2] * q;
    x[4] = b.hi;
    return x;
}

// Scores each candidate with the other two quantities held (all five in one
// pass over the window), then moves to the vertex of the parabola through them.
double BestAlongCoordinate(const AnalysisWorkspace& w, const RefinementState& state,
                           double RefinementState::*value, const Candidates& x) {
    Candidates V0{}, L{}, R{}, y{};
    RefinementState trial = state;
    for (int k = 0; k < SweepPoints; ++k) {
        trial.*value = x[k];
        V0[k] = trial.V0;
        L[k] = trial.L;
        R[k] = trial.R;
    }
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    EvaluateFitErrorBatch(y.data(), c.smooth11, w.weight.weights, c.smooth11Count, c.windowStart, c.troughIndex,
                          s.decimationStep, s.dischargeIndex, w.weight.weightSum, s.sourceCapacitance,
                          s.sourceResistance, V0.data(), L.data(), R.data(), SweepPoints, s.sampleRate);
    return ParabolicMinimum(x[0], x[1], x[2], x[3], x[4], y[0], y[1], y[2], y[3], y[4]);
}

// Narrows the bracket while the minimum lands inside it and widens it when
// the minimum sits on one of its ends.
double AdaptFactor(double f, double u, const Candidates& x, const SweepRule& rule) {
    if (x[1] <= u && u <= x[3]) {
        f = f * rule.shrink;
        if (!(f > rule.floor)) f = rule.floor;
    }
    if (u == x[0] || u == x[4]) f = f * WidenFactor;
    return f;
}

void Sweep(const AnalysisWorkspace& w, RefinementState& state, const SweepRule& rule, Bracket bracket) {
    FloorBracket(bracket);
    const Candidates x = GeometricCandidates(bracket);
    const double u = BestAlongCoordinate(w, state, rule.value, x);
    state.*rule.factor = AdaptFactor(state.*rule.factor, u, x, rule);
    state.*rule.value = u;
}

void SweepV0(const AnalysisWorkspace& w, RefinementState& state) {
    Bracket bracket = ScaledBracket(state.V0, state.factorV0);
    CapV0Bracket(bracket, w.settings.chargeVoltage, state.V0LowCap);
    Sweep(w, state, V0Sweep, bracket);
}

void SweepL(const AnalysisWorkspace& w, RefinementState& state) {
    Sweep(w, state, LSweep, ScaledBracket(state.L, state.factorL));
}

void SweepR(const AnalysisWorkspace& w, RefinementState& state) {
    Sweep(w, state, RSweep, ScaledBracket(state.R, state.factorR));
}

}  // namespace

double ParabolicMinimum(double x0, double x1, double x2, double x3, double x4, double y0, double y1, double y2,
                        double y3, double y4) {
    // Smallest score; a NaN score can become m but never equals an end.
    double m = y0 < y1 ? y0 : y1;
    if (!(y2 > m)) m = y2;
    if (!(y3 > m)) m = y3;
    if (!(y4 > m)) m = y4;
    if (m == y0) return x0;
    if (m == y4) return x4;

    // Power sums over the five points, each accumulated from 0.0 in point order.
    const std::array<double, SweepPoints> x{x0, x1, x2, x3, x4};
    const std::array<double, SweepPoints> y{y0, y1, y2, y3, y4};
    double Sx = 0.0, Sx2 = 0.0, Sx3 = 0.0, Sx4 = 0.0, Sy = 0.0, Sxy = 0.0, Sx2y = 0.0;
    for (int k = 0; k < SweepPoints; ++k) {
        const double xk2 = x[k] * x[k];
        const double xk3 = xk2 * x[k];
        const double xk4 = xk3 * x[k];
        Sx += x[k];
        Sx2 += xk2;
        Sx3 += xk3;
        Sx4 += xk4;
        Sy += y[k];
        Sxy += x[k] * y[k];
        Sx2y += xk2 * y[k];
    }
    // Cramer numerators of a and b in y ~ a x^2 + b x + c; the vertex is -b / (2a).
    const double Da = 5 * Sx2 * Sx2y - Sx * Sx * Sx2y + Sx2 * Sx * Sxy - 5 * Sx3 * Sxy + Sx3 * Sx * Sy -
                      Sx2 * Sx2 * Sy;
    const double Db = Sx2 * Sx * Sx2y - 5 * Sx3 * Sx2y + 5 * Sx4 * Sxy - Sx2 * Sx2 * Sxy + Sx3 * Sx2 * Sy -
                      Sx4 * Sx * Sy;
    double v = -Db / (2 * Da);
    // Clamp to the bracket; +inf and NaN go to x4, -inf to x0.
    if (!(v < x4)) v = x4;
    if (!(v > x0)) v = x0;
    return v;
}

RefinementState StartRefinement(const AnalysisWorkspace& workspace) {
    const EstimateBlock& e = workspace.estimate;
    RefinementState state{};
    state.V0 = e.linearV0;
    state.L = e.linearL;
    state.R = e.linearR;
    state.factorV0 = V0Sweep.startFactor;
    state.factorL = LSweep.startFactor;
    state.factorR = RSweep.startFactor;
    state.V0LowCap = V0LowCapFraction * workspace.settings.chargeVoltage;
    return state;
}

void RefineRound(const AnalysisWorkspace& workspace, RefinementState& state) {
    SweepV0(workspace, state);
    SweepL(workspace, state);
    SweepR(workspace, state);
}

int RefineCoordinates(AnalysisWorkspace& workspace) {
    const AnalysisSettings& s = workspace.settings;
    EstimateBlock& e = workspace.estimate;
    e.refinedV0 = e.linearV0;
    e.refinedL = e.linearL;
    e.refinedR = e.linearR;
    e.refinedCx = e.linearCx;
    if (s.fitMode == FitModeLinear || s.fitMode == FitModeSimplexFromLinear) return 0;
    // Also catches the -1.0 markers of a failed linear estimate.
    if (e.linearV0 <= Epsilon || e.linearL <= Epsilon || e.linearR <= Epsilon) return 0;
    if (s.sampleRate <= 0.0 || s.chargeVoltage <= 0.0 ||
        workspace.conditioning.smooth11Count < MinimumSeriesSamples) {
        return -1;
    }

    RefinementState state = StartRefinement(workspace);
    for (int round = 0; round < s.refineRounds; ++round) RefineRound(workspace, state);

    e.refinedV0 = state.V0;
    e.refinedL = state.L;
    e.refinedR = state.R;
    // Cx = (Vc - V0) Cs / V0, charge sharing between the source and the load
    e.refinedCx = state.V0 > Epsilon ? ((s.chargeVoltage - state.V0) * s.sourceCapacitance) / state.V0 : 0.0;
    return 0;
}

}  // namespace coilfit
