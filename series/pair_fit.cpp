#include "series/pair_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <Eigen/Cholesky>
#include <ceres/tiny_solver.h>

#include "circuit/circuit_residual.h"
#include "circuit/covariance.h"

namespace coilfit::series {
namespace {

using circuit::CoilModel;
using circuit::CoilNetwork;
using circuit::NetworkCircuit;

// Scales that bring the records' own parameters to order one: the offset in
// thousandths of the charge; Cx above its floor and tau above its floor on a
// log scale from at least these.
constexpr double OffsetScaleFraction = 1e-3;
constexpr double LeastLoadScaleFraction = 1e-5;  // of Cs
constexpr double LeastFrontEndScaleSamples = 0.01;
// Own parameters of each record: tau, offset, delay, and tau2 where it has a second pole.
constexpr int OwnParameters = 3;
// The solver stops when chi^2 changes by less than this.
constexpr double ChiSquareTolerance = 2e-3;
constexpr double ParameterTolerance = 1e-10;
constexpr double GradientTolerance = 1e-12;
// Step of the central differences of the series values in the log parameters.
constexpr double LogStep = 1e-5;
// A start without a visible rise of the loss: the loss element far from the
// coil's own impedance (core loss: Rp this many times omega L; skin: a
// parallel resistance this share of R).
constexpr double FarLossFactor = 1e3;
constexpr double SmallLossShare = 0.05;
// A corner of the skin network from the readings is kept within these
// factors of the two ringing frequencies.
constexpr double CornerRange = 10.0;
// Matching the networks to both poles: iterations, damping, the largest
// step in a log, and the least sigma (relative) a reading is taken to have.
constexpr int MatchIterations = 30;
constexpr double MatchDamping = 1e-6;
constexpr double MatchLogStep = 1.0;
constexpr double MatchFloor = 1e-9;
// Relative step of the source resistance in its central differences.
constexpr double SourceResistanceStep = 1e-6;

double Omega(const SingleReading& s) { return 2.0 * std::numbers::pi * s.ringingFrequency; }

class PairResidual {
public:
    using Scalar = double;
    enum { NUM_RESIDUALS = Eigen::Dynamic, NUM_PARAMETERS = Eigen::Dynamic };

    PairResidual(std::span<const PairRecordData, 2> records, const CoilNetwork& start, double startCx)
        : records_(records), start_(start) {
        coilCount_ = circuit::CoilModelOf(start.model).parameterCount;
        const double Cs = std::min(records[0].setting.sourceCapacitance, records[1].setting.sourceCapacitance);
        cxFloor_ = circuit::LoadFloorFraction * Cs;
        cxScale_ = std::max(startCx - cxFloor_, LeastLoadScaleFraction * Cs);
        for (std::size_t r = 0; r < 2; ++r) {
            const PairRecordData& d = records[r];
            tauScale_[r] = std::max(d.tau - circuit::MinimumFrontEnd, LeastFrontEndScaleSamples * d.setting.sampleInterval);
            tau2Scale_[r] = std::max(d.tau2 - circuit::MinimumFrontEnd, LeastFrontEndScaleSamples * d.setting.sampleInterval);
            ownCount_[r] = OwnParameters + (d.tau2 > 0.0 ? 1 : 0);
            offsetScale_[r] = OffsetScaleFraction * d.setting.chargeVoltage;
            const std::size_t count = d.rows.empty() ? 0 : static_cast<std::size_t>(d.rows.back() - d.rows.front() + 1);
            model_[r].resize(count);
            sensitivities_[r].resize(count * circuit::NetworkShapeCount);
            total_ += static_cast<int>(d.rows.size());
        }
    }

    int NumResiduals() const { return total_; }
    int NumParameters() const { return coilCount_ + 1 + ownCount_[0] + ownCount_[1]; }
    int CoilCount() const { return coilCount_; }

    Eigen::VectorXd StartVector() const {
        Eigen::VectorXd u = Eigen::VectorXd::Zero(NumParameters());
        for (std::size_t r = 0; r < 2; ++r) {
            const int own = Own(r);
            u(own + 1) = records_[r].offset / offsetScale_[r];
            u(own + 2) = records_[r].delay;
        }
        return u;
    }

    CoilNetwork Coil(const double* u) const {
        CoilNetwork coil = start_;
        for (int i = 0; i < coilCount_; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            coil.values[k] = start_.values[k] * std::exp(u[i]);
        }
        return coil;
    }
    double Cx(const double* u) const { return cxFloor_ + cxScale_ * std::exp(u[coilCount_]); }

