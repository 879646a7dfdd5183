#include "model/fit_error.h"

#include <algorithm>
#include <cmath>

#include "model/discharge_recurrence.h"
#include "model/evaluation_counters.h"

// Vector lanes wherever the build targets SSE2 (x86-64 always, i686 with the
// project's flags); the AVX2 quads only on x86-64, chosen when the processor
// has them.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define COILFIT_VECTOR_LANES 1
#else
#define COILFIT_VECTOR_LANES 0
#endif
#if COILFIT_VECTOR_LANES && defined(__x86_64__)
#define COILFIT_QUAD_LANES 1
#else
#define COILFIT_QUAD_LANES 0
#endif

namespace coilfit {
namespace {

// Error of an evaluation whose arguments are refused.
constexpr double RejectedError = 1e99;

// The strided evaluator compares at most every MaxStride-th sample.
constexpr int MaxStride = 50;

struct ModelState {
    double v;
    double s;
    double a;
};

// Row-major 3x3 map of (v, s, a): new values in rows, old values in columns.
struct StepMatrix {
    double e[3][3];
};

bool IsRejected(int count, int first, int last, int dischargeIndex, double weightSum, double sourceCapacitance,
                double sourceResistance, double V0, double L, double R, double sampleRate) {
    const bool badWindow = first < 0 || last < 0 || first > last || first < dischargeIndex ||
                           last < dischargeIndex || dischargeIndex < 0 || first >= count || last >= count;
    const bool badModel = weightSum <= 0.0 || sourceCapacitance <= 0.0 || sourceResistance <= 0.0 || L <= 0.0 ||
                          R <= 0.0 || sampleRate <= 0.0 || V0 <= 0.0;
    return badWindow || badModel;
}

// Step weights of the dense evaluator: a' = s*(kS/D) + a*(kA/D) - v*(1/D).
struct DenseStep {
    double slopeWeight;
    double curvatureWeight;
    double voltageWeight;
    double h;
};

DenseStep MakeDenseStep(const DischargeRecurrence& r) {
    const double kS = -(r.T + r.dt);
    const double kA = (r.T + r.h) * (-r.h);
    return DenseStep{kS / r.D, kA / r.D, 1.0 / r.D, r.h};
}

inline void Advance(ModelState& x, const DenseStep& step) {
    const double aNext = x.s * step.slopeWeight + x.a * step.curvatureWeight - x.v * step.voltageWeight;
    const double sNext = (aNext + x.a) * step.h + x.s;
    const double vNext = x.v + (sNext + x.s) * step.h;
    x = ModelState{vNext, sNext, aNext};
}

// M of one sample's advance, with m = -1/D, mS = (T + dt)*m, mA = (T + h)*h*m.
StepMatrix MakeStepMatrix(const DischargeRecurrence& r) {
    const double h = r.h;
    const double m = -1.0 / r.D;
    const double mS = (r.T + r.dt) * m;
    const double mA = (r.T + h) * h * m;
    StepMatrix M{};
    M.e[0][0] = 1.0 + h * h * m;
    M.e[0][1] = r.dt + h * h * mS;
    M.e[0][2] = h * h + h * h * mA;
    M.e[1][0] = h * m;
    M.e[1][1] = 1.0 + h * mS;
    M.e[1][2] = h + h * mA;
    M.e[2][0] = m;
    M.e[2][1] = mS;
    M.e[2][2] = mA;
    return M;
}

// Each entry sums its three terms in ascending index order.
StepMatrix Multiply(const StepMatrix& x, const StepMatrix& y) {
    StepMatrix p{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            p.e[i][j] = x.e[i][0] * y.e[0][j] + x.e[i][1] * y.e[1][j] + x.e[i][2] * y.e[2][j];
        }
    }
    return p;
}

// P = M^stride, formed as P <- P*M, stride - 1 times.
StepMatrix Power(const StepMatrix& M, int stride) {
    StepMatrix P = M;
    for (int i = 1; i < stride; ++i) P = Multiply(P, M);
    return P;
}

inline ModelState Apply(const StepMatrix& P, const ModelState& x) {
    return ModelState{P.e[0][0] * x.v + P.e[0][1] * x.s + P.e[0][2] * x.a,
                      P.e[1][0] * x.v + P.e[1][1] * x.s + P.e[1][2] * x.a,
                      P.e[2][0] * x.v + P.e[2][1] * x.s + P.e[2][2] * x.a};
}

// Sums of the dense evaluator for N candidates at once: lane j performs
// exactly the operations of FitErrorDense for its own step, in the same order.
// The plain form, for processors without vector units the build knows.
// The candidates of one pass: their parameters, side by side, and the circuit
// they share.
struct LaneInputs {
    const double* V0;
    const double* L;
    const double* R;
    double sourceCapacitance, sourceResistance, sampleRate;
};

template <int N>
void DenseLanes(double* sums, const LaneInputs& in, int, const double* measured, const double* weights,
                long long lead, long long first, long long last) {
    DenseStep steps[N];
    ModelState x[N];
    double sum[N];
    for (int j = 0; j < N; ++j) {
        const DischargeRecurrence r =
            MakeDischargeRecurrence(in.sourceCapacitance, in.sourceResistance, in.V0[j], in.L[j], in.R[j], in.sampleRate);
        steps[j] = MakeDenseStep(r);
        x[j] = ModelState{r.v, r.s, r.a};
        sum[j] = 0.0;
    }
    for (long long i = 0; i < lead; ++i) {
        for (int j = 0; j < N; ++j) Advance(x[j], steps[j]);
    }
    for (long long k = first; k <= last; ++k) {
        for (int j = 0; j < N; ++j) {
            const double difference = x[j].v - measured[k];
            sum[j] += weights[k] * (difference * difference);
            Advance(x[j], steps[j]);
        }
    }
    for (int j = 0; j < N; ++j) sums[j] = sum[j];
}

#if COILFIT_VECTOR_LANES

// The same recurrence with the candidates in the lanes of V vectors of W
// doubles each: every lane does the scalar code's operations in its order
// (vector add, subtract and multiply round each lane as the scalar ones do,
// and nothing is fused), and the whole state stays in registers. Lanes past
// the candidates repeat candidate 0 and are dropped.
template <typename Vector, int W, int V>
__attribute__((always_inline)) inline void VectorLanesBody(double* sums, const LaneInputs& in, int lanes,
                                                           const double* measured, const double* weights,
                                                           long long lead, long long first, long long last) {
    // The run constants and start of MakeDischargeRecurrence and the weights
    // of MakeDenseStep, lane by lane in the same expression trees; the parts
    // common to all candidates are the same scalars.
    const double Cs = in.sourceCapacitance;
    const double R0 = in.sourceResistance;
    const double dt = 1.0 / in.sampleRate;
    const double half = dt * 0.5;
    const double sourceDamping = Cs * R0;                            // Cs * R0 of T
    const double sourceImplicit = half * Cs * R0;                    // h * Cs * R0 of D
    const double halfCs = half * Cs;                                 // h * Cs of D
    const double quarterSquare = dt * dt * 0.25;                     // dt * dt / 4 of D
    Vector v[V], s[V], a[V], sum[V], slopeWeight[V], curvatureWeight[V], voltageWeight[V];
    Vector h;
    for (int i = 0; i < W; ++i) h[i] = half;
    for (int j = 0; j < V; ++j) {
        Vector V0, L, R;
        for (int i = 0; i < W; ++i) {
            const int lane = j * W + i < lanes ? j * W + i : 0;
            V0[i] = in.V0[lane];
            L[i] = in.L[lane];
            R[i] = in.R[lane];
        }
        const Vector T = Cs * R + sourceDamping;
        const Vector D = sourceImplicit + Cs * L + halfCs * R + quarterSquare;
        v[j] = V0;
        s[j] = (-R0 / L) * V0;
        a[j] = -(T * s[j] + V0) / (Cs * L);
        const Vector kS = -(T + dt);
        const Vector kA = (T + half) * (-half);
        slopeWeight[j] = kS / D;
        curvatureWeight[j] = kA / D;
        voltageWeight[j] = 1.0 / D;
        sum[j] = Vector{};
    }
    // Unrolled, so that every vector of the state is a register of its own.
    const auto advance = [&]() __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int j = 0; j < V; ++j) {
            const Vector aNext = s[j] * slopeWeight[j] + a[j] * curvatureWeight[j] - v[j] * voltageWeight[j];
            const Vector sNext = (aNext + a[j]) * h + s[j];
            const Vector vNext = v[j] + (sNext + s[j]) * h;
            v[j] = vNext;
            s[j] = sNext;
            a[j] = aNext;
        }
    };
    for (long long i = 0; i < lead; ++i) advance();
    for (long long k = first; k <= last; ++k) {
        Vector m, w;
        for (int i = 0; i < W; ++i) {
            m[i] = measured[k];
            w[i] = weights[k];
        }
#pragma GCC unroll 8
        for (int j = 0; j < V; ++j) {
            const Vector difference = v[j] - m;
            sum[j] += w * (difference * difference);
        }
        advance();
    }
    for (int j = 0; j < V; ++j) {
        for (int i = 0; i < W && j * W + i < lanes; ++i) sums[j * W + i] = sum[j][i];
    }
}

