#include "circuit/circuit_model.h"
#include "circuit/circuit_model_counters.h"
#include "circuit/circuit_model_lanes.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/LU>
#include <ceres/jet.h>

namespace coilfit::circuit {
namespace {

// The loop (vc, vx, z) does not see the front end, which has one state (vf)
// or two (vf, vf2); A and Phi are block lower triangular.
constexpr int Loop = 3;
// Derivatives ride along as a jet through the system matrix and its
// exponential: first the loop's parameters, then the front end's poles; the
// long recursion over the samples then runs on plain doubles.
enum JetIndex { JetL, JetR, JetCx, JetR0, JetTau, JetTau2 };
constexpr int LoopParameters = 4;  // L, R, Cx, R0
template <int F>
using ShapeJet = ceres::Jet<double, LoopParameters + F>;
template <typename T, int N>
using Matrix = Eigen::Matrix<T, N, N>;
template <typename T, int N>
using Vector = Eigen::Matrix<T, N, 1>;

constexpr ShapeParameter ShapeOfJet[] = {ShapeL, ShapeR, ShapeCx, ShapeSourceResistance, ShapeTau, ShapeTau2};

// Degree of the diagonal Pade approximant and the 1-norm it is accurate to
// (error below 1e-17 there).
constexpr int PadeDegree = 6;
constexpr double PadeNormBound = 0.5;

// More squarings than any finite double norm needs.
constexpr int MaxSquarings = 1100;

double Value(double x) { return x; }
template <int J>
double Value(const ceres::Jet<double, J>& x) {
    return x.a;
}

// dA/dR0 of the entries that hold R0, set into the jets' R0 part; the rest
// of A is computed with R0 as a plain number, as it is when R0 is not fitted.
template <int N, int J>
void AddSourceDerivatives(Matrix<ceres::Jet<double, J>, N>& a, double R0, double inverseL) {
    for (const auto [i, j] : {std::array{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}) a(i, j).v(JetR0) = -a(i, j).a / R0;
    a(2, 1).v(JetR0) = inverseL;
}
template <int N>
void AddSourceDerivatives(Matrix<double, N>&, double, double) {}

template <typename T, int N>
Matrix<T, N> SystemMatrixOf(const CircuitSetting& s, const T& L, const T& R, const T& Cx, const T& tau,
                            const T& tau2) {
    const double R0 = s.sourceResistance;
    const double source = 1.0 / (R0 * s.sourceCapacitance);
    const T load = T(1.0) / (R0 * Cx);
    Matrix<T, N> a = Matrix<T, N>::Zero();
    // dvc/dt = -(vc - vx) / (R0 Cs)
    a(0, 0) = T(-source);
    a(0, 1) = T(source);
    // dvx/dt = ((vc - vx) - z) / (R0 Cx)
    a(1, 0) = load;
    a(1, 1) = -load;
    a(1, 2) = -load;
    // dz/dt = (R0 vx - R z) / L
    a(2, 1) = R0 / L;
    a(2, 2) = -R / L;
    // dvf/dt = (vx - vf) / tau
    a(3, 1) = T(1.0) / tau;
    a(3, 3) = T(-1.0) / tau;
    if constexpr (N > StateCount) {
        // dvf2/dt = (vf - vf2) / tau2
        a(4, 3) = T(1.0) / tau2;
        a(4, 4) = T(-1.0) / tau2;
    }
    AddSourceDerivatives(a, R0, 1.0 / Value(L));
    return a;
}

// The squarings that bring a matrix of 1-norm `norm` within the Pade bound.
int SquaringsFor(double norm) {
    int squarings = 0;
    if (norm > PadeNormBound) {
        std::frexp(norm / PadeNormBound, &squarings);
        squarings = std::min(squarings, MaxSquarings);
    }
    return squarings;
}

// N = sum c_k X^k, D = sum (-1)^k c_k X^k, c_k = c_(k-1) (q - k + 1) / (k (2q - k + 1))
double NextPadeCoefficient(double c, int k) {
    return c * (static_cast<double>(PadeDegree - k + 1) / static_cast<double>(k * (2 * PadeDegree - k + 1)));
}

template <typename T, int N>
double OneNorm(const Matrix<T, N>& a) {
    double norm = 0.0;
    for (int j = 0; j < N; ++j) {
        double column = 0.0;
        for (int i = 0; i < N; ++i) column += std::abs(Value(a(i, j)));
        norm = std::max(norm, column);
    }
    return norm;
}

template <typename T, int N>
[[gnu::flatten]] Matrix<T, N> Exponential(const Matrix<T, N>& a) {
    const double norm = OneNorm(a);
    if (!std::isfinite(norm)) return Matrix<T, N>::Constant(T(std::numeric_limits<double>::quiet_NaN()));
    const int squarings = SquaringsFor(norm);
    const Matrix<T, N> scaled = a * T(std::ldexp(1.0, -squarings));
    Matrix<T, N> power = Matrix<T, N>::Identity();
    Matrix<T, N> numerator = Matrix<T, N>::Identity();
    Matrix<T, N> denominator = Matrix<T, N>::Identity();
    double c = 1.0;
    for (int k = 1; k <= PadeDegree; ++k) {
        c = NextPadeCoefficient(c, k);
        power = (scaled * power).eval();
        numerator += T(c) * power;
        denominator += T(k % 2 == 0 ? c : -c) * power;
    }
    Matrix<T, N> result = denominator.partialPivLu().solve(numerator);
    for (int k = 0; k < squarings; ++k) result = (result * result).eval();
    return result;
}

// exp(a) and its derivatives in the directions da[q]: the same Pade
// approximant and squarings as Exponential, each step differentiated
// (d(XY) = dX Y + X dY; d(D^-1 N) = D^-1 (dN - dD D^-1 N)), on plain
// matrices rather than jets, so that the products are vectorised.
template <int N, int J>
void ExponentialWithDerivatives(const Matrix<double, N>& a, const std::array<Matrix<double, N>, J>& da,
                                Matrix<double, N>& result, std::array<Matrix<double, N>, J>& dResult) {
    using M = Matrix<double, N>;
    const double norm = OneNorm(a);
    if (!std::isfinite(norm)) {
        result = M::Constant(std::numeric_limits<double>::quiet_NaN());
        for (M& d : dResult) d = result;
        return;
    }
    const int squarings = SquaringsFor(norm);
    const double scale = std::ldexp(1.0, -squarings);
    const M scaled = a * scale;
    std::array<M, J> dScaled, dPower, dNumerator, dDenominator;
    for (int q = 0; q < J; ++q) {
        dScaled[q] = da[q] * scale;
        dPower[q].setZero();
        dNumerator[q].setZero();
        dDenominator[q].setZero();
    }
    M power = M::Identity(), numerator = M::Identity(), denominator = M::Identity();
    double c = 1.0;
    for (int k = 1; k <= PadeDegree; ++k) {
        c = NextPadeCoefficient(c, k);
        const double signedC = k % 2 == 0 ? c : -c;
        for (int q = 0; q < J; ++q) {
            dPower[q] = (dScaled[q] * power + scaled * dPower[q]).eval();
            dNumerator[q] += c * dPower[q];
            dDenominator[q] += signedC * dPower[q];
        }
        power = (scaled * power).eval();
        numerator += c * power;
        denominator += signedC * power;
    }
    const Eigen::PartialPivLU<M> lu = denominator.partialPivLu();
    result = lu.solve(numerator);
    for (int q = 0; q < J; ++q) dResult[q] = lu.solve(dNumerator[q] - dDenominator[q] * result);
    for (int k = 0; k < squarings; ++k) {
        for (int q = 0; q < J; ++q) dResult[q] = (result * dResult[q] + dResult[q] * result).eval();
        result = (result * result).eval();
    }
}

void FillNaN(double* y, double* sensitivities, int count) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < count; ++k) y[k] = nan;
    if (sensitivities) {
        for (int k = 0; k < count * ShapeParameterCount; ++k) sensitivities[k] = nan;
    }
}


bool Finite(const CircuitParameters& p) {
    return std::isfinite(p.L) && std::isfinite(p.R) && std::isfinite(p.Cx) && std::isfinite(p.tau) &&
           std::isfinite(p.tau2) && p.tau2 >= 0.0 && std::isfinite(p.offset) && std::isfinite(p.gain) &&
           std::abs(p.delay) < MaxDelaySamples;
}

}  // namespace