    NetworkCircuit Circuit(const double* u, std::size_t r) const {
        const int own = Own(r);
        NetworkCircuit c;
        c.coil = Coil(u);
        c.Cx = Cx(u);
        c.tau = std::min(circuit::MinimumFrontEnd + tauScale_[r] * std::exp(u[own]), circuit::MaximumFrontEnd);
        c.offset = u[own + 1] * offsetScale_[r];
        c.delay = u[own + 2];
        if (ownCount_[r] > OwnParameters) {
            c.tau2 = std::min(circuit::MinimumFrontEnd + tau2Scale_[r] * std::exp(u[own + 3]), circuit::MaximumFrontEnd);
        }
        c.gain = records_[r].gain;
        return c;
    }

    bool operator()(const double* u, double* residuals, double* jacobian) const {
        const std::size_t n = static_cast<std::size_t>(total_);
        std::size_t row = 0;
        for (std::size_t r = 0; r < 2; ++r) {
            const PairRecordData& d = records_[r];
            if (d.rows.empty()) continue;
            const NetworkCircuit c = Circuit(u, r);
            const int first = d.rows.front();
            const std::size_t count = model_[r].size();
            circuit::SampleNetworkCircuit(d.setting, c, first, d.rows.back(), model_[r].data(),
                                          jacobian ? sensitivities_[r].data() : nullptr);
            const double inverse = 1.0 / d.scale;
            for (std::size_t i = 0; i < d.rows.size(); ++i) {
                const std::size_t k = static_cast<std::size_t>(d.rows[i]);
                residuals[row + i] = (model_[r][k - static_cast<std::size_t>(first)] - d.samples[k]) * inverse;
            }
            if (jacobian) {
                // d(model)/du per column: the log parameters of the coil directly,
                // Cx and tau above their floors, the offset on its scale.
                const int own = Own(r);
                const double cxSlope = (c.Cx - cxFloor_) / c.Cx;
                const double tauSlope = c.tau < circuit::MaximumFrontEnd ? (c.tau - circuit::MinimumFrontEnd) / c.tau : 0.0;
                const auto column = [&](int j, int shape, double slope) {
                    double* out = jacobian + n * static_cast<std::size_t>(j) + row;
                    const double* s = sensitivities_[r].data() + count * static_cast<std::size_t>(shape);
                    for (std::size_t i = 0; i < d.rows.size(); ++i) {
                        out[i] = s[static_cast<std::size_t>(d.rows[i] - first)] * slope * inverse;
                    }
                };
                for (int j = 0; j < coilCount_; ++j) column(j, circuit::NetworkShapeCoil0 + j, 1.0);
                column(coilCount_, circuit::NetworkShapeCx, cxSlope);
                column(own, circuit::NetworkShapeTau, tauSlope);
                double* offset = jacobian + n * static_cast<std::size_t>(own + 1) + row;
                std::fill(offset, offset + d.rows.size(), offsetScale_[r] * inverse);
                column(own + 2, circuit::NetworkShapeDelay, 1.0);
                if (ownCount_[r] > OwnParameters) {
                    const double tau2Slope =
                        c.tau2 < circuit::MaximumFrontEnd ? (c.tau2 - circuit::MinimumFrontEnd) / c.tau2 : 0.0;
                    column(own + 3, circuit::NetworkShapeTau2, tau2Slope);
                }
                // The other record's own parameters do not reach this one.
                const int other = Own(1 - r);
                for (int j = other; j < other + ownCount_[1 - r]; ++j) {
                    double* out = jacobian + n * static_cast<std::size_t>(j) + row;
                    std::fill(out, out + d.rows.size(), 0.0);
                }
            }
            row += d.rows.size();
        }
        return true;
    }

