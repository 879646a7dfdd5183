#include "circuit/coil_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "circuit/ringing_frequency.h"
#include "common/constants.h"

namespace coilfit::circuit {
namespace {

constexpr int First = 90, Last = 1400;
constexpr int Count = Last - First + 1;

CircuitSetting Setting() {
    CircuitSetting s;
    s.sampleInterval = 1.0 / 100e6;
    s.chargeVoltage = 800.0;
    s.sourceCapacitance = 10e-9;
    s.sourceResistance = coilfit::SourceResistance;
    s.switchIndex = 100;
    return s;
}

NetworkCircuit Circuit(CoilModel model) {
    NetworkCircuit c;
    c.coil.model = model;
    switch (model) {
        case CoilModel::Lumped: c.coil.values = {100e-6, 0.8, 0.0, 0.0}; break;
        case CoilModel::CoreLoss: c.coil.values = {100e-6, 0.8, 2000.0, 0.0}; break;
        case CoilModel::Skin: c.coil.values = {95e-6, 0.6, 1.5, 5e-6}; break;
    }
    c.Cx = 120e-12;
    c.tau = 3.2e-9;
    c.offset = 0.4;
    c.delay = 0.3;
    c.gain = 1.002;
    return c;
}

double LargestOf(const double* v, int n) {
    double m = 0.0;
    for (int k = 0; k < n; ++k) m = std::max(m, std::abs(v[k]));
    return m;
}

// The lumped network is the circuit fit's own model: the same record, and
// its sensitivities are those of the model in L, R, Cx, tau and tau2 times
// the parameter (they are taken in the logs), with one front-end pole or two.
TEST(CoilNetwork, LumpedCoilIsTheCircuitModel) {
    for (const double tau2 : {0.0, 2.5e-9}) {
        SCOPED_TRACE(tau2);
        const CircuitSetting s = Setting();
        NetworkCircuit c = Circuit(CoilModel::Lumped);
        c.tau2 = tau2;
        CircuitParameters p;
        p.L = c.coil.values[0];
        p.R = c.coil.values[1];
        p.Cx = c.Cx;
        p.tau = c.tau;
        p.tau2 = c.tau2;
        p.offset = c.offset;
        p.delay = c.delay;
        p.gain = c.gain;
        std::vector<double> y(Count), dy(Count * ShapeParameterCount), net(Count), dnet(Count * NetworkShapeCount);
        SampleCircuit(s, p, First, Last, y.data(), dy.data());
        SampleNetworkCircuit(s, c, First, Last, net.data(), dnet.data());
        const struct {
            int model, network;
            double factor;
        } columns[] = {{ShapeL, NetworkShapeCoil0, p.L},
                       {ShapeR, NetworkShapeCoil0 + 1, p.R},
                       {ShapeCx, NetworkShapeCx, p.Cx},
                       {ShapeTau, NetworkShapeTau, p.tau},
                       {ShapeTau2, NetworkShapeTau2, p.tau2},
                       {ShapeDelay, NetworkShapeDelay, 1.0}};
        for (int k = 0; k < Count; ++k) EXPECT_NEAR(net[k], y[k], 1e-9 * s.chargeVoltage) << k;
        for (const auto& col : columns) {
            if (col.factor == 0.0) {
                // Without a second pole its column is zero.
                const double* network = dnet.data() + Count * col.network;
                EXPECT_EQ(LargestOf(network, Count), 0.0);
                continue;
            }
            const double* model = dy.data() + Count * col.model;
            const double* network = dnet.data() + Count * col.network;
            const double scale = LargestOf(model, Count) * col.factor;
            for (int k = 0; k < Count; ++k) ASSERT_NEAR(network[k], model[k] * col.factor, 1e-7 * scale) << col.network << ' ' << k;
        }
        EXPECT_NEAR(NetworkRingingFrequency(s, c), RingingFrequency(s, p), 1e-9 * RingingFrequency(s, p));
    }
}

// Every column against central differences of the record in that
// parameter's log (the delay in samples), for every network, with a front
// end of one pole and of two.
TEST(CoilNetwork, SensitivitiesAreTheDerivativesOfTheRecord) {
    const CircuitSetting s = Setting();
    constexpr double Step = 1e-6;
    for (const double tau2 : {0.0, 2.5e-9}) {
        for (const CoilModelRow& row : CoilModels) {
            SCOPED_TRACE(std::string(row.code) + (tau2 > 0.0 ? ", two poles" : ", one pole"));
            NetworkCircuit c = Circuit(row.model);
            c.tau2 = tau2;
            std::vector<double> y(Count), d(Count * NetworkShapeCount), up(Count), down(Count);
            SampleNetworkCircuit(s, c, First, Last, y.data(), d.data());
            std::vector<int> shapes;
            for (int i = 0; i < row.parameterCount; ++i) shapes.push_back(NetworkShapeCoil0 + i);
            shapes.insert(shapes.end(), {NetworkShapeCx, NetworkShapeTau, NetworkShapeDelay});
            if (tau2 > 0.0) shapes.push_back(NetworkShapeTau2);
            for (const int shape : shapes) {
                NetworkCircuit a = c, b = c;
                const auto shift = [&](NetworkCircuit& x, double by) {
                    if (shape == NetworkShapeCx) x.Cx *= std::exp(by);
                    else if (shape == NetworkShapeTau) x.tau *= std::exp(by);
                    else if (shape == NetworkShapeTau2) x.tau2 *= std::exp(by);
                    else if (shape == NetworkShapeDelay) x.delay += by;
                    else x.coil.values[static_cast<std::size_t>(shape)] *= std::exp(by);
                };
                shift(a, Step);
                shift(b, -Step);
                SampleNetworkCircuit(s, a, First, Last, up.data(), nullptr);
                SampleNetworkCircuit(s, b, First, Last, down.data(), nullptr);
                const double* column = d.data() + Count * shape;
                const double scale = LargestOf(column, Count);
                ASSERT_GT(scale, 0.0) << shape;
                for (int k = 0; k < Count; ++k) {
                    ASSERT_NEAR(column[k], (up[k] - down[k]) / (2.0 * Step), 1e-5 * scale) << shape << ' ' << k;
                }
            }
            // Before the switch instant: the offset, which no shape parameter moves.
            EXPECT_EQ(y[0], c.offset);
            EXPECT_EQ(d[0 + Count * NetworkShapeCoil0], 0.0);
        }
    }
}

// Impedances known by hand: each loss element at the frequency where its
// reactance equals its resistance gives half of each; at DC the series
// inductances add and Rp takes its share.
TEST(CoilNetwork, EffectiveSeriesValues) {
    struct Case {
        const char* name;
        CoilNetwork coil;
        double omega;
        double L, R;
    };
    const double Lm = 90e-6, Rdc = 0.5, Rac = 2.0, Lac = 4e-6, L = 100e-6, Rp = 500.0;
    const Case cases[] = {
        {"lumped", {CoilModel::Lumped, {L, Rdc, 0, 0}}, 1e6, L, Rdc},
        {"skin at its corner", {CoilModel::Skin, {Lm, Rdc, Rac, Lac}}, Rac / Lac, Lm + Lac / 2, Rdc + Rac / 2},
        {"skin at DC", {CoilModel::Skin, {Lm, Rdc, Rac, Lac}}, 0.0, Lm + Lac, Rdc},
        {"core loss, wL = Rp, R = 0", {CoilModel::CoreLoss, {L, 0.0, Rp, 0}}, Rp / L, L / 2, Rp / 2},
        {"core loss at DC", {CoilModel::CoreLoss, {L, Rdc, Rp, 0}}, 0.0, L * std::pow(Rp / (Rp + Rdc), 2),
         Rdc * Rp / (Rp + Rdc)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeriesValues v = EffectiveSeries(c.coil, c.omega);
        EXPECT_NEAR(v.L, c.L, 1e-12 * c.L);
        EXPECT_NEAR(v.R, c.R, 1e-12 * std::max(c.R, 1.0));
        // The DC values are the limit of the series values.
        const SeriesValues slow = EffectiveSeries(c.coil, 1e-3);
        const SeriesValues dc = EffectiveSeries(c.coil, 0.0);
        EXPECT_NEAR(slow.L, dc.L, 1e-9 * dc.L);
        EXPECT_NEAR(slow.R, dc.R, 1e-9 * std::max(dc.R, 1.0));
    }
}

// Loss elements at their limits leave the lumped coil: Rp open; Rac open
// (Lac in series) or shorted (Lac bypassed).
TEST(CoilNetwork, LossElementsAtTheirLimitsAreTheLumpedCoil) {
    const CircuitSetting s = Setting();
    struct Case {
        const char* name;
        CoilNetwork coil;
        double L, R;  // the lumped coil it must match
    };
    const Case cases[] = {
        {"Rp open", {CoilModel::CoreLoss, {100e-6, 0.8, 1e13, 0}}, 100e-6, 0.8},
        {"Rac open", {CoilModel::Skin, {95e-6, 0.6, 1e10, 5e-6}}, 100e-6, 0.6},
        {"Rac shorted", {CoilModel::Skin, {95e-6, 0.6, 1e-10, 5e-6}}, 95e-6, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkCircuit lossy = Circuit(CoilModel::Lumped), lumped = lossy;
        lossy.coil = c.coil;
        lumped.coil.values = {c.L, c.R, 0.0, 0.0};
        std::vector<double> a(Count), b(Count);
        SampleNetworkCircuit(s, lossy, First, Last, a.data(), nullptr);
        SampleNetworkCircuit(s, lumped, First, Last, b.data(), nullptr);
        for (int k = 0; k < Count; ++k) ASSERT_NEAR(a[k], b[k], 1e-6 * s.chargeVoltage) << k;
    }
}

// Parameters that are not positive, and a load so small that the system
// matrix overflows: the record and its sensitivities are not a number.
TEST(CoilNetwork, UnusableParametersGiveNotANumber) {
    const CircuitSetting s = Setting();
    struct Case {
        const char* name;
        void (*spoil)(NetworkCircuit&);
    };
    const Case cases[] = {
        {"Lac zero", [](NetworkCircuit& c) { c.coil.values[3] = 0.0; }},
        {"Lac negative", [](NetworkCircuit& c) { c.coil.values[3] = -1e-6; }},
        {"Lac not a number", [](NetworkCircuit& c) { c.coil.values[3] = std::nan(""); }},
        {"Cx subnormal", [](NetworkCircuit& c) { c.Cx = 1e-310; }},
        {"tau2 negative", [](NetworkCircuit& c) { c.tau2 = -1e-9; }},
        {"tau2 subnormal", [](NetworkCircuit& c) { c.tau2 = 1e-310; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkCircuit circuit = Circuit(CoilModel::Skin);
        c.spoil(circuit);
        std::vector<double> y(Count), d(Count * NetworkShapeCount), values(Count);
        SampleNetworkCircuit(s, circuit, First, Last, y.data(), d.data());
        SampleNetworkCircuit(s, circuit, First, Last, values.data(), nullptr);
        EXPECT_TRUE(std::isnan(y[Count - 1]));
        EXPECT_TRUE(std::isnan(values[Count - 1]));
        for (int shape = 0; shape < NetworkShapeCount; ++shape) EXPECT_TRUE(std::isnan(d[Count * (shape + 1) - 1])) << shape;
    }
}

}  // namespace
}  // namespace coilfit::circuit