StateMatrix SystemMatrix(const CircuitSetting& setting, const CircuitParameters& p) {
    return SystemMatrixOf<double, StateCount>(setting, p.L, p.R, p.Cx, p.tau, 0.0);
}

StateMatrix MatrixExponential(const StateMatrix& a) { return Exponential<double, StateCount>(a); }

namespace {

// The derivative recursion runs four chains at once, one a lane, each
// stepping by P = Phi^4 in its blocks [C 0; f E]: E depends on the front
// end's poles alone, C on L, R, Cx and R0 alone. P loop parameters (L, R,
// Cx and, where asked for, R0) and F front-end poles.
using lanes::LaneCount;
static_assert(SampleBlockRows % LaneCount == 0, "blocks end where a stride of the chains does");
// The values' recursion, a few multiply-adds a sample, runs twice as many
// chains: it waits on the latency of its steps, not on their throughput.
constexpr int ValueChains = 2 * LaneCount;

template <int F, int P>
struct LaneCoefficients {
    double C[Loop][Loop], f[F][Loop], E[F][F];
    double dC[P][Loop][Loop], df[P + F][F][Loop], dE[F][F][F];
};

template <int F, int P>
struct LaneState {
    double xc[Loop][LaneCount], dxc[Loop][P][LaneCount];
    double xf[F][LaneCount], dxf[F][P + F][LaneCount];
};

// Where the lanes write: y[row] and dy/dp at sensitivities[row + stride *
// shapes[q]] for the jets' columns q, the delay's and (one pole) tau2's.
struct LaneOutput {
    double* y;
    double* sensitivities;
    int stride;
    const int* shapes;
    double offset;
    double lag;        // -h / (last pole)
    double tau2Slope;  // -1 / tau: dy/dtau2 = -dvf/dt without a second pole
};

// The jet index of column q of the lanes' derivatives.
template <int F, int P>
int JetOfColumn(int q) {
    return q < P ? q : JetTau + (q - P);
}

namespace portable {
using namespace lanes;
using namespace lanes::portable;
#include "circuit/circuit_model_kernel.inc"
}  // namespace portable

// The same for processors with AVX2 and FMA: four lanes in one register and
// one rounding per multiply-add, so its last bits differ from the portable one's.
COILFIT_FUSED_BEGIN
namespace fused {
using namespace lanes;
using namespace lanes::fused;
#include "circuit/circuit_model_kernel.inc"
}  // namespace fused
COILFIT_FUSED_END

bool FusedKernel(SampleKernel kernel) {
    return kernel == SampleKernel::Best && lanes::HasFused();
}

// Values only: ValueChains chains stepping by Phi^ValueChains from the
// state at the first sample after the switch, one a lane. Without a front
// end the record is vx; the loop does not see the front end, so any finite
// tau serves for its exponential.
template <int N>
void SampleValues(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int first, int start,
                  int last, double* y) {
    const double h = s.sampleInterval;
    const double amplitude = p.gain * s.chargeVoltage;
    const bool bare = p.tau == 0.0;
    CircuitParameters q = p;
    if (bare) q.tau = 1.0;
    const int output = bare ? 1 : N - 1;
    const Matrix<double, N> a = SystemMatrixOf<double, N>(s, q.L, q.R, q.Cx, q.tau, q.tau2);
    const Matrix<double, N> step = Exponential<double, N>(a * h);
    const Matrix<double, N> lead = Exponential<double, N>(a * ((static_cast<double>(start) - switchAt) * h));
    Matrix<double, N> power = step;
    for (int k = 1; k < ValueChains; k *= 2) power = (power * power).eval();
    double stride[N][N], state[N][ValueChains];
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) stride[i][j] = power(i, j);
    }
    Vector<double, N> x = lead.col(0) * amplitude;  // from (gain Vc, 0, 0, 0)
    for (int c = 0; c < ValueChains; ++c) {
        if (c > 0) x = (step * x).eval();
        for (int i = 0; i < N; ++i) state[i][c] = x(i);
    }
    const int count = last - start + 1, whole = count / ValueChains;
    // x' = S x, N by N, a sample
    COILFIT_COUNT_CIRCUIT_WORK_ADD(valueSamples, count);
    COILFIT_COUNT_CIRCUIT_WORK_ADD(valueMultiplyAdds, static_cast<long long>(count) * N * N);
    double* out = y + (start - first);
    const bool fused = FusedKernel(SampleKernel::Best);
    if (fused) {
        fused::ValueLanes<N>(stride, state, output, p.offset, out, whole);
    } else {
        portable::ValueLanes<N>(stride, state, output, p.offset, out, whole);
    }
    if (count > ValueChains * whole) {
        double tail[ValueChains];
        if (fused) {
            fused::ValueLanes<N>(stride, state, output, p.offset, tail, 1);
        } else {
            portable::ValueLanes<N>(stride, state, output, p.offset, tail, 1);
        }
        std::memcpy(out + ValueChains * whole, tail,
                    static_cast<std::size_t>(count - ValueChains * whole) * sizeof(double));
    }
}

