#include "circuit/circuit_model.h"

#include <array>
#include <cmath>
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
// The recursions run interleaved chains, each stepping by Phi^chains, so
// that consecutive samples do not wait on each other; the one with
// derivatives holds more state per chain and takes fewer before it spills.
constexpr int ValueChains = 4;
constexpr int DerivativeChains = 2;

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

template <typename T, int N>
Matrix<T, N> Exponential(const Matrix<T, N>& a) {
    double norm = 0.0;
    for (int j = 0; j < N; ++j) {
        double column = 0.0;
        for (int i = 0; i < N; ++i) column += std::abs(Value(a(i, j)));
        norm = std::max(norm, column);
    }
    if (!std::isfinite(norm)) return Matrix<T, N>::Constant(T(std::numeric_limits<double>::quiet_NaN()));
    int squarings = 0;
    if (norm > PadeNormBound) {
        std::frexp(norm / PadeNormBound, &squarings);
        squarings = std::min(squarings, MaxSquarings);
    }
    const Matrix<T, N> scaled = a * T(std::ldexp(1.0, -squarings));
    // N = sum c_k X^k, D = sum (-1)^k c_k X^k, c_k = c_(k-1) (q - k + 1) / (k (2q - k + 1))
    Matrix<T, N> power = Matrix<T, N>::Identity();
    Matrix<T, N> numerator = Matrix<T, N>::Identity();
    Matrix<T, N> denominator = Matrix<T, N>::Identity();
    double c = 1.0;
    for (int k = 1; k <= PadeDegree; ++k) {
        c *= static_cast<double>(PadeDegree - k + 1) / static_cast<double>(k * (2 * PadeDegree - k + 1));
        power = (scaled * power).eval();
        numerator += T(c) * power;
        denominator += T(k % 2 == 0 ? c : -c) * power;
    }
    Matrix<T, N> result = denominator.partialPivLu().solve(numerator);
    for (int k = 0; k < squarings; ++k) result = (result * result).eval();
    return result;
}

void FillNaN(double* y, double* sensitivities, int count) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < count; ++k) y[k] = nan;
    if (sensitivities) {
        for (int k = 0; k < count * ShapeParameterCount; ++k) sensitivities[k] = nan;
    }
}

// Far beyond any record; keeps the switch instant's conversion to an index defined.
constexpr double MaxDelaySamples = 1e8;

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

// Values only: Phi^chains steps interleaved chains from the state at the
// first sample after the switch. Without a front end the record is vx; the
// loop does not see the front end, so any finite tau serves for its exponential.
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
    Matrix<double, N> stride = step;
    for (int k = 1; k < ValueChains; k *= 2) stride = (stride * stride).eval();
    std::array<Vector<double, N>, ValueChains> x;
    x[0] = lead.col(0) * amplitude;  // from (gain Vc, 0, 0, 0)
    for (int c = 1; c < ValueChains; ++c) x[c] = step * x[c - 1];
    for (int base = start; base <= last; base += ValueChains) {
        for (int c = 0; c < ValueChains && base + c <= last; ++c) {
            y[base + c - first] = x[c](output) + p.offset;
            x[c] = (stride * x[c]).eval();
        }
    }
}

// Phi^chains in blocks [C 0; f E], with E depending on the front end's poles
// alone and C on L, R, Cx and R0 alone; the recursion keeps to those blocks.
template <int F>
struct StrideBlocks {
    static constexpr int Parameters = LoopParameters + F;
    Eigen::Matrix<double, Loop, Loop> C;
    Eigen::Matrix<double, F, Loop> f;
    Eigen::Matrix<double, F, F> E;
    std::array<Eigen::Matrix<double, Loop, Loop>, LoopParameters> dC;
    std::array<Eigen::Matrix<double, F, Loop>, Parameters> df;
    std::array<Eigen::Matrix<double, F, F>, F> dE;
};

