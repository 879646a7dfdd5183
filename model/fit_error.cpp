#include "model/fit_error.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

using LaneKernel = void (*)(double*, const LaneInputs&, int, const double*, const double*, long long, long long,
                            long long);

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

// The state of V vectors of W candidates each, and the weights of their
// steps, as MakeDischargeRecurrence and MakeDenseStep make them.
template <typename Vector, int V>
struct VectorLanes {
    Vector v[V], s[V], a[V], slopeWeight[V], curvatureWeight[V], voltageWeight[V];
    Vector h;
};

// The run constants and start of MakeDischargeRecurrence and the weights of
// MakeDenseStep, lane by lane in the same expression trees; the parts common
// to all candidates are the same scalars. Lanes past the candidates repeat
// candidate 0.
template <typename Vector, int W, int V>
__attribute__((always_inline)) inline void StartLanes(VectorLanes<Vector, V>& x, const LaneInputs& in, int lanes) {
    const double Cs = in.sourceCapacitance;
    const double R0 = in.sourceResistance;
    const double dt = 1.0 / in.sampleRate;
    const double half = dt * 0.5;
    const double sourceDamping = Cs * R0;                            // Cs * R0 of T
    const double sourceImplicit = half * Cs * R0;                    // h * Cs * R0 of D
    const double halfCs = half * Cs;                                 // h * Cs of D
    const double quarterSquare = dt * dt * 0.25;                     // dt * dt / 4 of D
    for (int i = 0; i < W; ++i) x.h[i] = half;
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
        x.v[j] = V0;
        x.s[j] = (-R0 / L) * V0;
        x.a[j] = -(T * x.s[j] + V0) / (Cs * L);
        const Vector kS = -(T + dt);
        const Vector kA = (T + half) * (-half);
        x.slopeWeight[j] = kS / D;
        x.curvatureWeight[j] = kA / D;
        x.voltageWeight[j] = 1.0 / D;
    }
}