// The lanes at the first LaneCount samples after the switch, and the blocks
// of the stride they step by: A's derivatives from a jet through it, those
// of the exponentials and their products on plain matrices.
template <int F, int P>
void StartLanes(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int start,
                LaneCoefficients<F, P>& k, LaneState<F, P>& lanes) {
    using Jet = ShapeJet<F>;
    constexpr int N = Loop + F, J = P + F;  // the lanes' columns: loop parameters, then poles
    using M = Matrix<double, N>;
    using V = Vector<double, N>;
    const double h = s.sampleInterval;
    const double amplitude = p.gain * s.chargeVoltage;
    const Jet L(p.L, JetL), R(p.R, JetR), Cx(p.Cx, JetCx), tau(p.tau, JetTau);
    const Jet tau2 = F > 1 ? Jet(p.tau2, JetTau2) : Jet(0.0);
    const Matrix<Jet, N> aJet = SystemMatrixOf<Jet, N>(s, L, R, Cx, tau, tau2);
    M a;
    std::array<M, J> da;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            a(i, j) = aJet(i, j).a;
            for (int q = 0; q < J; ++q) da[q](i, j) = aJet(i, j).v(JetOfColumn<F, P>(q));
        }
    }
    const auto scaled = [&](double t, std::array<M, J>& d) {
        for (int q = 0; q < J; ++q) d[q] = da[q] * t;
        return M(a * t);
    };
    M step, lead;
    std::array<M, J> dStep, dLead, dScaled;
    {
        const M x = scaled(h, dScaled);
        ExponentialWithDerivatives<N, J>(x, dScaled, step, dStep);
    }
    {
        const M x = scaled((static_cast<double>(start) - switchAt) * h, dScaled);
        ExponentialWithDerivatives<N, J>(x, dScaled, lead, dLead);
    }
    // stride = step^4
    const M two = step * step;
    const M stride = two * two;
    std::array<M, J> dStride;
    for (int q = 0; q < J; ++q) {
        const M dTwo = dStep[q] * step + step * dStep[q];
        dStride[q] = dTwo * two + two * dTwo;
    }
    V x = lead.col(0) * amplitude;  // from (gain Vc, 0, 0, 0)
    std::array<V, J> dx;
    for (int q = 0; q < J; ++q) dx[q] = dLead[q].col(0) * amplitude;
    for (int c = 0; c < LaneCount; ++c) {
        if (c > 0) {
            for (int q = 0; q < J; ++q) dx[q] = (dStep[q] * x + step * dx[q]).eval();
            x = (step * x).eval();
        }
        for (int i = 0; i < Loop; ++i) {
            lanes.xc[i][c] = x(i);
            for (int q = 0; q < P; ++q) lanes.dxc[i][q][c] = dx[q](i);
        }
        for (int i = 0; i < F; ++i) {
            lanes.xf[i][c] = x(Loop + i);
            for (int q = 0; q < J; ++q) lanes.dxf[i][q][c] = dx[q](Loop + i);
        }
    }
    for (int i = 0; i < Loop; ++i) {
        for (int j = 0; j < Loop; ++j) {
            k.C[i][j] = stride(i, j);
            for (int q = 0; q < P; ++q) k.dC[q][i][j] = dStride[q](i, j);
        }
    }
    for (int i = 0; i < F; ++i) {
        for (int j = 0; j < Loop; ++j) {
            k.f[i][j] = stride(Loop + i, j);
            for (int q = 0; q < J; ++q) k.df[q][i][j] = dStride[q](Loop + i, j);
        }
        for (int j = 0; j < F; ++j) {
            k.E[i][j] = stride(Loop + i, Loop + j);
            for (int t = 0; t < F; ++t) k.dE[t][i][j] = dStride[P + t](Loop + i, Loop + j);
        }
    }
}