template <int F>
StrideBlocks<F> BlocksOf(const Matrix<ShapeJet<F>, Loop + F>& strideJet) {
    StrideBlocks<F> b;
    for (int j = 0; j < Loop; ++j) {
        for (int i = 0; i < Loop; ++i) {
            b.C(i, j) = strideJet(i, j).a;
            for (int q = 0; q < LoopParameters; ++q) b.dC[static_cast<std::size_t>(q)](i, j) = strideJet(i, j).v(q);
        }
        for (int i = 0; i < F; ++i) {
            b.f(i, j) = strideJet(Loop + i, j).a;
            for (int q = 0; q < b.Parameters; ++q) b.df[static_cast<std::size_t>(q)](i, j) = strideJet(Loop + i, j).v(q);
        }
    }
    for (int i = 0; i < F; ++i) {
        for (int j = 0; j < F; ++j) {
            b.E(i, j) = strideJet(Loop + i, Loop + j).a;
            for (int t = 0; t < F; ++t) b.dE[static_cast<std::size_t>(t)](i, j) = strideJet(Loop + i, Loop + j).v(JetTau + t);
        }
    }
    return b;
}

// Each chain's state and its derivatives: loop part for L, R, Cx, R0 (the
// front end does not reach it), front-end part for all.
template <int F>
struct Chain {
    Eigen::Matrix<double, Loop, 1> xc;
    Eigen::Matrix<double, Loop, LoopParameters> dxc;
    Eigen::Matrix<double, F, 1> xf;
    Eigen::Matrix<double, F, LoopParameters + F> dxf;
};

template <int F>
Chain<F> ChainOf(const Vector<ShapeJet<F>, Loop + F>& x) {
    Chain<F> ch;
    for (int i = 0; i < Loop; ++i) {
        ch.xc(i) = x(i).a;
        for (int q = 0; q < LoopParameters; ++q) ch.dxc(i, q) = x(i).v(q);
    }
    for (int i = 0; i < F; ++i) {
        ch.xf(i) = x(Loop + i).a;
        for (int q = 0; q < LoopParameters + F; ++q) ch.dxf(i, q) = x(Loop + i).v(q);
    }
    return ch;
}

// The chains at the first DerivativeChains samples after the switch, and the
// blocks of the stride they step by, through the jets of the exponentials.
template <int F>
StrideBlocks<F> StartChains(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int start,
                            std::array<Chain<F>, DerivativeChains>& chains) {
    using Jet = ShapeJet<F>;
    constexpr int N = Loop + F;
    const double h = s.sampleInterval;
    const double amplitude = p.gain * s.chargeVoltage;
    const Jet L(p.L, JetL), R(p.R, JetR), Cx(p.Cx, JetCx), tau(p.tau, JetTau);
    const Jet tau2 = F > 1 ? Jet(p.tau2, JetTau2) : Jet(0.0);
    const Matrix<Jet, N> a = SystemMatrixOf<Jet, N>(s, L, R, Cx, tau, tau2);
    const Matrix<Jet, N> stepJet = Exponential<Jet, N>(a * Jet(h));
    const Matrix<Jet, N> leadJet = Exponential<Jet, N>(a * Jet((static_cast<double>(start) - switchAt) * h));
    Matrix<Jet, N> strideJet = stepJet;
    for (int k = 1; k < DerivativeChains; k *= 2) strideJet = (strideJet * strideJet).eval();
    std::array<Vector<Jet, N>, DerivativeChains> chainStart;
    chainStart[0] = leadJet.col(0) * Jet(amplitude);  // from (gain Vc, 0, 0, 0)
    for (int c = 1; c < DerivativeChains; ++c) chainStart[c] = stepJet * chainStart[c - 1];
    for (int c = 0; c < DerivativeChains; ++c) {
        chains[static_cast<std::size_t>(c)] = ChainOf<F>(chainStart[static_cast<std::size_t>(c)]);
    }
    return BlocksOf<F>(strideJet);
}

// What a sample's delay and tau2 sensitivities read off the state: a shift
// of the switch instant by one sample moves the record by -h dy/dt, with
// dy/dt = (input - y) / (last pole); without a second pole dy/dtau2 is -dvf/dt.
struct OutputSlopes {
    double lag = 0.0;        // -h / (last pole)
    double tau2Slope = 0.0;  // -1 / tau, without a second pole
};

