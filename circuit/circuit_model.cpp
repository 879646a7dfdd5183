#include "circuit/circuit_model.h"

#include <array>
#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <ceres/jet.h>

namespace coilfit::circuit {
namespace {

// Derivatives with respect to L, R, Cx and tau ride along as a jet
// through the system matrix and its exponential; the long recursion over the
// samples then runs on plain doubles.
using ShapeJet = ceres::Jet<double, ShapeDelay>;
template <typename T>
using Matrix = Eigen::Matrix<T, StateCount, StateCount>;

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
double Value(const ShapeJet& x) { return x.a; }

template <typename T>
Matrix<T> SystemMatrixOf(const CircuitSetting& s, const T& L, const T& R, const T& Cx, const T& tau) {
    const double R0 = s.sourceResistance;
    const double source = 1.0 / (R0 * s.sourceCapacitance);
    const T load = T(1.0) / (R0 * Cx);
    Matrix<T> a = Matrix<T>::Zero();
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
    return a;
}

template <typename T>
Matrix<T> Exponential(const Matrix<T>& a) {
    double norm = 0.0;
    for (int j = 0; j < StateCount; ++j) {
        double column = 0.0;
        for (int i = 0; i < StateCount; ++i) column += std::abs(Value(a(i, j)));
        norm = std::max(norm, column);
    }
    if (!std::isfinite(norm)) return Matrix<T>::Constant(T(std::numeric_limits<double>::quiet_NaN()));
    int squarings = 0;
    if (norm > PadeNormBound) {
        std::frexp(norm / PadeNormBound, &squarings);
        squarings = std::min(squarings, MaxSquarings);
    }
    const Matrix<T> scaled = a * T(std::ldexp(1.0, -squarings));
    // N = sum c_k X^k, D = sum (-1)^k c_k X^k, c_k = c_(k-1) (q - k + 1) / (k (2q - k + 1))
    Matrix<T> power = Matrix<T>::Identity();
    Matrix<T> numerator = Matrix<T>::Identity();
    Matrix<T> denominator = Matrix<T>::Identity();
    double c = 1.0;
    for (int k = 1; k <= PadeDegree; ++k) {
        c *= static_cast<double>(PadeDegree - k + 1) / static_cast<double>(k * (2 * PadeDegree - k + 1));
        power = (scaled * power).eval();
        numerator += T(c) * power;
        denominator += T(k % 2 == 0 ? c : -c) * power;
    }
    Matrix<T> result = denominator.partialPivLu().solve(numerator);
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
           std::isfinite(p.offset) && std::isfinite(p.gain) && std::abs(p.delay) < MaxDelaySamples;
}

}  // namespace

StateMatrix SystemMatrix(const CircuitSetting& setting, const CircuitParameters& p) {
    return SystemMatrixOf<double>(setting, p.L, p.R, p.Cx, p.tau);
}

StateMatrix MatrixExponential(const StateMatrix& a) { return Exponential<double>(a); }

namespace {

// Values only: Phi^chains steps interleaved chains from the state at the
// first sample after the switch. Without a front end the record is vx; the
// loop does not see the front end, so any finite tau serves for its exponential.
void SampleValues(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int first, int start,
                  int last, double* y) {
    const double h = s.sampleInterval;
    const double amplitude = p.gain * s.chargeVoltage;
    const bool bare = p.tau == 0.0;
    CircuitParameters q = p;
    if (bare) q.tau = 1.0;
    const int output = bare ? 1 : 3;
    const StateMatrix a = SystemMatrix(s, q);
    const StateMatrix step = MatrixExponential(a * h);
    const StateMatrix lead = MatrixExponential(a * ((static_cast<double>(start) - switchAt) * h));
    StateMatrix stride = step;
    for (int k = 1; k < ValueChains; k *= 2) stride = (stride * stride).eval();
    std::array<Eigen::Vector4d, ValueChains> x;
    x[0] = lead.col(0) * amplitude;  // from (gain Vc, 0, 0, 0)
    for (int c = 1; c < ValueChains; ++c) x[c] = step * x[c - 1];
    for (int base = start; base <= last; base += ValueChains) {
        for (int c = 0; c < ValueChains && base + c <= last; ++c) {
            y[base + c - first] = x[c](output) + p.offset;
            x[c] = (stride * x[c]).eval();
        }
    }
}

// The loop (vc, vx, z) does not see the front end, so Phi^chains is block
// lower triangular: [C 0; f e], with e = exp(-chains h / tau) depending on
// tau alone and C on L, R, Cx alone. The recursion keeps to those blocks.
constexpr int Loop = StateCount - 1;
constexpr int LoopParameters = 3;  // L, R, Cx

struct StrideBlocks {
    Eigen::Matrix<double, Loop, Loop> C;
    Eigen::Matrix<double, 1, Loop> f;
    std::array<Eigen::Matrix<double, Loop, Loop>, LoopParameters> dC;
    std::array<Eigen::Matrix<double, 1, Loop>, ShapeTau + 1> df;
    double e = 0.0, de = 0.0;
};

StrideBlocks BlocksOf(const Matrix<ShapeJet>& strideJet) {
    StrideBlocks b;
    for (int i = 0; i < Loop; ++i) {
        for (int j = 0; j < Loop; ++j) {
            b.C(i, j) = strideJet(i, j).a;
            for (int q = 0; q < LoopParameters; ++q) b.dC[static_cast<std::size_t>(q)](i, j) = strideJet(i, j).v(q);
        }
        b.f(i) = strideJet(Loop, i).a;
        for (int q = 0; q <= ShapeTau; ++q) b.df[static_cast<std::size_t>(q)](i) = strideJet(Loop, i).v(q);
    }
    b.e = strideJet(Loop, Loop).a;
    b.de = strideJet(Loop, Loop).v(ShapeTau);
    return b;
}

// Each chain's state and its derivatives: loop part for L, R, Cx (the
// front end's tau does not reach it), front-end part for all four.
struct Chain {
    Eigen::Matrix<double, Loop, 1> xc;
    Eigen::Matrix<double, Loop, LoopParameters> dxc;
    double xf;
    Eigen::Matrix<double, 1, ShapeTau + 1> dxf;
};

Chain ChainOf(const Eigen::Matrix<ShapeJet, StateCount, 1>& x) {
    Chain ch;
    for (int i = 0; i < Loop; ++i) {
        ch.xc(i) = x(i).a;
        for (int q = 0; q < LoopParameters; ++q) ch.dxc(i, q) = x(i).v(q);
    }
    ch.xf = x(Loop).a;
    for (int q = 0; q <= ShapeTau; ++q) ch.dxf(q) = x(Loop).v(q);
    return ch;
}

// The chains at the first DerivativeChains samples after the switch, and the
// blocks of the stride they step by, through the jets of the exponentials.
StrideBlocks StartChains(const CircuitSetting& s, const CircuitParameters& p, double switchAt, int start,
                         std::array<Chain, DerivativeChains>& chains) {
    const double h = s.sampleInterval;
    const double amplitude = p.gain * s.chargeVoltage;
    const ShapeJet L(p.L, ShapeL), R(p.R, ShapeR), Cx(p.Cx, ShapeCx), tau(p.tau, ShapeTau);
    const Matrix<ShapeJet> a = SystemMatrixOf<ShapeJet>(s, L, R, Cx, tau);
    const Matrix<ShapeJet> stepJet = Exponential<ShapeJet>(a * ShapeJet(h));
    const Matrix<ShapeJet> leadJet = Exponential<ShapeJet>(a * ShapeJet((static_cast<double>(start) - switchAt) * h));
    Matrix<ShapeJet> strideJet = stepJet;
    for (int k = 1; k < DerivativeChains; k *= 2) strideJet = (strideJet * strideJet).eval();
    std::array<Eigen::Matrix<ShapeJet, StateCount, 1>, DerivativeChains> chainStart;
    chainStart[0] = leadJet.col(0) * ShapeJet(amplitude);  // from (gain Vc, 0, 0, 0)
    for (int c = 1; c < DerivativeChains; ++c) chainStart[c] = stepJet * chainStart[c - 1];
    for (int c = 0; c < DerivativeChains; ++c) {
        chains[static_cast<std::size_t>(c)] = ChainOf(chainStart[static_cast<std::size_t>(c)]);
    }
    return BlocksOf(strideJet);
}

// One sample of a chain into the record and its sensitivities (row `row`
// of `count`), then the chain a stride on:
// x(k+chains) = P x(k);  dx(k+chains)/dp = P dx(k)/dp + (dP/dp) x(k)
void StepChain(const StrideBlocks& b, double lag, double offset, Chain& ch, int row, int count, double* y,
               double* sensitivities) {
    y[row] = ch.xf + offset;
    for (int q = 0; q <= ShapeTau; ++q) sensitivities[row + count * q] = ch.dxf(q);
    // A shift of the switch instant by one sample moves the record by
    // -h dx/dt, whose front-end part is -h (vx - vf) / tau.
    sensitivities[row + count * ShapeDelay] = lag * (ch.xc(1) - ch.xf);
    Eigen::Matrix<double, 1, ShapeTau + 1> nextDxf;
    for (int q = 0; q < LoopParameters; ++q) {
        nextDxf(q) = b.e * ch.dxf(q) + b.f.dot(ch.dxc.col(q)) + b.df[static_cast<std::size_t>(q)].dot(ch.xc);
    }
    nextDxf(ShapeTau) = b.e * ch.dxf(ShapeTau) + b.de * ch.xf + b.df[ShapeTau].dot(ch.xc);
    Eigen::Matrix<double, Loop, LoopParameters> nextDxc = b.C * ch.dxc;
    for (int q = 0; q < LoopParameters; ++q) nextDxc.col(q) += b.dC[static_cast<std::size_t>(q)] * ch.xc;
    ch.xf = b.e * ch.xf + b.f.dot(ch.xc);
    ch.xc = (b.C * ch.xc).eval();
    ch.dxc = nextDxc;
    ch.dxf = nextDxf;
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
    if (!sensitivities) {
        SampleValues(s, p, switchAt, first, start, last, y);
        return;
    }
    std::array<Chain, DerivativeChains> chains;
    const StrideBlocks blocks = StartChains(s, p, switchAt, start, chains);
    const double lag = -s.sampleInterval / p.tau;
    for (int base = start; base <= last; base += DerivativeChains) {
        for (int c = 0; c < DerivativeChains && base + c <= last; ++c) {
            StepChain(blocks, lag, p.offset, chains[static_cast<std::size_t>(c)], base + c - first, count, y,
                      sensitivities);
        }
    }
}

}  // namespace coilfit::circuit