// Samples start..last with derivatives into `out` (room for a whole last
// group), handing every `blockRows` of them (a multiple of the lanes) to
// flush(first, rows) and starting `out` over; the rest at the end.
template <int F, int P, typename Flush>
void SampleDerivatives(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int start, int last,
                       LaneOutput out, int blockRows, SampleKernel kernel, const Flush& flush) {
    LaneCoefficients<F, P> k;
    LaneState<F, P> lanes;
    StartLanes<F, P>(s, p, switchAt, start, k, lanes);
    int shapes[P + F];
    for (int q = 0; q < P + F; ++q) shapes[q] = ShapeOfJet[JetOfColumn<F, P>(q)];
    out.shapes = shapes;
    out.lag = -s.sampleInterval / (F > 1 ? p.tau2 : p.tau);
    out.tau2Slope = -1.0 / p.tau;
    out.offset = p.offset;
    const bool fused = FusedKernel(kernel);
    // A sample: P columns of dxf (F (F + 6) each), F poles' (F (2 F + 3)),
    // xf (F (F + 3)), dxc (18 P) and xc (9).
    COILFIT_COUNT_CIRCUIT_WORK_ADD(jacobianSamples, last - start + 1);
    COILFIT_COUNT_CIRCUIT_WORK_ADD(jacobianMultiplyAdds, static_cast<long long>(last - start + 1) *
                                                             (P * F * (F + 6) + F * F * (2 * F + 3) + F * (F + 3) +
                                                              18 * P + 9));
    for (int blockFirst = start; blockFirst <= last; blockFirst += blockRows) {
        const int rows = std::min(blockRows, last - blockFirst + 1);
        const int groups = (rows + LaneCount - 1) / LaneCount;
        if (fused) {
            fused::StepLanes<F, P>(k, lanes, out, groups);
        } else {
            portable::StepLanes<F, P>(k, lanes, out, groups);
        }
        flush(blockFirst, rows);
    }
}

