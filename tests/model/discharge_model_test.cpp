#include "model/discharge_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "support/synthetic_record.h"

namespace coilfit {
namespace {

// The spacing of doubles at 1, which is 2 to the power -52. L and V0 must lie above it for a
// simulation to take place.
constexpr double Eps = 2.220446049250313e-16;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Lies far outside the 800 V swing of the waveforms and differs from the fill values, so a
// computed sample cannot be mistaken for it.
constexpr double Untouched = -12345.0;

// The 30 nF test circuit with a 100 uH, 0.5 ohm coil charged to 800 V.
struct Circuit {
    double sourceCapacitance = 30e-9;
    double sourceResistance = SourceResistance;
    double V0 = 800.0;
    double L = 100e-6;
    double R = 0.5;
    double sampleRate = 10e6;
};

// Simulates into a buffer two entries longer than count, so writes past the
// end show up as a changed sentinel.
std::vector<double> Simulate(const Circuit& c, int count, int startIndex) {
    // A negative count is raised to 0 before the conversion; otherwise it would wrap to an
    // enormous size.
    std::vector<double> buffer(static_cast<std::size_t>(std::max(count, 0)) + 2, Untouched);
    SimulateDischarge(buffer.data(), count, startIndex, c.sourceCapacitance, c.sourceResistance, c.V0, c.L, c.R,
                      c.sampleRate);
    return buffer;
}

TEST(SimulateDischarge, MatchesHandComputedRecurrenceAtTenMegasamples) {
    // Starting at index 2 leaves two zeros, then V0 itself. In the next 0.1 us the current reaches
    // about 800 V / 100 uH x 0.1 us = 0.8 A, whose 9.6 V drop across the 12 ohm source accounts
    // for most of the fall to 789.14 V.
    const std::vector<double> expected = {0.0, 0.0, 800.0, 789.1435664, 775.8099067, 760.0739013};
    const std::vector<double> waveform = Simulate(Circuit{}, 6, 2);
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(waveform[k], expected[k], 1e-7) << "k=" << k;
    // The same recurrence evaluated step by step in the written order: any
    // reordering of the arithmetic changes these bits.
    EXPECT_EQ(waveform[2], 800.0);
    EXPECT_EQ(waveform[3], 789.1435664046338);
    EXPECT_EQ(waveform[4], 775.8099066928522);
    EXPECT_EQ(waveform[5], 760.0739013202558);
    EXPECT_EQ(waveform[6], Untouched);
    EXPECT_EQ(waveform[7], Untouched);
    // Rounding differences of another step form show by the 64th sample.
    EXPECT_EQ(Simulate(Circuit{}, 64, 0)[63], -455.77840736661926);
}

TEST(SimulateDischarge, AgreesWithClosedFormCoilVoltage) {
    Circuit c;
    // At 200 MHz a step is 5 ns, short enough for the recurrence to be compared with the exact
    // solution. The 4000 samples span 20 us, nearly two periods of about 11 us.
    c.sampleRate = 200e6;
    testing::RecordSetup setup;
    setup.L = c.L;
    setup.R = c.R;
    setup.V0 = c.V0;
    setup.sourceCapacitance = c.sourceCapacitance;
    setup.sourceResistance = c.sourceResistance;
    setup.sampleRate = c.sampleRate;
    const int count = 4000;
    const std::vector<double> waveform = Simulate(c, count, 0);
    double worst = 0.0;
    for (int k = 0; k < count; ++k) {
        // The discharge starts at index 0, so k divided by the sample rate is the time since the
        // start.
        const double exact = testing::ClosedFormCoilVoltage(setup, k / c.sampleRate);
        worst = std::max(worst, std::fabs(waveform[static_cast<std::size_t>(k)] - exact));
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_EQ(waveform[count], Untouched);
}

// Cases whose every entry, the ones before startIndex included, holds one value.
struct UniformCase {
    const char* name;
    Circuit circuit;
    int startIndex;
    double expected;
};

// Returns the default circuit with one field replaced; the pointer to member lets the case tables
// name that field.
Circuit With(double Circuit::*field, double value) {
    Circuit c;
    c.*field = value;
    return c;
}

TEST(SimulateDischarge, DegenerateAndUnusableInputsGiveAUniformSeries) {
    const Circuit base;
    // When L or V0 is not above Eps, or R is negative, each entry becomes (|L| + |R| + |V0|) x
    // 1e10. With R = -0.5 that is 800.5001 x 1e10, about 8.005e12. R of exactly 0, a source value
    // or rate that is not positive, and a start outside 0 to count - 1 give zeros instead. The
    // fill is decided first: a negative R with a negative start is filled, not zeroed.
    const double fill = 1e10;
    const UniformCase cases[] = {
        {"L equal to eps", With(&Circuit::L, Eps), 2, (Eps + 0.5 + 800.0) * fill},
        {"L tiny", With(&Circuit::L, 1e-17), 2, 8.005e12},
        {"L negative", With(&Circuit::L, -100e-6), 2, (100e-6 + 0.5 + 800.0) * fill},
        {"L minus infinity", With(&Circuit::L, -Inf), 2, Inf},
        {"V0 equal to eps", With(&Circuit::V0, Eps), 2, (100e-6 + 0.5 + Eps) * fill},
        {"V0 negative", With(&Circuit::V0, -800.0), 2, (100e-6 + 0.5 + 800.0) * fill},
        {"R negative", With(&Circuit::R, -0.5), 2, (100e-6 + 0.5 + 800.0) * fill},
        {"degenerate with negative start", With(&Circuit::R, -0.5), -3, (100e-6 + 0.5 + 800.0) * fill},
        {"R zero", With(&Circuit::R, 0.0), 2, 0.0},
        {"Cs zero", With(&Circuit::sourceCapacitance, 0.0), 2, 0.0},
        {"Cs negative", With(&Circuit::sourceCapacitance, -30e-9), 2, 0.0},
        {"R0 zero", With(&Circuit::sourceResistance, 0.0), 2, 0.0},
        {"R0 negative", With(&Circuit::sourceResistance, -12.0), 2, 0.0},
        {"rate zero", With(&Circuit::sampleRate, 0.0), 2, 0.0},
        {"rate negative", With(&Circuit::sampleRate, -10e6), 2, 0.0},
        {"start negative", base, -1, 0.0},
        {"start INT_MIN", base, INT_MIN, 0.0},
        {"start at count", base, 6, 0.0},
        {"start INT_MAX", base, INT_MAX, 0.0},
    };
    for (const UniformCase& c : cases) {
        const std::vector<double> waveform = Simulate(c.circuit, 6, c.startIndex);
        for (std::size_t k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(waveform[k], c.expected) << c.name << " k=" << k;
        EXPECT_EQ(waveform[6], Untouched) << c.name;
    }
}

TEST(SimulateDischarge, ThresholdsJustAboveEpsSimulate) {
    // The next double above Eps already simulates, so the threshold itself is excluded.
    const double aboveEps = std::nextafter(Eps, 1.0);
    for (double Circuit::*field : {&Circuit::L, &Circuit::V0}) {
        const std::vector<double> waveform = Simulate(With(field, aboveEps), 4, 1);
        EXPECT_EQ(waveform[0], 0.0);
        // The sample at the start is V0 unchanged, which is the tiny value itself when V0 is the
        // field under test.
        EXPECT_EQ(waveform[1], field == &Circuit::V0 ? aboveEps : 800.0);
    }
    // The smallest positive R is a simulated loop, not the zero series of R = 0.
    const std::vector<double> waveform = Simulate(With(&Circuit::R, 5e-324), 4, 1);
    EXPECT_EQ(waveform[1], 800.0);
    EXPECT_LT(waveform[2], 800.0);
}

TEST(SimulateDischarge, NonPositiveCountWritesNothing) {
    for (int count : {0, -1, INT_MIN}) {
        // The three circuits would take the simulated, the filled and the zeroed route, so the
        // count has to stop each of them before its first write.
        for (const Circuit& c : {Circuit{}, With(&Circuit::R, -0.5), With(&Circuit::R, 0.0)}) {
            double buffer[2] = {Untouched, Untouched};
            SimulateDischarge(buffer, count, 0, c.sourceCapacitance, c.sourceResistance, c.V0, c.L, c.R,
                              c.sampleRate);
            EXPECT_EQ(buffer[0], Untouched) << "count=" << count;
            EXPECT_EQ(buffer[1], Untouched) << "count=" << count;
        }
    }
}

// A not-a-number parameter fails every comparison, so it is neither filled
// nor zeroed: the zeros before the start stay, the model itself is NaN.
TEST(SimulateDischarge, NaNParameterReachesTheModelOnly) {
    for (double Circuit::*field : {&Circuit::L, &Circuit::R, &Circuit::V0, &Circuit::sampleRate}) {
        const std::vector<double> waveform = Simulate(With(field, NaN), 5, 2);
        EXPECT_EQ(waveform[0], 0.0);
        EXPECT_EQ(waveform[1], 0.0);
        // Looks one sample past the start, because the start holds V0 itself, which is an ordinary
        // number while another field is NaN.
        EXPECT_TRUE(std::isnan(waveform[3]));
        EXPECT_EQ(waveform[5], Untouched);
    }
}

// Differences {2, 0, 3, 0, 4} against weights {1, 9, 2, 9, 0.5}: terms {4, 0, 18, 0, 8}.
// NaN guards on both sides catch a window read one sample too wide.
struct ResidualFixture {
    double measured[7] = {NaN, 3.0, 1.0, 4.0, 1.0, 5.0, NaN};
    double model[7] = {NaN, 1.0, 1.0, 1.0, 1.0, 1.0, NaN};
    double weights[7] = {NaN, 1.0, 9.0, 2.0, 9.0, 0.5, NaN};
};

TEST(WeightedResidual, SumsWeightedSquaresOverTheInclusiveWindow) {
    struct Case {
        const char* name;
        int first;
        int last;
        double divisor;
        double expected;
    };
    // Both ends of the window count. All of it gives (4 + 0 + 18 + 0 + 8) / 2 = 15, and indices 2
    // to 4 give 18 / 3 = 6. The term at index 2 is zero because both values are equal there; its
    // weight is 9.
    const Case cases[] = {
        {"whole window", 1, 5, 2.0, 15.0},
        {"single sample", 3, 3, 1.0, 18.0},
        {"last sample", 5, 5, 4.0, 2.0},
        {"inner window", 2, 4, 3.0, 6.0},
        {"zero weight terms only", 2, 2, 1.0, 0.0},
    };
    const ResidualFixture f;
    for (const Case& c : cases) {
        // Starts from a value that no case expects, so a result that was never written fails.
        double result = -1.0;
        EXPECT_EQ(WeightedResidual(result, f.measured, f.model, f.weights, c.first, c.last, c.divisor), 0) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(WeightedResidual, RejectsEmptyOrNegativeWindowAndNonPositiveDivisor) {
    struct Case {
        const char* name;
        int first;
        int last;
        double divisor;
    };
    // A window from -3 to -1 is in order, so the sign needs a check of its own. With INT_MIN as
    // the first index, last minus first does not fit an int, so the bounds have to be compared,
    // not subtracted.
    const Case cases[] = {
        {"last one before first", 3, 2, 1.0},
        {"divisor zero", 1, 5, 0.0},
        {"divisor negative", 1, 5, -2.0},
        {"divisor minus infinity", 1, 5, -Inf},
        {"first negative", -1, 5, 1.0},
        {"both negative", -3, -1, 1.0},
        {"INT_MIN first", INT_MIN, 5, 1.0},
        {"INT_MAX first", INT_MAX, 5, 1.0},
    };
    const ResidualFixture f;
    for (const Case& c : cases) {
        double result = 99.0;
        EXPECT_EQ(WeightedResidual(result, f.measured, f.model, f.weights, c.first, c.last, c.divisor), -1)
            << c.name;
        // A rejected call still overwrites the result with 0, which a perfect match also gives;
        // only the return code tells them apart.
        EXPECT_EQ(result, 0.0) << c.name;
    }
}

TEST(WeightedResidual, NaNSampleInsideTheWindowGivesNaN) {
    ResidualFixture f;
    f.measured[3] = NaN;
    double result = 0.0;
    // Bad data is not a rejected window: the call returns 0 and the NaN is carried into the
    // result, so callers have to look at the value as well.
    EXPECT_EQ(WeightedResidual(result, f.measured, f.model, f.weights, 1, 5, 2.0), 0);
    EXPECT_TRUE(std::isnan(result));
}

}  // namespace
}  // namespace coilfit