// The same recurrence with the candidates in the lanes of V vectors of W
// doubles each: every lane does the scalar code's operations in its order
// (vector add, subtract and multiply round each lane as the scalar ones do,
// and nothing is fused), and the whole state stays in registers. Lanes past
// the candidates are dropped.
template <typename Vector, int W, int V>
__attribute__((always_inline)) inline void VectorLanesBody(double* sums, const LaneInputs& in, int lanes,
                                                           const double* measured, const double* weights,
                                                           long long lead, long long first, long long last) {
    VectorLanes<Vector, V> x;
    StartLanes<Vector, W, V>(x, in, lanes);
    // References rather than a structured binding, which the lambda below
    // could not capture in every compiler the build uses.
    Vector(&v)[V] = x.v;
    Vector(&s)[V] = x.s;
    Vector(&a)[V] = x.a;
    const Vector(&slopeWeight)[V] = x.slopeWeight;
    const Vector(&curvatureWeight)[V] = x.curvatureWeight;
    const Vector(&voltageWeight)[V] = x.voltageWeight;
    const Vector& h = x.h;
    Vector sum[V];
    for (int j = 0; j < V; ++j) sum[j] = Vector{};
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

#if defined(__i386__)

// Three pairs where the processor has eight vector registers (i686). Their
// state is nine vectors, and the compiler's choice of which to keep in memory
// puts a reload on the chain that bounds each step. Here v and s of every
// pair stay in six registers, and a, the sums and the weights live in memory:
// a step reads a long after the step before wrote it, so its round trip through
// memory is off that chain. Two registers are scratch. Each lane does the
// operations of FitErrorDense in its order, as the other kernels do; only
// operands of additions and multiplications trade places, which commute
// exactly (the offsets in the text are those the static_assert pins).
struct alignas(16) ThreePairMemory {
    Pair a[3], sum[3], slopeWeight[3], curvatureWeight[3], voltageWeight[3];
    Pair h, w;
};
static_assert(offsetof(ThreePairMemory, sum) == 48 && offsetof(ThreePairMemory, slopeWeight) == 96 &&
              offsetof(ThreePairMemory, curvatureWeight) == 144 && offsetof(ThreePairMemory, voltageWeight) == 192 &&
              offsetof(ThreePairMemory, h) == 240 && offsetof(ThreePairMemory, w) == 256);

// a' = s sw + a cw - v vw;  s' = (a' + a) h + s;  v' = v + (s' + s) h
#define COILFIT_ADVANCE_PAIR(v, s, a, sw, cw, vw) \
    "movapd %[" s "], %%xmm6\n\t"                 \
    "mulpd " sw "(%[x]), %%xmm6\n\t"              \
    "movapd " a "(%[x]), %%xmm7\n\t"              \
    "mulpd " cw "(%[x]), %%xmm7\n\t"              \
    "addpd %%xmm7, %%xmm6\n\t"                    \
    "movapd %[" v "], %%xmm7\n\t"                 \
    "mulpd " vw "(%[x]), %%xmm7\n\t"              \
    "subpd %%xmm7, %%xmm6\n\t"                    \
    "movapd %%xmm6, %%xmm7\n\t"                   \
    "addpd " a "(%[x]), %%xmm7\n\t"               \
    "movapd %%xmm6, " a "(%[x])\n\t"              \
    "mulpd 240(%[x]), %%xmm7\n\t"                 \
    "addpd %[" s "], %%xmm7\n\t"                  \
    "movapd %%xmm7, %%xmm6\n\t"                   \
    "addpd %[" s "], %%xmm6\n\t"                  \
    "movapd %%xmm7, %[" s "]\n\t"                 \
    "mulpd 240(%[x]), %%xmm6\n\t"                 \
    "addpd %%xmm6, %[" v "]\n\t"

#define COILFIT_ADVANCE_THREE_PAIRS                            \
    COILFIT_ADVANCE_PAIR("v0", "s0", "0", "96", "144", "192")  \
    COILFIT_ADVANCE_PAIR("v1", "s1", "16", "112", "160", "208") \
    COILFIT_ADVANCE_PAIR("v2", "s2", "32", "128", "176", "224")

// sum += w (v - m)^2, with m in xmm7 and w in memory
#define COILFIT_COMPARE_PAIR(v, sum)        \
    "movapd %[" v "], %%xmm6\n\t"         \
    "subpd %%xmm7, %%xmm6\n\t"            \
    "mulpd %%xmm6, %%xmm6\n\t"            \
    "mulpd 256(%[x]), %%xmm6\n\t"         \
    "addpd " sum "(%[x]), %%xmm6\n\t"     \
    "movapd %%xmm6, " sum "(%[x])\n\t"

void ThreePairLanes(double* sums, const LaneInputs& in, int lanes, const double* measured, const double* weights,
                    long long lead, long long first, long long last) {
    VectorLanes<Pair, 3> start;
    StartLanes<Pair, 2, 3>(start, in, lanes);
    ThreePairMemory x{};
    for (int j = 0; j < 3; ++j) {
        x.a[j] = start.a[j];
        x.slopeWeight[j] = start.slopeWeight[j];
        x.curvatureWeight[j] = start.curvatureWeight[j];
        x.voltageWeight[j] = start.voltageWeight[j];
    }
    x.h = start.h;
    Pair v0 = start.v[0], v1 = start.v[1], v2 = start.v[2], s0 = start.s[0], s1 = start.s[1], s2 = start.s[2];
    ThreePairMemory* const base = &x;
    for (long long i = 0; i < lead; ++i) {
        __asm__(COILFIT_ADVANCE_THREE_PAIRS
                : [v0] "+x"(v0), [v1] "+x"(v1), [v2] "+x"(v2), [s0] "+x"(s0), [s1] "+x"(s1), [s2] "+x"(s2),
                  "+m"(x)
                : [x] "r"(base)
                : "xmm6", "xmm7");
    }
    for (long long k = first; k <= last; ++k) {
        __asm__("movsd %[wk], %%xmm6\n\t"
                "unpcklpd %%xmm6, %%xmm6\n\t"
                "movapd %%xmm6, 256(%[x])\n\t"
                "movsd %[mk], %%xmm7\n\t"
                "unpcklpd %%xmm7, %%xmm7\n\t"
                COILFIT_COMPARE_PAIR("v0", "48") COILFIT_COMPARE_PAIR("v1", "64") COILFIT_COMPARE_PAIR("v2", "80")
                COILFIT_ADVANCE_THREE_PAIRS
                : [v0] "+x"(v0), [v1] "+x"(v1), [v2] "+x"(v2), [s0] "+x"(s0), [s1] "+x"(s1), [s2] "+x"(s2),
                  "+m"(x)
                : [x] "r"(base), [mk] "m"(measured[k]), [wk] "m"(weights[k])
                : "xmm6", "xmm7");
    }
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 2 && j * 2 + i < lanes; ++i) sums[j * 2 + i] = x.sum[j][i];
    }
}

#undef COILFIT_COMPARE_PAIR
#undef COILFIT_ADVANCE_THREE_PAIRS
#undef COILFIT_ADVANCE_PAIR

constexpr LaneKernel ThreePairKernel = &ThreePairLanes;
#else
constexpr LaneKernel ThreePairKernel = &PairLanes<3>;
#endif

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
            constexpr LaneKernel pairs[] = {&PairLanes<1>, &PairLanes<2>, ThreePairKernel};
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