typedef double Pair __attribute__((vector_size(16)));

template <int V>
void PairLanes(double* sums, const LaneInputs& in, int lanes, const double* measured, const double* weights,
               long long lead, long long first, long long last) {
    VectorLanesBody<Pair, 2, V>(sums, in, lanes, measured, weights, lead, first, last);
}

#endif

#if COILFIT_QUAD_LANES

typedef double Quad __attribute__((vector_size(32)));

template <int V>
__attribute__((target("avx2"))) void QuadLanes(double* sums, const LaneInputs& in, int lanes,
                                               const double* measured, const double* weights, long long lead,
                                               long long first, long long last) {
    VectorLanesBody<Quad, 4, V>(sums, in, lanes, measured, weights, lead, first, last);
}

bool ProcessorHasQuads() { return __builtin_cpu_supports("avx2"); }

#else

bool ProcessorHasQuads() { return false; }

#endif

using LaneKernel = void (*)(double*, const LaneInputs&, int, const double*, const double*, long long, long long,
                            long long);

// The kernel for the next `lanes` candidates of a batch in lane set `set`,
// and how many of them it takes (a wider batch runs in several chunks).
struct LaneChunk {
    LaneKernel kernel;
    int lanes;
};

constexpr LaneKernel ScalarKernels[] = {&DenseLanes<1>, &DenseLanes<2>, &DenseLanes<3>, &DenseLanes<4>,
                                        &DenseLanes<5>};