    // d(residuals)/d(R0) (per ohm) and d(residuals)/d(gain) of both records
    // at u, stacked as the residuals are: the set-up both records share. The
    // gain scales the whole response; R0 by central differences.
    Eigen::MatrixXd SetupColumns(const double* u) const {
        Eigen::MatrixXd columns = Eigen::MatrixXd::Zero(total_, 2);
        Eigen::Index row = 0;
        for (std::size_t r = 0; r < 2; ++r) {
            const PairRecordData& d = records_[r];
            if (d.rows.empty()) continue;
            const NetworkCircuit c = Circuit(u, r);
            const int first = d.rows.front(), last = d.rows.back();
            const std::size_t count = model_[r].size();
            std::vector<double> y(count), up(count), down(count);
            circuit::SampleNetworkCircuit(d.setting, c, first, last, y.data(), nullptr);
            const double h = SourceResistanceStep * d.setting.sourceResistance;
            circuit::CircuitSetting shifted = d.setting;
            shifted.sourceResistance = d.setting.sourceResistance + h;
            circuit::SampleNetworkCircuit(shifted, c, first, last, up.data(), nullptr);
            shifted.sourceResistance = d.setting.sourceResistance - h;
            circuit::SampleNetworkCircuit(shifted, c, first, last, down.data(), nullptr);
            const double inverse = 1.0 / d.scale;
            for (std::size_t i = 0; i < d.rows.size(); ++i, ++row) {
                const std::size_t k = static_cast<std::size_t>(d.rows[i] - first);
                columns(row, 0) = (up[k] - down[k]) / (2.0 * h) * inverse;
                columns(row, 1) = (y[k] - c.offset) / c.gain * inverse;
            }
        }
        return columns;
    }

private:
    int Own(std::size_t r) const { return coilCount_ + 1 + (r == 0 ? 0 : ownCount_[0]); }

    std::span<const PairRecordData, 2> records_;
    CoilNetwork start_;
    int coilCount_ = 0;
    int total_ = 0;
    double cxFloor_ = 0.0, cxScale_ = 0.0;
    std::array<double, 2> tauScale_{}, tau2Scale_{}, offsetScale_{};
    std::array<int, 2> ownCount_{};
    mutable std::array<std::vector<double>, 2> model_, sensitivities_;
};

// (J'J)^-1 of the column-scaled Jacobian as the circuit fit's pseudo-inverse,
// carried back to u.
Eigen::MatrixXd CovarianceOf(const Eigen::MatrixXd& jacobian) {
    const Eigen::Index m = jacobian.cols();
    Eigen::VectorXd norms = jacobian.colwise().norm();
    Eigen::MatrixXd J = jacobian;
    for (Eigen::Index j = 0; j < m; ++j) {
        if (norms(j) > 0.0) J.col(j) /= norms(j);
    }
    Eigen::MatrixXd cov = circuit::NormalPseudoInverse(J);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = 0; j < m; ++j) {
            const double si = norms(i) > 0.0 ? 1.0 / norms(i) : 0.0;
            const double sj = norms(j) > 0.0 ? 1.0 / norms(j) : 0.0;
            cov(i, j) *= si * sj;
        }
    }
    return cov;
}

// The sandwich (J'J)^-1 M (J'J)^-1, M summed over blocks of each record,
// sum_b (sum_(i in b) r_i J_i)' (sum_(i in b) r_i J_i): residuals correlated
// within a block (a front end or a coil that no model holds exactly) count
// as they are, where s^2 (J'J)^-1 takes them for white noise.
Eigen::MatrixXd SandwichOf(std::span<const PairRecordData, 2> records, const Eigen::MatrixXd& J,
                           const Eigen::VectorXd& r, const Eigen::MatrixXd& cov) {
    const Eigen::Index m = J.cols();
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(m, m);
    Eigen::Index row = 0;
    for (const PairRecordData& d : records) {
        Eigen::RowVectorXd block = Eigen::RowVectorXd::Zero(m);
        long current = -1;
        for (const int k : d.rows) {
            const long b = static_cast<long>(std::floor(k / d.blockSamples));
            if (b != current) {
                meat += block.transpose() * block;
                block.setZero();
                current = b;
            }
            block += r(row) * J.row(row);
            ++row;
        }
        meat += block.transpose() * block;
    }
    return cov * meat * cov;
}

