/*
 * Checks the circuit residual on synthetic records, with no measured data. Each test builds a
 * record from known parameters, wraps it with its exclusion flags in FitSamples and hands that to
 * CircuitResidual, or to SolveBounded in the last test. The full Jacobian is first held against
 * finite differences; the projected equations are then held against that Jacobian, so a failure in
 * the first test puts the second in doubt as well. The third test concerns state that one residual
 * object carries between calls, and the last runs a whole fit.
 */
#include "circuit/circuit_residual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>

#include "common/constants.h"

namespace coilfit::circuit {
namespace {

// The interval is 5 ns. With the 100 uH of Truth() and 10 nF, the ringing runs near 1 / sqrt(1e-4
// * 1e-8) = 1e6 rad/s, about 1257 samples per period. A 1500-sample record switched at 100
// therefore holds a little over one period, and a 3000-sample one a little over two.
CircuitSetting Setting() {
    CircuitSetting s;
    s.sampleInterval = 1.0 / 200e6;
    s.chargeVoltage = 1000.0;
    s.sourceCapacitance = 10e-9;
    s.sourceResistance = coilfit::SourceResistance;
    s.switchIndex = 100;
    return s;
}

// Every parameter is nonzero, the second pole, offset, delay and gain included, so none of them
// drops out of the model. The two time constants also differ from each other.
CircuitParameters Truth() {
    CircuitParameters p;
    p.L = 100e-6;
    p.R = 0.5;
    p.Cx = 100e-12;
    p.tau = 3.2e-9;
    p.tau2 = 1.1e-9;
    p.offset = 0.25;
    p.delay = 0.3;
    p.gain = 0.97;
    return p;
}

// A noise-free record of `truth` with the source resistance `R0`.
std::vector<double> Record(const CircuitParameters& truth, double R0, int count) {
    // Only this local copy gets R0. Residuals built from Setting() keep the usual source
    // resistance, which is how a test makes record and model disagree.
    CircuitSetting s = Setting();
    s.sourceResistance = R0;
    std::vector<double> y(static_cast<std::size_t>(count));
    // The last index is inclusive, so count samples end at count - 1 and fill y exactly.
    SampleCircuit(s, truth, 0, count - 1, y.data(), nullptr);
    return y;
}

// Every fit parameter's column of the Jacobian, through its scaling, against
// central differences of the residual, at a point off the record's truth.
TEST(CircuitResidual, JacobianMatchesDifferences) {
    const int count = 1500;
    const std::vector<double> y = Record(Truth(), 12.0, count);
    const std::vector<unsigned char> excluded(y.size(), 0);
    // After the flags come the first and last sample, both inclusive, and the noise rms in volts.
    const FitSamples data{y, excluded, 0, count - 1, 0.5};
    CircuitParameters start = Truth();
    start.L *= 1.02;
    start.tau2 = 1.4e-9;
    const std::vector<FitParameter> free{FitParameter::LogInductance, FitParameter::LoopResistance,
                                         FitParameter::LoadCapacitance, FitParameter::FrontEnd,
                                         FitParameter::FrontEnd2, FitParameter::Offset,
                                         FitParameter::Delay, FitParameter::Gain,
                                         FitParameter::SourceResistance};
    const CircuitResidual residual(Setting(), data, start, free);
    const Eigen::VectorXd u = residual.StartVector();
    const int n = residual.NumResiduals(), m = residual.NumParameters();
    Eigen::VectorXd r(n), up(n), down(n);
    Eigen::MatrixXd J(n, m);
    ASSERT_TRUE(residual(u.data(), r.data(), J.data()));
    for (int j = 0; j < m; ++j) {
        // The step is relative for large entries and absolute for small ones: an entry of 5 moves
        // by 5e-4, an entry of 0 by 1e-4 rather than not at all.
        const double step = 1e-4 * std::max(std::abs(u(j)), 1.0);
        Eigen::VectorXd a = u, b = u;
        a(j) += step;
        b(j) -= step;
        residual(a.data(), up.data(), nullptr);
        residual(b.data(), down.data(), nullptr);
        // The truncation error of a central difference falls with the square of the step, which
        // leaves room under the 1e-5 bound below.
        const Eigen::VectorXd difference = (up - down) / (2.0 * step);
        // The next bound is relative to the column's largest entry, so a column of zeros would
        // give it no scale.
        EXPECT_GT(J.col(j).norm(), 0.0) << "parameter " << j;
        EXPECT_LT((difference - J.col(j)).lpNorm<Eigen::Infinity>(), 1e-5 * J.col(j).lpNorm<Eigen::Infinity>())
            << "parameter " << j;
    }
}

// The projected normal equations are those of the whole Jacobian with the
// offset's and the gain's columns projected out, at the best offset and
// gain: J' P J and J' r, and the residual is orthogonal to those columns.
TEST(CircuitResidual, ProjectedEquationsAreTheWholeJacobiansProjected) {
    const int count = 1500;
    std::vector<double> y = Record(Truth(), coilfit::SourceResistance, count);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] += 0.3 * std::sin(0.37 * static_cast<double>(k));  // no exact fit
    std::vector<unsigned char> excluded(y.size(), 0);
    excluded[700] = excluded[701] = 1;  // rows left out inside a block
    const FitSamples data{y, excluded, 0, count - 1, 0.5};
    CircuitParameters start = Truth();
    start.L *= 1.01;
    // Offset and gain sit at different places among the other parameters, so a mix-up between
    // positions in the full vector and in the reduced equations shows. In the second case they are
    // entries 1 and 3, leaving 0, 2 and 4.
    const struct {
        const char* name;
        std::vector<FitParameter> free;
    } cases[] = {
        {"offset", {FitParameter::LogInductance, FitParameter::LoopResistance, FitParameter::LoadCapacitance,
                    FitParameter::FrontEnd, FitParameter::Offset, FitParameter::Delay}},
        {"offset and gain", {FitParameter::LogInductance, FitParameter::Gain, FitParameter::FrontEnd,
                             FitParameter::Offset, FitParameter::LoopResistance}},
        {"gain alone", {FitParameter::Gain, FitParameter::LogInductance, FitParameter::FrontEnd2}},
    };
    for (const auto& c : cases) {
        const CircuitResidual residual(Setting(), data, start, c.free);
        Eigen::VectorXd u = residual.StartVector();
        ProjectedEquations eq;
        // Project has to run before the plain evaluation below: the test relies on it leaving the
        // best offset and gain in u, where the residual and Jacobian are then taken.
        const double cost = residual.Project(u.data(), &eq);
        const int n = residual.NumResiduals(), m = residual.NumParameters();
        Eigen::VectorXd r(n);
        Eigen::MatrixXd J(n, m);
        residual(u.data(), r.data(), J.data());
        EXPECT_NEAR(cost, 0.5 * r.squaredNorm(), 1e-9 * cost) << c.name;
        const std::vector<int>& nonlinear = residual.Nonlinear();
        // Columns are gathered in the order of Nonlinear(), because the rows and columns of eq.JtJ
        // are compared with them entry by entry.
        Eigen::MatrixXd D(n, static_cast<Eigen::Index>(nonlinear.size()));
        for (std::size_t a = 0; a < nonlinear.size(); ++a) D.col(static_cast<Eigen::Index>(a)) = J.col(nonlinear[a]);
        std::vector<int> linear;
        for (int j = 0; j < m; ++j) {
            if (std::find(nonlinear.begin(), nonlinear.end(), j) == nonlinear.end()) linear.push_back(j);
        }
        Eigen::MatrixXd Phi(n, static_cast<Eigen::Index>(linear.size()));
        for (std::size_t a = 0; a < linear.size(); ++a) Phi.col(static_cast<Eigen::Index>(a)) = J.col(linear[a]);
        // This applies P = I - Phi (Phi' Phi)^-1 Phi' to D without forming the n by n matrix. P is
        // symmetric and P P = P, so the product of projected with itself equals D' P D.
        const Eigen::MatrixXd projected = D - Phi * (Phi.transpose() * Phi).ldlt().solve(Phi.transpose() * D);
        const Eigen::MatrixXd expected = projected.transpose() * projected;
        EXPECT_LT((eq.JtJ - expected).cwiseAbs().maxCoeff(), 1e-8 * expected.cwiseAbs().maxCoeff()) << c.name;
        // D needs no projection here: r is already orthogonal to Phi, so P r = r and D' P r = D'
        // r.
        const Eigen::VectorXd gradient = D.transpose() * r;
        // The sums in D' r can cancel almost to nothing, so the bound scales with the sum of
        // absolute products instead of with the gradient itself.
        EXPECT_LT((eq.Jtr - gradient).cwiseAbs().maxCoeff(), 1e-6 * (D.cwiseAbs().transpose() * r.cwiseAbs()).maxCoeff())
            << c.name;
        EXPECT_LT((Phi.transpose() * r).cwiseAbs().maxCoeff(), 1e-8 * (Phi.cwiseAbs().transpose() * r.cwiseAbs()).maxCoeff())
            << c.name;
    }
}

// The model and its sums kept from one evaluation for the next at the same
// point: the cost and the normal equations are those of a fresh residual,
// bit for bit, whatever was evaluated before (another point, the cost alone
// at this one, the plain residuals or the whole Jacobian elsewhere).
TEST(CircuitResidual, EarlierEvaluationsLeaveTheEquationsAlone) {
    const int count = 900;
    std::vector<double> y = Record(Truth(), coilfit::SourceResistance, count);
    // The ripple is deterministic, so both residual objects see the same data, and it keeps the
    // cost away from zero.
    for (std::size_t k = 0; k < y.size(); ++k) y[k] += 0.3 * std::sin(0.37 * static_cast<double>(k));
    const std::vector<unsigned char> excluded(y.size(), 0);
    const FitSamples data{y, excluded, 0, count - 1, 0.5};
    enum Step { CostHere, CostElsewhere, ResidualsElsewhere, JacobianElsewhere };
    const struct {
        const char* name;
        std::vector<FitParameter> free;
        std::vector<Step> before;
    } cases[] = {
        {"cost here first", {FitParameter::LogInductance, FitParameter::Offset, FitParameter::Gain}, {CostHere}},
        {"elsewhere, then here", {FitParameter::LogInductance, FitParameter::Offset}, {CostElsewhere, CostHere}},
        {"here, then elsewhere", {FitParameter::LogInductance, FitParameter::Offset}, {CostHere, CostElsewhere}},
        {"residuals elsewhere", {FitParameter::LogInductance, FitParameter::Gain}, {CostHere, ResidualsElsewhere}},
        {"Jacobian elsewhere", {FitParameter::LogInductance, FitParameter::Offset}, {CostHere, JacobianElsewhere}},
    };
    for (const auto& c : cases) {
        const CircuitResidual fresh(Setting(), data, Truth(), c.free);
        Eigen::VectorXd u = fresh.StartVector();
        // Every case lists LogInductance first, so one index serves them all; 0.01 here and -0.02
        // below give two distinct points.
        u(0) = 0.01;
        ProjectedEquations expected;
        // Project may write to the vector it is given, so it gets a copy and u stays the common
        // starting point.
        Eigen::VectorXd at = u;
        const double expectedCost = fresh.Project(at.data(), &expected);

        const CircuitResidual residual(Setting(), data, Truth(), c.free);
        Eigen::VectorXd elsewhere = u;
        elsewhere(0) = -0.02;
        const int n = residual.NumResiduals(), m = residual.NumParameters();
        Eigen::VectorXd r(n);
        Eigen::MatrixXd J(n, m);
        for (const Step step : c.before) {
            Eigen::VectorXd v = step == CostHere ? u : elsewhere;
            if (step == ResidualsElsewhere || step == JacobianElsewhere) {
                residual(v.data(), r.data(), step == JacobianElsewhere ? J.data() : nullptr);
            } else {
                // A null pointer asks for the cost alone, so the later call for equations at the
                // same point must still supply them in full.
                residual.Project(v.data(), nullptr);
            }
        }
        ProjectedEquations eq;
        at = u;
        // Exact equality is intended: a tolerance would hide a sum left over from another point.
        EXPECT_EQ(residual.Project(at.data(), &eq), expectedCost) << c.name;
        EXPECT_EQ(eq.offset, expected.offset) << c.name;
        EXPECT_EQ(eq.gain, expected.gain) << c.name;
        EXPECT_TRUE(eq.JtJ == expected.JtJ) << c.name;
        EXPECT_TRUE(eq.Jtr == expected.Jtr) << c.name;
    }
}

// Calibration: with L, R and the front end known, the source resistance and
// the gain come back from a record made with another R0 than the setting's.
TEST(CircuitResidual, SolvesForTheSourceResistance) {
    const int count = 3000;
    const CircuitParameters truth = Truth();
    const std::vector<double> y = Record(truth, 12.5, count);
    const std::vector<unsigned char> excluded(y.size(), 0);
    const FitSamples data{y, excluded, 0, count - 1, 0.01};
    // L, R and the front end start at their true values and stay out of the free list. R and R0
    // act as a sum in the decay, here 0.5 + 12.5 = 13 ohm, so a fixed R lets the decay determine
    // R0.
    CircuitParameters start = truth;
    start.gain = 1.0;
    start.offset = 0.0;
    const BoundedFit fit = SolveBounded(
        Setting(), data, start, {FitParameter::SourceResistance, FitParameter::Gain, FitParameter::Offset}, 60);
    // The fitted source resistance is returned in the setting, not among the circuit parameters.
    EXPECT_NEAR(fit.setting.sourceResistance, 12.5, 1e-6);
    EXPECT_NEAR(fit.parameters.gain, truth.gain, 1e-8);
    EXPECT_NEAR(fit.parameters.offset, truth.offset, 1e-6);
    EXPECT_EQ(fit.parameters.R, truth.R);  // R0 moves alone
    EXPECT_FALSE(fit.summary.iterationLimitReached);
}

}  // namespace
}  // namespace coilfit::circuit