constexpr int ScalarChunk = 5;

LaneChunk ChunkFor(FitErrorLanes set, int lanes) {
    switch (set) {
#if COILFIT_QUAD_LANES
        case FitErrorLanes::Quads: {
            constexpr LaneKernel quads[] = {&QuadLanes<1>, &QuadLanes<2>, &QuadLanes<3>, &QuadLanes<4>};
            if (lanes == 1) return {&DenseLanes<1>, 1};
            if (lanes == 2) return {&PairLanes<1>, 2};
            const int vectors = std::min((lanes + 3) / 4, 4);
            return {quads[vectors - 1], std::min(lanes, 4 * vectors)};
        }
#endif
#if COILFIT_VECTOR_LANES
        case FitErrorLanes::Pairs: {
            constexpr LaneKernel pairs[] = {&PairLanes<1>, &PairLanes<2>, &PairLanes<3>};
            if (lanes == 1) return {&DenseLanes<1>, 1};
            const int vectors = std::min((lanes + 1) / 2, 3);
            return {pairs[vectors - 1], std::min(lanes, 2 * vectors)};
        }
#endif
        default: {
            const int chunk = std::min(lanes, ScalarChunk);
            return {ScalarKernels[chunk - 1], chunk};
        }
    }
}

}  // namespace