// The series values of the coil at omega and their sigma: the gradient in
// the coil's log parameters by central differences, through their
// covariance (the plain one or the sandwich, whichever is wider).
EffectiveValue EffectiveAt(const PairResidual& residual, const Eigen::VectorXd& u, const Eigen::MatrixXd& plain,
                           const Eigen::MatrixXd& sandwich, const Eigen::MatrixXd& setupShifts, double frequency) {
    const double omega = 2.0 * std::numbers::pi * frequency;
    const circuit::SeriesValues at = circuit::EffectiveSeries(residual.Coil(u.data()), omega);
    const int n = residual.CoilCount();
    Eigen::VectorXd gL(n), gR(n);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd up = u, down = u;
        up(i) += LogStep;
        down(i) -= LogStep;
        const circuit::SeriesValues a = circuit::EffectiveSeries(residual.Coil(up.data()), omega);
        const circuit::SeriesValues b = circuit::EffectiveSeries(residual.Coil(down.data()), omega);
        gL(i) = (a.L - b.L) / (2.0 * LogStep);
        gR(i) = (a.R - b.R) / (2.0 * LogStep);
    }
    const Eigen::MatrixXd c = plain.topLeftCorner(n, n), w = sandwich.topLeftCorner(n, n);
    EffectiveValue e;
    e.L = at.L;
    e.R = at.R;
    // The set-up's part: each held parameter's shift of the coil's logs, through the gradient.
    const Eigen::VectorXd heldL = setupShifts.topRows(n).transpose() * gL;
    const Eigen::VectorXd heldR = setupShifts.topRows(n).transpose() * gR;
    e.sigmaL = std::sqrt(std::max({gL.dot(c * gL), gL.dot(w * gL), 0.0}) + heldL.squaredNorm());
    e.sigmaR = std::sqrt(std::max({gR.dot(c * gR), gR.dot(w * gR), 0.0}) + heldR.squaredNorm());
    e.ringingFrequency = frequency;
    return e;
}

bool Finite(const JointFit& f) {
    bool finite = std::isfinite(f.chiSquare) && std::isfinite(f.Cx);
    for (const EffectiveValue& e : f.effective) {
        finite = finite && std::isfinite(e.L) && std::isfinite(e.R) && std::isfinite(e.sigmaL) &&
                 std::isfinite(e.sigmaR) && e.ringingFrequency > 0.0;
    }
    return finite;
}

// Each record's lumped coil at its pole, Z = R + s L, against the network's
// impedance there; the real parts over sigma R, the imaginary over omega
// sigma L, so that the better-read part weighs more.
Eigen::Vector4d PoleMisfit(const CoilNetwork& coil, const std::array<SingleReading, 2>& singles) {
    Eigen::Vector4d r;
    for (std::size_t k = 0; k < 2; ++k) {
        const SingleReading& s = singles[k];
        const std::complex<double> d = circuit::CoilImpedanceAt(coil, s.pole) - (s.R + s.pole * s.L);
        const double sigmaRe = std::max(s.sigmaR, MatchFloor * std::abs(s.R) + MatchFloor);
        const double sigmaIm = s.pole.imag() * std::max(s.sigmaL, MatchFloor * s.L);
        r(static_cast<Eigen::Index>(2 * k)) = d.real() / sigmaRe;
        r(static_cast<Eigen::Index>(2 * k + 1)) = d.imag() / sigmaIm;
    }
    return r;
}

// Gauss-Newton with a little damping in the logs of the network's
// parameters, from `coil`; the network that matches both poles better,
// or `coil` itself.
CoilNetwork MatchPoles(const CoilNetwork& coil, const std::array<SingleReading, 2>& singles) {
    const int n = circuit::CoilModelOf(coil.model).parameterCount;
    CoilNetwork best = coil;
    Eigen::Vector4d misfit = PoleMisfit(best, singles);
    if (!misfit.allFinite()) return coil;
    for (int iteration = 0; iteration < MatchIterations; ++iteration) {
        Eigen::Matrix<double, 4, Eigen::Dynamic> J(4, n);
        for (int i = 0; i < n; ++i) {
            CoilNetwork up = best, down = best;
            up.values[static_cast<std::size_t>(i)] *= std::exp(LogStep);
            down.values[static_cast<std::size_t>(i)] *= std::exp(-LogStep);
            J.col(i) = (PoleMisfit(up, singles) - PoleMisfit(down, singles)) / (2.0 * LogStep);
        }
        Eigen::MatrixXd normal = J.transpose() * J;
        normal.diagonal() *= 1.0 + MatchDamping;
        const Eigen::VectorXd step = normal.ldlt().solve(-J.transpose() * misfit);
        if (!step.allFinite()) break;
        CoilNetwork next = best;
        for (int i = 0; i < n; ++i) {
            next.values[static_cast<std::size_t>(i)] *= std::exp(std::clamp(step(i), -MatchLogStep, MatchLogStep));
        }
        const Eigen::Vector4d nextMisfit = PoleMisfit(next, singles);
        if (!nextMisfit.allFinite() || nextMisfit.squaredNorm() >= misfit.squaredNorm()) break;
        best = next;
        misfit = nextMisfit;
    }
    return best;
}

}  // namespace