template <typename Flush>
void SampleDerivativesOf(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int start, int last,
                         const LaneOutput& out, int blockRows, const SampleOptions& options, const Flush& flush) {
    const bool second = p.tau2 > 0.0 && p.tau != 0.0;
    if (second && options.sourceResistance) {
        SampleDerivatives<2, 4>(s, p, switchAt, start, last, out, blockRows, options.kernel, flush);
    } else if (second) {
        SampleDerivatives<2, 3>(s, p, switchAt, start, last, out, blockRows, options.kernel, flush);
    } else if (options.sourceResistance) {
        SampleDerivatives<1, 4>(s, p, switchAt, start, last, out, blockRows, options.kernel, flush);
    } else {
        SampleDerivatives<1, 3>(s, p, switchAt, start, last, out, blockRows, options.kernel, flush);
    }
}

// First sample at or after the switch instant (last + 1 when none).
int FirstAfterSwitch(const CircuitSetting& s, const CircuitParameters& p, int first, int last) {
    const double switchAt = static_cast<double>(s.switchIndex) + p.delay;
    const double firstAfter = std::max(static_cast<double>(first), std::ceil(switchAt));
    return firstAfter > static_cast<double>(last) ? last + 1 : static_cast<int>(firstAfter);
}

bool SecondPole(const CircuitParameters& p) { return p.tau2 > 0.0 && p.tau != 0.0; }

}  // namespace