bool FitErrorLanesAvailable(FitErrorLanes set) {
    switch (set) {
        case FitErrorLanes::Scalar: return true;
        case FitErrorLanes::Pairs: return COILFIT_VECTOR_LANES != 0;
        case FitErrorLanes::Quads: return ProcessorHasQuads();
    }
    return false;
}

FitErrorLanes WidestFitErrorLanes() {
    if (FitErrorLanesAvailable(FitErrorLanes::Quads)) return FitErrorLanes::Quads;
    if (FitErrorLanesAvailable(FitErrorLanes::Pairs)) return FitErrorLanes::Pairs;
    return FitErrorLanes::Scalar;
}

void EvaluateFitErrorBatch(double* results, const double* measured, const double* weights, int count, int first,
                           int last, int decimationStep, int dischargeIndex, double weightSum,
                           double sourceCapacitance, double sourceResistance, const double* V0, const double* L,
                           const double* R, int candidateCount, double sampleRate) {
    EvaluateFitErrorBatch(WidestFitErrorLanes(), results, measured, weights, count, first, last, decimationStep,
                          dischargeIndex, weightSum, sourceCapacitance, sourceResistance, V0, L, R, candidateCount,
                          sampleRate);
}

void EvaluateFitErrorBatch(FitErrorLanes set, double* results, const double* measured, const double* weights,
                           int count, int first, int last, int decimationStep, int dischargeIndex,
                           double weightSum, double sourceCapacitance, double sourceResistance, const double* V0,
                           const double* L, const double* R, int candidateCount, double sampleRate) {
    if (!FitErrorLanesAvailable(set)) set = FitErrorLanes::Scalar;
    const int n = std::clamp(candidateCount, 0, MaxFitErrorBatch);
    // Candidates that need the dense recurrence go to the lanes; the others
    // (rejected, penalised, strided) are scored one by one.
    int lane[MaxFitErrorBatch];
    double denseV0[MaxFitErrorBatch], denseL[MaxFitErrorBatch], denseR[MaxFitErrorBatch];
    int lanes = 0;
    for (int k = 0; k < n; ++k) {
        const bool dense = decimationStep <= 1 &&
                           !IsRejected(count, first, last, dischargeIndex, weightSum, sourceCapacitance,
                                       sourceResistance, V0[k], L[k], R[k], sampleRate) &&
                           !(L[k] <= VanishingThreshold || R[k] <= VanishingThreshold || V0[k] <= VanishingThreshold);
        if (!dense) {
            EvaluateFitError(results[k], measured, weights, count, first, last, decimationStep, dischargeIndex,
                             weightSum, sourceCapacitance, sourceResistance, V0[k], L[k], R[k], sampleRate);
            continue;
        }
        COILFIT_COUNT_FIT_ERROR_CALL();
        denseV0[lanes] = V0[k];
        denseL[lanes] = L[k];
        denseR[lanes] = R[k];
        lane[lanes++] = k;
    }
    if (lanes == 0) return;
    const long long lead = static_cast<long long>(first) - dischargeIndex;
    double sums[MaxFitErrorBatch];
    for (int done = 0; done < lanes;) {
        const LaneChunk chunk = ChunkFor(set, lanes - done);
        const LaneInputs in{denseV0 + done, denseL + done, denseR + done, sourceCapacitance, sourceResistance,
                            sampleRate};
        chunk.kernel(sums + done, in, chunk.lanes, measured, weights, lead, first, last);
        done += chunk.lanes;
    }
    for (int j = 0; j < lanes; ++j) results[lane[j]] = sums[j] / weightSum;
    COILFIT_COUNT_MODEL_STEPS(lanes * (lead + (static_cast<long long>(last) - first + 1)));
    // Chunks of one batch run one after the other; a batch that needs more
    // than one is more than one pass.
    for (int done = 0; done < lanes; done += ChunkFor(set, lanes - done).lanes)
        COILFIT_COUNT_DEPENDENT_PASS(lead + (static_cast<long long>(last) - first + 1));
}

