#include "circuit/coil_network.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Eigenvalues>
#include <ceres/jet.h>
#include <unsupported/Eigen/MatrixFunctions>

namespace coilfit::circuit {

const std::array<CoilModelRow, CoilModelCount> CoilModels{{
    {CoilModel::Lumped, "lumped", 2, {"L", "R", nullptr, nullptr}, 1},
    {CoilModel::CoreLoss, "core-loss", 3, {"L", "R", "Rp", nullptr}, 1},
    {CoilModel::Skin, "skin", 4, {"Lm", "Rdc", "Rac", "Lac"}, 2},
}};

const CoilModelRow& CoilModelOf(CoilModel model) {
    for (const CoilModelRow& row : CoilModels) {
        if (row.model == model) return row;
    }
    return CoilModels[0];
}

std::complex<double> CoilImpedanceAt(const CoilNetwork& coil, std::complex<double> s) {
    const auto& v = coil.values;
    switch (coil.model) {
        case CoilModel::Lumped: return v[1] + s * v[0];
        case CoilModel::CoreLoss: {
            const std::complex<double> series = v[1] + s * v[0];
            return series * v[2] / (series + v[2]);
        }
        case CoilModel::Skin: {
            const std::complex<double> inductive = s * v[3];
            return v[1] + s * v[0] + v[2] * inductive / (v[2] + inductive);
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::complex<double> CoilImpedance(const CoilNetwork& coil, double omega) {
    return CoilImpedanceAt(coil, std::complex<double>(0.0, omega));
}

SeriesValues EffectiveSeries(const CoilNetwork& coil, double omega) {
    const auto& v = coil.values;
    if (omega > 0.0) {
        const std::complex<double> z = CoilImpedance(coil, omega);
        return {z.imag() / omega, z.real()};
    }
    switch (coil.model) {
        case CoilModel::Lumped: return {v[0], v[1]};
        // R + jwL parallel to Rp, to first order in w.
        case CoilModel::CoreLoss: {
            const double share = v[2] / (v[1] + v[2]);
            return {v[0] * share * share, v[1] * share};
        }
        case CoilModel::Skin: return {v[0] + v[3], v[1]};
    }
    return {};
}

namespace {

// d/d(ln p) of the system matrix for the coil's parameters, Cx and tau ride
// along as a jet; the exponential's derivatives come from it (see Propagator).
constexpr int JetParameters = NetworkShapeDelay;
using ShapeJet = ceres::Jet<double, JetParameters>;
template <typename T>
using Matrix = Eigen::Matrix<T, NetworkStateCount, NetworkStateCount>;

// States, by index.
constexpr int Vc = 0, Vx = 1, Z1 = 2, Z2 = 3, Vf = 4, Vf2 = 5;

template <typename T>
Matrix<T> SystemMatrixOf(const CircuitSetting& s, CoilModel model, const std::array<T, MaxCoilParameters>& v,
                         const T& Cx, const T& tau, const T& tau2) {
    const double R0 = s.sourceResistance;
    const double source = 1.0 / (R0 * s.sourceCapacitance);
    const T load = T(1.0) / (R0 * Cx);
    Matrix<T> a = Matrix<T>::Zero();
    // dvc/dt = -(vc - vx) / (R0 Cs)
    a(Vc, Vc) = T(-source);
    a(Vc, Vx) = T(source);
    // dvx/dt = ((vc - vx) - z1 - R0 vx / Rp) / (R0 Cx), Rp of the core loss only
    a(Vx, Vc) = load;
    a(Vx, Vx) = -load;
    a(Vx, Z1) = -load;
    switch (model) {
        case CoilModel::CoreLoss: a(Vx, Vx) -= load * R0 / v[2]; [[fallthrough]];
        case CoilModel::Lumped:
            // dz1/dt = (R0 vx - R z1) / L
            a(Z1, Vx) = R0 / v[0];
            a(Z1, Z1) = -v[1] / v[0];
            break;
        case CoilModel::Skin:
            // Lm di1/dt = vx - Rdc i1 - Rac (i1 - i2);  Lac di2/dt = Rac (i1 - i2)
            a(Z1, Vx) = R0 / v[0];
            a(Z1, Z1) = -(v[1] + v[2]) / v[0];
            a(Z1, Z2) = v[2] / v[0];
            a(Z2, Z1) = v[2] / v[3];
            a(Z2, Z2) = -v[2] / v[3];
            break;
    }
    // dvf/dt = (vx - vf) / tau
    a(Vf, Vx) = T(1.0) / tau;
    a(Vf, Vf) = T(-1.0) / tau;
    // dvf2/dt = (vf - vf2) / tau2, where there is a second pole
    if (tau2 > 0.0) {
        a(Vf2, Vf) = T(1.0) / tau2;
        a(Vf2, Vf2) = T(-1.0) / tau2;
    }
    return a;
}

bool Finite(const NetworkCircuit& c) {
    const CoilModelRow& row = CoilModelOf(c.coil.model);
    for (int i = 0; i < row.parameterCount; ++i) {
        const double p = c.coil.values[static_cast<std::size_t>(i)];
        if (!(std::isfinite(p) && p > 0.0)) return false;
    }
    return std::isfinite(c.Cx) && c.Cx > 0.0 && std::isfinite(c.tau) && c.tau > 0.0 && std::isfinite(c.tau2) &&
           c.tau2 >= 0.0 && std::isfinite(c.offset) &&
           std::isfinite(c.gain) && std::abs(c.delay) < MaxDelaySamples;
}

// The recursion on the states the network uses (N: the lumped and the
// core-loss coil leave the second current out, a front end of one pole its
// second) with the derivatives along P shape parameters, stacked as the
// columns of D:
//   x(k+1) = Phi x(k);  D(k+1) = Phi D(k) + [dPhi_j x(k)]_j
// The record is the last state; `feed` is the state that drives it.
template <int N, int P>
struct Recursion {
    using Square = Eigen::Matrix<double, N, N>;
    std::array<int, N> states;   // into the full state vector
    std::array<int, P> columns;  // the sensitivity column of each shape parameter
    int feed;

    Square Reduced(const NetworkMatrix& a) const {
        Square r;
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) r(i, j) = a(states[static_cast<std::size_t>(i)], states[static_cast<std::size_t>(j)]);
        }
        return r;
    }

    // exp(a t) and, stacked, its derivatives along each shape parameter.
    void Propagator(const Square& a, const std::array<Square, P>& da, double t, Square& phi,
                    Eigen::Matrix<double, N * P, N>& dphi) const {
        using Block = Eigen::Matrix<double, 2 * N, 2 * N>;
        Block big = Block::Zero();
        big.template topLeftCorner<N, N>() = a * t;
        big.template bottomRightCorner<N, N>() = a * t;
        for (int j = 0; j < P; ++j) {
            // The derivative of exp(a t) in the direction e t: the upper right block of exp([a e; 0 a] t).
            big.template topRightCorner<N, N>() = da[static_cast<std::size_t>(j)] * t;
            const Block e = big.exp();
            dphi.template block<N, N>(N * j, 0) = e.template topRightCorner<N, N>();
            if (j == 0) phi = e.template topLeftCorner<N, N>();
        }
    }

    // Values only: the record from the first sample after the switch.
    void RunValues(const NetworkMatrix& aFull, double h, double lead, double amplitude, double offset, int rows,
                   double* y) const {
        const Square a = Reduced(aFull);
        if (!a.allFinite()) {
            std::fill(y, y + rows, std::numeric_limits<double>::quiet_NaN());
            return;
        }
        const Square step = (a * h).exp();
        Eigen::Matrix<double, N, 1> x = Eigen::Matrix<double, N, 1>::Zero();
        x(0) = amplitude;
        x = ((a * lead).exp() * x).eval();
        for (int r = 0; r < rows; ++r) {
            y[static_cast<std::size_t>(r)] = x(N - 1) + offset;
            x = (step * x).eval();
        }
    }

    void Run(const NetworkMatrix& aFull, const std::array<NetworkMatrix, JetParameters>& daFull, double h, double lead,
             double amplitude, double offset, double lag, int count, int rows, double* y, double* sensitivities) const {
        const Square a = Reduced(aFull);
        std::array<Square, P> da;
        for (int j = 0; j < P; ++j) {
            da[static_cast<std::size_t>(j)] = Reduced(daFull[static_cast<std::size_t>(columns[static_cast<std::size_t>(j)])]);
        }
        if (!a.allFinite()) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::fill(y, y + rows, nan);
            for (int j = 0; j < P; ++j) {
                double* column = sensitivities + static_cast<std::size_t>(count) * static_cast<std::size_t>(columns[static_cast<std::size_t>(j)]);
                std::fill(column, column + rows, nan);
            }
            double* delay = sensitivities + static_cast<std::size_t>(count) * NetworkShapeDelay;
            std::fill(delay, delay + rows, nan);
            return;
        }
        Square phi, first;
        Eigen::Matrix<double, N * P, N> dphi, dfirst;
        Propagator(a, da, h, phi, dphi);
        Propagator(a, da, lead, first, dfirst);
        Eigen::Matrix<double, N, 1> x0 = Eigen::Matrix<double, N, 1>::Zero();
        x0(0) = amplitude;
        Eigen::Matrix<double, N * P, 1> g = dfirst * x0;
        Eigen::Matrix<double, N, P> D = Eigen::Map<const Eigen::Matrix<double, N, P>>(g.data());
        Eigen::Matrix<double, N, 1> x = first * x0;
        constexpr int out = N - 1;
        const std::size_t stride = static_cast<std::size_t>(count);
        for (int r = 0; r < rows; ++r) {
            const std::size_t k = static_cast<std::size_t>(r);
            y[k] = x(out) + offset;
            for (int j = 0; j < P; ++j) {
                sensitivities[k + stride * static_cast<std::size_t>(columns[static_cast<std::size_t>(j)])] = D(out, j);
            }
            // A shift of the switch instant by one sample moves the record by
            // -h dy/dt, with dy/dt = (feed - y) / (the last pole's tau).
            sensitivities[k + stride * NetworkShapeDelay] = lag * (x(feed) - x(out));
            g = dphi * x;
            D = (phi * D + Eigen::Map<const Eigen::Matrix<double, N, P>>(g.data())).eval();
            x = (phi * x).eval();
        }
    }
};

constexpr Recursion<4, 4> LumpedRecursion{{Vc, Vx, Z1, Vf}, {0, 1, NetworkShapeCx, NetworkShapeTau}, 1};
constexpr Recursion<4, 5> CoreLossRecursion{{Vc, Vx, Z1, Vf}, {0, 1, 2, NetworkShapeCx, NetworkShapeTau}, 1};
constexpr Recursion<5, 6> SkinRecursion{{Vc, Vx, Z1, Z2, Vf}, {0, 1, 2, 3, NetworkShapeCx, NetworkShapeTau}, 1};
// With the front end's second pole.
constexpr Recursion<5, 5> LumpedRecursion2{
    {Vc, Vx, Z1, Vf, Vf2}, {0, 1, NetworkShapeCx, NetworkShapeTau, NetworkShapeTau2}, 3};
constexpr Recursion<5, 6> CoreLossRecursion2{
    {Vc, Vx, Z1, Vf, Vf2}, {0, 1, 2, NetworkShapeCx, NetworkShapeTau, NetworkShapeTau2}, 3};
constexpr Recursion<6, 7> SkinRecursion2{
    {Vc, Vx, Z1, Z2, Vf, Vf2}, {0, 1, 2, 3, NetworkShapeCx, NetworkShapeTau, NetworkShapeTau2}, 4};

// Runs `run` with the recursion of the network and the front end.
template <typename Run>
void WithRecursion(const NetworkCircuit& c, const Run& run) {
    const bool second = c.tau2 > 0.0;
    switch (c.coil.model) {
        case CoilModel::Lumped: second ? run(LumpedRecursion2) : run(LumpedRecursion); break;
        case CoilModel::CoreLoss: second ? run(CoreLossRecursion2) : run(CoreLossRecursion); break;
        case CoilModel::Skin: second ? run(SkinRecursion2) : run(SkinRecursion); break;
    }
}

}  // namespace

NetworkMatrix NetworkSystemMatrix(const CircuitSetting& setting, const NetworkCircuit& c) {
    return SystemMatrixOf<double>(setting, c.coil.model, c.coil.values, c.Cx, c.tau, c.tau2);
}

void SampleNetworkCircuit(const CircuitSetting& s, const NetworkCircuit& c, int first, int last, double* y,
                          double* sensitivities) {
    const int count = last - first + 1;
    if (count <= 0) return;
    const std::size_t columns = sensitivities ? NetworkShapeCount : 0;
    if (!Finite(c)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(y, y + count, nan);
        if (sensitivities) std::fill(sensitivities, sensitivities + count * columns, nan);
        return;
    }
    const double switchAt = static_cast<double>(s.switchIndex) + c.delay;
    const double firstAfter = std::max(static_cast<double>(first), std::ceil(switchAt));
    const int start = firstAfter > static_cast<double>(last) ? last + 1 : static_cast<int>(firstAfter);
    for (int k = first; k < start; ++k) y[k - first] = c.offset;
    if (start > last) {
        if (sensitivities) std::fill(sensitivities, sensitivities + count * columns, 0.0);
        return;
    }

    const double h = s.sampleInterval;
    const double lead = (static_cast<double>(start) - switchAt) * h;
    const double amplitude = c.gain * s.chargeVoltage;
    const int offsetRows = start - first;
    const int rows = last - start + 1;
    double* yAfter = y + offsetRows;
    if (!sensitivities) {
        const NetworkMatrix a = NetworkSystemMatrix(s, c);
        WithRecursion(c, [&](const auto& recursion) { recursion.RunValues(a, h, lead, amplitude, c.offset, rows, yAfter); });
        return;
    }

    // The system matrix and its derivatives with respect to the log of each parameter.
    const CoilModelRow& row = CoilModelOf(c.coil.model);
    std::array<ShapeJet, MaxCoilParameters> v;
    for (int i = 0; i < MaxCoilParameters; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        v[u] = ShapeJet(c.coil.values[u]);
        if (i < row.parameterCount) v[u].v(i) = c.coil.values[u];
    }
    ShapeJet Cx(c.Cx), tau(c.tau), tau2(c.tau2);
    Cx.v(NetworkShapeCx) = c.Cx;
    tau.v(NetworkShapeTau) = c.tau;
    tau2.v(NetworkShapeTau2) = c.tau2;
    const Matrix<ShapeJet> aJet = SystemMatrixOf<ShapeJet>(s, c.coil.model, v, Cx, tau, tau2);
    NetworkMatrix a;
    std::array<NetworkMatrix, JetParameters> da;
    for (int i = 0; i < NetworkStateCount; ++i) {
        for (int j = 0; j < NetworkStateCount; ++j) {
            a(i, j) = aJet(i, j).a;
            for (std::size_t q = 0; q < JetParameters; ++q) da[q](i, j) = aJet(i, j).v(static_cast<int>(q));
        }
    }
    if (!a.allFinite()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(y, y + count, nan);
        std::fill(sensitivities, sensitivities + count * columns, nan);
        return;
    }
    // Zero before the switch instant, and for the parameters the network and the front end do not have.
    for (std::size_t q = 0; q < columns; ++q) {
        double* column = sensitivities + static_cast<std::size_t>(count) * q;
        const bool coil = q < MaxCoilParameters;
        const bool used =
            coil ? static_cast<int>(q) < row.parameterCount : static_cast<int>(q) != NetworkShapeTau2 || c.tau2 > 0.0;
        std::fill(column, column + (used ? offsetRows : count), 0.0);
    }
    double* sAfter = sensitivities + offsetRows;
    const double lag = -h / (c.tau2 > 0.0 ? c.tau2 : c.tau);
    WithRecursion(c, [&](const auto& recursion) {
        recursion.Run(a, da, h, lead, amplitude, c.offset, lag, count, rows, yAfter, sAfter);
    });
}

std::complex<double> NetworkRingingPole(const CircuitSetting& setting, const NetworkCircuit& circuit) {
    const Eigen::EigenSolver<NetworkMatrix> solver(NetworkSystemMatrix(setting, circuit), false);
    if (solver.info() != Eigen::Success) return 0.0;
    std::complex<double> pole = 0.0;
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& lambda : solver.eigenvalues()) {
        if (lambda.imag() > 0.0 && std::abs(lambda) < slowest) {
            slowest = std::abs(lambda);
            pole = lambda;
        }
    }
    return pole;
}

double NetworkRingingFrequency(const CircuitSetting& setting, const NetworkCircuit& circuit) {
    return NetworkRingingPole(setting, circuit).imag() / (2.0 * std::numbers::pi);
}

}  // namespace coilfit::circuit
