#include "series/partial_discharge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace coilfit::series {
namespace {

constexpr int Switch = 100;
constexpr int Count = 4000;
constexpr double Noise = 0.5;  // V

// A ringing with seeded normal noise; `fitted` is the ringing alone.
struct Record {
    std::vector<double> samples, fitted;
};

Record Ringing(unsigned seed, double noise = Noise) {
    Record r{std::vector<double>(Count, 0.0), std::vector<double>(Count, 0.0)};
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, noise);
    for (int k = Switch; k < Count; ++k) r.fitted[static_cast<std::size_t>(k)] = 500.0 * std::cos(0.01 * (k - Switch));
    for (int k = 0; k < Count; ++k) r.samples[static_cast<std::size_t>(k)] = r.fitted[static_cast<std::size_t>(k)] + normal(random);
    return r;
}

std::vector<int> Firsts(const DischargeScan& scan) {
    std::vector<int> firsts;
    for (const DischargeEvent& e : scan.events) firsts.push_back(e.first);
    return firsts;
}

TEST(FindDischarges, FindsBurstsAndNothingElse) {
    struct Burst {
        int at;
        std::vector<double> shape;  // V, added from `at` on
    };
    struct Case {
        const char* name;
        std::vector<Burst> bursts;
        std::vector<int> expected;  // first sample of each event found
    };
    const Case cases[] = {
        {"noise alone", {}, {}},
        {"one sample, either sign", {{1000, {12 * Noise}}, {2500, {-12 * Noise}}}, {1000, 2500}},
        {"a burst decaying over samples is one event", {{1500, {15 * Noise, 9 * Noise, 5 * Noise}}}, {1500}},
        {"two bursts within the cluster gap are one", {{1800, {12 * Noise}}, {1802, {12 * Noise}}}, {1800}},
        {"two bursts beyond it are two", {{1800, {12 * Noise}}, {1810, {12 * Noise}}}, {1800, 1810}},
        {"below 8 sigma of the high-pass", {{1200, {4 * Noise}}}, {}},
        {"inside the guard after the switch", {{Switch + 5, {40 * Noise}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r = Ringing(7);
        for (const Burst& b : c.bursts) {
            for (std::size_t j = 0; j < b.shape.size(); ++j) r.samples[static_cast<std::size_t>(b.at) + j] += b.shape[j];
        }
        const DischargeScan scan = FindDischarges(r.samples, r.fitted, Switch, Noise);
        EXPECT_EQ(Firsts(scan), c.expected);
        EXPECT_NEAR(scan.sigma, Noise, 0.35 * Noise);  // the median high-pass leaves most of the noise
    }
}

TEST(FindDischarges, QuantisedNoiseAndClippingGiveNoEvents) {
    // A digitiser step three times the noise: the residual is nearly all one
    // code, and the median of |h| is zero.
    Record r = Ringing(11, 0.2);
    for (double& y : r.samples) y = 0.6 * std::round(y / 0.6);
    EXPECT_TRUE(FindDischarges(r.samples, r.fitted, Switch, 0.2).events.empty());
    // Samples held at the record's extreme values are passed over.
    Record clipped = Ringing(13);
    for (double& y : clipped.samples) y = std::min(y, 450.0);
    for (double& y : clipped.fitted) y = std::min(y, 470.0);
    EXPECT_TRUE(FindDischarges(clipped.samples, clipped.fitted, Switch, Noise).events.empty());
}

TEST(FindDischarges, RecordsTooShortOrMismatchedGiveNoEvents) {
    const std::vector<double> few(10, 1.0);
    EXPECT_TRUE(FindDischarges(few, few, 3, 0.1).events.empty());
    EXPECT_TRUE(FindDischarges(few, std::vector<double>{}, 3, 0.1).events.empty());
    EXPECT_TRUE(FindDischarges(few, few, 1 << 30, 0.1).events.empty());
    EXPECT_TRUE(FindDischarges(few, few, -(1 << 30), 0.1).events.empty());
}

TEST(DischargeMask, MarginsClampedToTheRecord) {
    // Two samples before each burst and eight after it; at the ends, only what the record has.
    const DischargeEvent events[] = {{1, 2, 1.0}, {25, 25, 1.0}, {38, 39, 1.0}};
    const std::vector<unsigned char> mask = DischargeMask(40, events);
    std::vector<unsigned char> expected(40, 0);
    for (const auto& [from, to] : {std::pair{0, 10}, std::pair{23, 33}, std::pair{36, 39}}) {
        for (int k = from; k <= to; ++k) expected[static_cast<std::size_t>(k)] = 1;
    }
    EXPECT_EQ(mask, expected);
    EXPECT_TRUE(DischargeMask(0, events).empty());
}

TEST(InceptionPulse, FirstPulseWithBurstsInEveryLaterOne) {
    struct Case {
        std::vector<int> counts;
        int expected;
    };
    const Case cases[] = {{{0, 0, 1, 3}, 2}, {{0, 1, 0, 2}, 3}, {{2, 1}, 0}, {{0, 0}, -1}, {{1, 0}, -1}, {{}, -1}};
    for (const Case& c : cases) EXPECT_EQ(InceptionPulse(c.counts), c.expected) << ::testing::PrintToString(c.counts);
}

}  // namespace
}  // namespace coilfit::series