void SampleCircuit(const CircuitSetting& s, const CircuitParameters& p, int first, int last, double* y,
                   double* sensitivities) {
    const int count = last - first + 1;
    if (count <= 0) return;
    if (!Finite(p)) {
        FillNaN(y, sensitivities, count);
        return;
    }
    if (sensitivities) {
        // Through the blocks, which keep room for a whole last group of lanes.
        SampleCircuitInBlocks(s, p, first, last, [&](int k, int rows, const double* by, const double* bd) {
            const int row = k - first;
            std::memcpy(y + row, by, static_cast<std::size_t>(rows) * sizeof(double));
            for (int q = 0; q < ShapeParameterCount; ++q) {
                std::memcpy(sensitivities + row + static_cast<std::ptrdiff_t>(count) * q, bd + SampleBlockRows * q,
                            static_cast<std::size_t>(rows) * sizeof(double));
            }
        });
        return;
    }
    const double switchAt = static_cast<double>(s.switchIndex) + p.delay;
    const int start = FirstAfterSwitch(s, p, first, last);
    for (int k = first; k < start; ++k) y[k - first] = p.offset;
    if (start > last) return;
    if (SecondPole(p)) {
        SampleValues<StateCount + 1>(s, p, switchAt, first, start, last, y);
    } else {
        SampleValues<StateCount>(s, p, switchAt, first, start, last, y);
    }
}

void SampleCircuitInBlocks(const CircuitSetting& s, const CircuitParameters& p, int first, int last,
                           const SampleSink& sink, const SampleOptions& options) {
    std::array<double, SampleBlockRows> y;
    std::array<double, SampleBlockRows * ShapeParameterCount> sensitivities;
    if (last < first) return;
    if (!Finite(p)) {
        FillNaN(y.data(), sensitivities.data(), SampleBlockRows);
        for (int k = first; k <= last; k += SampleBlockRows) {
            sink(k, std::min(SampleBlockRows, last - k + 1), y.data(), sensitivities.data());
        }
        return;
    }
    const int start = FirstAfterSwitch(s, p, first, last);
    y.fill(p.offset);
    sensitivities.fill(0.0);
    for (int k = first; k < start; k += SampleBlockRows) {
        sink(k, std::min(SampleBlockRows, start - k), y.data(), sensitivities.data());
    }
    if (start > last) return;
    if (!options.sourceResistance) {
        std::fill_n(sensitivities.data() + SampleBlockRows * ShapeSourceResistance, SampleBlockRows,
                    std::numeric_limits<double>::quiet_NaN());
    }
    const double switchAt = static_cast<double>(s.switchIndex) + p.delay;
    const LaneOutput out{y.data(), sensitivities.data(), SampleBlockRows, nullptr, 0.0, 0.0, 0.0};
    SampleDerivativesOf(s, p, switchAt, start, last, out, SampleBlockRows, options,
                        [&](int blockFirst, int rows) { sink(blockFirst, rows, y.data(), sensitivities.data()); });
}

#ifdef COILFIT_COUNT_CIRCUIT_WORK
CircuitWorkCounters& ThreadCircuitWorkCounters() {
    thread_local CircuitWorkCounters counters;
    return counters;
}
#endif

}  // namespace coilfit::circuit