int EvaluateFitError(double& result, const double* measured, const double* weights, int count, int first,
                     int last, int decimationStep, int dischargeIndex, double weightSum, double sourceCapacitance,
                     double sourceResistance, double V0, double L, double R, double sampleRate) {
    COILFIT_COUNT_FIT_ERROR_CALL();
    if (IsRejected(count, first, last, dischargeIndex, weightSum, sourceCapacitance, sourceResistance, V0, L, R,
                   sampleRate)) {
        result = RejectedError;
        return -1;
    }
    // A vanishing parameter is a very bad point for the minimiser, not an error.
    if (L <= VanishingThreshold || R <= VanishingThreshold || V0 <= VanishingThreshold) {
        result = std::max(1.0, std::fabs(L) + std::fabs(R) + std::fabs(V0)) * DegenerateScale;
        return 0;
    }
    if (decimationStep > 1) {
        return FitErrorStrided(result, measured, weights, first, last, decimationStep, dischargeIndex, weightSum,
                               sourceCapacitance, sourceResistance, V0, L, R, sampleRate);
    }
    return FitErrorDense(result, measured, weights, first, last, dischargeIndex, weightSum, sourceCapacitance,
                         sourceResistance, V0, L, R, sampleRate);
}

int FitErrorDense(double& result, const double* measured, const double* weights, int first, int last,
                  int dischargeIndex, double weightSum, double sourceCapacitance, double sourceResistance,
                  double V0, double L, double R, double sampleRate) {
    const DischargeRecurrence r = MakeDischargeRecurrence(sourceCapacitance, sourceResistance, V0, L, R, sampleRate);
    const DenseStep step = MakeDenseStep(r);
    ModelState x{r.v, r.s, r.a};
    // 64-bit counters: first - dischargeIndex and last + 1 may not fit an int.
    const long long lead = static_cast<long long>(first) - dischargeIndex;
    for (long long i = 0; i < lead; ++i) Advance(x, step);
    double sum = 0.0;
    for (long long k = first; k <= last; ++k) {
        const double difference = x.v - measured[k];
        sum += weights[k] * (difference * difference);
        Advance(x, step);
    }
    result = sum / weightSum;
    COILFIT_COUNT_MODEL_STEPS(std::max(lead, 0LL) + std::max(static_cast<long long>(last) - first + 1, 0LL));
    COILFIT_COUNT_DEPENDENT_PASS(std::max(lead, 0LL) + std::max(static_cast<long long>(last) - first + 1, 0LL));
    return 0;
}

int FitErrorStrided(double& result, const double* measured, const double* weights, int first, int last,
                    int decimationStep, int dischargeIndex, double weightSum, double sourceCapacitance,
                    double sourceResistance, double V0, double L, double R, double sampleRate) {
    // Below 1 the grid would never advance; a direct caller gets every sample.
    const int stride = std::clamp(decimationStep, 1, MaxStride);
    const DischargeRecurrence r = MakeDischargeRecurrence(sourceCapacitance, sourceResistance, V0, L, R, sampleRate);
    const StepMatrix P = Power(MakeStepMatrix(r), stride);
    ModelState x{r.v, r.s, r.a};
    // Grid positions dischargeIndex + j*stride, in 64 bits so p + stride cannot overflow.
    long long p = dischargeIndex;
    while (p < first) {
        x = Apply(P, x);
        p += stride;
    }
    double sum = 0.0;
    while (p <= last) {
        const double difference = x.v - measured[p];
        sum += weights[p] * (difference * difference);
        x = Apply(P, x);
        p += stride;
    }
    result = sum / weightSum;
    COILFIT_COUNT_MODEL_STEPS((p - dischargeIndex) / stride);
    COILFIT_COUNT_DEPENDENT_PASS((p - dischargeIndex) / stride);
    return 0;
}

}  // namespace coilfit