// One sample of a chain into the record and its sensitivities (row `row`
// of `count`), then the chain a stride on:
// x(k+chains) = P x(k);  dx(k+chains)/dp = P dx(k)/dp + (dP/dp) x(k)
template <int F>
void StepChain(const StrideBlocks<F>& b, const OutputSlopes& slopes, double offset, Chain<F>& ch, int row, int count,
               double* y, double* sensitivities) {
    constexpr int Parameters = LoopParameters + F;
    y[row] = ch.xf(F - 1) + offset;
    for (int q = 0; q < Parameters; ++q) sensitivities[row + count * ShapeOfJet[q]] = ch.dxf(F - 1, q);
    const double input = F > 1 ? ch.xf(F - 2) : ch.xc(1);
    sensitivities[row + count * ShapeDelay] = slopes.lag * (input - ch.xf(F - 1));
    if constexpr (F == 1) sensitivities[row + count * ShapeTau2] = (ch.xc(1) - ch.xf(0)) * slopes.tau2Slope;
    Eigen::Matrix<double, F, Parameters> nextDxf;
    for (int q = 0; q < LoopParameters; ++q) {
        nextDxf.col(q) = b.E * ch.dxf.col(q) + b.f * ch.dxc.col(q) + b.df[static_cast<std::size_t>(q)] * ch.xc;
    }
    for (int t = 0; t < F; ++t) {
        const int q = JetTau + t;
        nextDxf.col(q) = b.E * ch.dxf.col(q) + b.dE[static_cast<std::size_t>(t)] * ch.xf +
                         b.df[static_cast<std::size_t>(q)] * ch.xc;
    }
    Eigen::Matrix<double, Loop, LoopParameters> nextDxc = b.C * ch.dxc;
    for (int q = 0; q < LoopParameters; ++q) nextDxc.col(q) += b.dC[static_cast<std::size_t>(q)] * ch.xc;
    ch.xf = (b.E * ch.xf + b.f * ch.xc).eval();
    ch.xc = (b.C * ch.xc).eval();
    ch.dxc = nextDxc;
    ch.dxf = nextDxf;
}

template <int F>
void SampleDerivatives(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int first, int start,
                       int last, double* y, double* sensitivities) {
    const int count = last - first + 1;
    std::array<Chain<F>, DerivativeChains> chains;
    const StrideBlocks<F> blocks = StartChains<F>(s, p, switchAt, start, chains);
    OutputSlopes slopes;
    slopes.lag = -s.sampleInterval / (F > 1 ? p.tau2 : p.tau);
    slopes.tau2Slope = -1.0 / p.tau;
    for (int base = start; base <= last; base += DerivativeChains) {
        for (int c = 0; c < DerivativeChains && base + c <= last; ++c) {
            StepChain<F>(blocks, slopes, p.offset, chains[static_cast<std::size_t>(c)], base + c - first, count, y,
                         sensitivities);
        }
    }
}

}  // namespace

void SampleCircuit(const CircuitSetting& s, const CircuitParameters& p, int first, int last, double* y,
                   double* sensitivities) {
    const int count = last - first + 1;
    if (count <= 0) return;
    if (!Finite(p)) {
        FillNaN(y, sensitivities, count);
        return;
    }
    const double switchAt = static_cast<double>(s.switchIndex) + p.delay;
    // First sample at or after the switch instant, and the time from one to the other.
    const double firstAfter = std::max(static_cast<double>(first), std::ceil(switchAt));
    const int start = firstAfter > static_cast<double>(last) ? last + 1 : static_cast<int>(firstAfter);
    for (int k = first; k < start; ++k) y[k - first] = p.offset;
    if (sensitivities) {
        for (int j = 0; j < ShapeParameterCount; ++j) {
            for (int k = first; k < start; ++k) sensitivities[(k - first) + count * j] = 0.0;
        }
    }
    if (start > last) return;
    const bool secondPole = p.tau2 > 0.0 && p.tau != 0.0;
    if (!sensitivities) {
        if (secondPole) {
            SampleValues<StateCount + 1>(s, p, switchAt, first, start, last, y);
        } else {
            SampleValues<StateCount>(s, p, switchAt, first, start, last, y);
        }
        return;
    }
    if (secondPole) {
        SampleDerivatives<2>(s, p, switchAt, first, start, last, y, sensitivities);
    } else {
        SampleDerivatives<1>(s, p, switchAt, first, start, last, y, sensitivities);
    }
}

}  // namespace coilfit::circuit