CoilNetwork StartNetwork(CoilModel model, const std::array<SingleReading, 2>& singles) {
    // hi: the record that rings faster (the smaller capacitor).
    const bool firstFaster = singles[0].ringingFrequency >= singles[1].ringingFrequency;
    const SingleReading& hi = firstFaster ? singles[0] : singles[1];
    const SingleReading& lo = firstFaster ? singles[1] : singles[0];
    const double wHi = Omega(hi), wLo = Omega(lo);
    // Between the two readings, by their weights.
    const auto weighted = [](double a, double sa, double b, double sb) {
        const double wa = sa > 0.0 ? 1.0 / (sa * sa) : 1.0, wb = sb > 0.0 ? 1.0 / (sb * sb) : 1.0;
        return (wa * a + wb * b) / (wa + wb);
    };
    const double L = weighted(hi.L, hi.sigmaL, lo.L, lo.sigmaL);
    const double R = std::max(weighted(hi.R, hi.sigmaR, lo.R, lo.sigmaR), SmallLossShare * std::abs(hi.R) + 1e-6);
    CoilNetwork coil;
    coil.model = model;
    const double dR = hi.R - lo.R, dL = lo.L - hi.L;
    switch (model) {
        case CoilModel::Lumped: coil.values = {L, R, 0.0, 0.0}; break;
        case CoilModel::CoreLoss: {
            // R(w) = R + w^2 L^2 / Rp for Rp >> w L.
            double Rp = FarLossFactor * wHi * L;
            double Rs = R;
            if (dR > 0.0) {
                Rp = std::min(L * L * (wHi * wHi - wLo * wLo) / dR, Rp);
                Rs = std::max(lo.R - wLo * wLo * L * L / Rp, SmallLossShare * lo.R);
            }
            coil.values = {hi.L, std::max(Rs, 1e-6), Rp, 0.0};
            break;
        }
        case CoilModel::Skin: {
            // With x = w / wc: R(w) = Rdc + Rac x^2 / (1 + x^2), L(w) = Lm + Lac / (1 + x^2), and
            // Lac = Rac / wc, so that wc = dR / dL between the two readings.
            const double middle = std::sqrt(wHi * wLo);
            double corner = middle;
            if (dR > 0.0 && dL > 0.0) corner = std::clamp(dR / dL, wLo / CornerRange, wHi * CornerRange);
            const double xHi = wHi / corner, xLo = wLo / corner;
            const double rise = xHi * xHi / (1.0 + xHi * xHi) - xLo * xLo / (1.0 + xLo * xLo);
            double Rac = dR > 0.0 && rise > 0.0 ? dR / rise : SmallLossShare * std::max(R, 1e-3);
            double Lac = Rac / corner;
            double Lm = hi.L - Lac / (1.0 + xHi * xHi);
            if (!(Lm > 0.5 * hi.L)) {
                // A corner that would take most of L: keep the parallel pair small.
                Lac = SmallLossShare * hi.L;
                Rac = Lac * corner;
                Lm = hi.L - Lac / (1.0 + xHi * xHi);
            }
            const double Rdc = std::max(hi.R - Rac * xHi * xHi / (1.0 + xHi * xHi), SmallLossShare * std::max(lo.R, 1e-3));
            coil.values = {Lm, Rdc, Rac, Lac};
            break;
        }
    }
    const bool poles = singles[0].pole != 0.0 && singles[1].pole != 0.0;
    return model != CoilModel::Lumped && poles ? MatchPoles(coil, singles) : coil;
}

// The shift of u that one sigma of each of the set-up's held parameters
// causes, d = -(J'J)^+ J' J_c sigma_c, one column each (none without a sigma).
Eigen::MatrixXd SetupShifts(const PairResidual& residual, const Eigen::VectorXd& u, const Eigen::MatrixXd& J,
                            const Eigen::MatrixXd& inverse, const circuit::CircuitSetup& setup) {
    const Eigen::Vector2d sigma(std::max(setup.sigmaSourceResistance, 0.0), std::max(setup.sigmaGain, 0.0));
    if (!(sigma.maxCoeff() > 0.0)) return Eigen::MatrixXd::Zero(u.size(), 0);
    const Eigen::MatrixXd columns = residual.SetupColumns(u.data());
    Eigen::MatrixXd shifts = -inverse * (J.transpose() * columns) * sigma.asDiagonal();
    if (!shifts.allFinite()) shifts.setZero();
    return shifts;
}

struct JointRun::State {
    State(std::span<const PairRecordData, 2> data, const CoilNetwork& start, double startCx, const JointOptions& o)
        : records(data), model(start.model), residual(data, start, startCx), u(residual.StartVector()), options(o) {
        solver.options.function_tolerance = ChiSquareTolerance;
        solver.options.parameter_tolerance = ParameterTolerance;
        solver.options.gradient_tolerance = GradientTolerance;
    }
    std::span<const PairRecordData, 2> records;
    CoilModel model;
    PairResidual residual;
    Eigen::VectorXd u;
    JointOptions options;
    ceres::TinySolver<PairResidual> solver;
    int iterations = 0;
    bool going = true;      // the solver stopped at the end of a stretch, not converged
    double cost = 0.0;      // half chi^2 at u, once solved
    bool solved = false;

    double Penalty() const {
        return residual.NumParameters() * std::log(static_cast<double>(std::max(residual.NumResiduals(), 1)));
    }
};

JointRun::JointRun(std::span<const PairRecordData, 2> records, const CoilNetwork& start, double startCx,
                   const JointOptions& options)
    : state_(std::make_unique<State>(records, start, startCx, options)) {}
JointRun::~JointRun() = default;
JointRun::JointRun(JointRun&&) noexcept = default;
JointRun& JointRun::operator=(JointRun&&) noexcept = default;

void JointRun::RunTo(int iterations) {
    State& s = *state_;
    const int limit = std::min(std::max(iterations, 1), std::max(s.options.maxIterations, 1));
    const int stretch = std::max(s.options.stretchIterations, 1);
    // In stretches, each from the last one's solution with the damping anew.
    while (s.going && s.iterations < limit) {
        s.solver.options.max_num_iterations = std::min(stretch, limit - s.iterations);
        const auto& summary = s.solver.Solve(s.residual, &s.u);
        s.iterations += summary.iterations;
        s.cost = summary.final_cost;
        s.solved = true;
        s.going = summary.status == ceres::TinySolver<PairResidual>::HIT_MAX_ITERATIONS;
    }
}

bool JointRun::Converged() const { return state_->solved && !state_->going; }

int JointRun::Iterations() const { return state_->iterations; }

double JointRun::Criterion(double priceShare) const {
    return 2.0 * state_->cost + priceShare * state_->Penalty();
}

JointFit JointRun::Finish(const circuit::CircuitSetup& setup) const {
    const State& s = *state_;
    const PairResidual& residual = s.residual;
    const Eigen::VectorXd& u = s.u;
    JointFit fit;
    fit.model = s.model;
    fit.iterations = s.iterations;
    fit.iterationLimitReached = s.going;
    const int n = residual.NumResiduals(), m = residual.NumParameters();
    Eigen::VectorXd r(n);
    Eigen::MatrixXd J(n, m);
    residual(u.data(), r.data(), J.data());
    fit.chiSquare = r.squaredNorm();
    fit.parameterCount = m;
    fit.sampleCount = n;
    fit.bic = fit.chiSquare + s.Penalty();
    fit.coil = residual.Coil(u.data());
    fit.Cx = residual.Cx(u.data());
    // Misfit beyond the noise widens the covariance as the reduced chi-square says.
    const double reduced = fit.chiSquare / std::max(n - m, 1);
    const Eigen::MatrixXd inverse = CovarianceOf(J);
    const Eigen::MatrixXd cov = inverse * std::max(reduced, 1.0);
    const Eigen::MatrixXd sandwich = SandwichOf(s.records, J, r, inverse);
    const Eigen::MatrixXd setupShifts = SetupShifts(residual, u, J, inverse, setup);
    for (std::size_t k = 0; k < 2; ++k) {
        const NetworkCircuit c = residual.Circuit(u.data(), k);
        fit.tau[k] = c.tau;
        fit.tau2[k] = c.tau2;
        fit.offset[k] = c.offset;
        fit.delay[k] = c.delay;
        fit.effective[k] = EffectiveAt(residual, u, cov, sandwich, setupShifts,
                                       circuit::NetworkRingingFrequency(s.records[k].setting, c));
    }
    fit.usable = Finite(fit);
    return fit;
}

JointFit FitJoint(std::span<const PairRecordData, 2> records, const CoilNetwork& start, double startCx,
                  const JointOptions& options, const circuit::CircuitSetup& setup) {
    JointRun run(records, start, startCx, options);
    run.RunTo(options.maxIterations);
    return run.Finish(setup);
}

}  // namespace coilfit::series
