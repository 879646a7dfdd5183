#include "model/fit_error.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

#include "model/discharge_model.h"
#include "support/synthetic_record.h"

namespace coilfit {
namespace {

// Spacing of doubles at 1.0, 2^-52. A parameter equal to it is still penalised; the next double
// above it is evaluated.
constexpr double Eps = 2.220446049250313e-16;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One call of EvaluateFitError; every test starts from the valid defaults and
// changes what it is about.
struct Call {
    int count = 4000;
    int first = 600;
    int last = 1500;
    int decimationStep = 1;
    int dischargeIndex = 500;
    double weightSum = 1.0;
    double sourceCapacitance = 10e-9;
    double sourceResistance = SourceResistance;
    double V0 = 980.0;
    // L and R differ from the record's 100 uH and 0.5 ohm, so the default score stays clearly
    // above zero and relative comparisons have something to measure.
    double L = 98e-6;
    double R = 0.6;
    double sampleRate = 200e6;
};

// A noisy record of a 100 uH, 0.5 ohm coil with window weights growing as
// the square of the position in the window, as the conditioning sets them.
class FitErrorTest : public ::testing::Test {
protected:
    // The weights come from the default window and do not follow a test that moves first or last.
    // Sample 600 weighs 0, sample 1050 weighs 0.5 * 0.5 = 0.25 and sample 1500 weighs 1; outside
    // 600..1500 they stay 0.
    FitErrorTest() {
        testing::RecordSetup setup;
        setup.noiseRms = 2.0;
        measured_ = testing::MakeRecord(setup);
        weights_.assign(measured_.size(), 0.0);
        const Call call;
        for (int k = call.first; k <= call.last; ++k) {
            const double position = static_cast<double>(k - call.first) / (call.last - call.first);
            weights_[static_cast<std::size_t>(k)] = position * position;
        }
    }

    // Goes through the full entry point, with its checks, penalties and choice of evaluator. The
    // status is returned rather than asserted, since some tests expect -1.
    int Evaluate(double& result, const Call& c) const {
        return EvaluateFitError(result, measured_.data(), weights_.data(), c.count, c.first, c.last,
                                c.decimationStep, c.dischargeIndex, c.weightSum, c.sourceCapacitance,
                                c.sourceResistance, c.V0, c.L, c.R, c.sampleRate);
    }

    // Calls the dense evaluator directly and takes the weights as an argument, so that a test can
    // pass grid weights instead of the fixture's. The -1.0 start is a value no sum of weighted
    // squares gives, which exposes a result left unwritten.
    double Dense(const Call& c, const std::vector<double>& weights) const {
        double result = -1.0;
        EXPECT_EQ(FitErrorDense(result, measured_.data(), weights.data(), c.first, c.last, c.dischargeIndex,
                                c.weightSum, c.sourceCapacitance, c.sourceResistance, c.V0, c.L, c.R, c.sampleRate),
                  0);
        return result;
    }

    // Hands decimationStep over as it is, so values below 1 reach the strided evaluator itself
    // instead of being sorted out by EvaluateFitError.
    double Strided(const Call& c) const {
        double result = -1.0;
        EXPECT_EQ(FitErrorStrided(result, measured_.data(), weights_.data(), c.first, c.last, c.decimationStep,
                                  c.dischargeIndex, c.weightSum, c.sourceCapacitance, c.sourceResistance, c.V0, c.L,
                                  c.R, c.sampleRate),
                  0);
        return result;
    }

    // The weights with every entry off the grid dischargeIndex + j*stride cleared.
    std::vector<double> GridWeights(int dischargeIndex, int stride) const {
        // With these weights a dense sum takes nothing from samples off the grid and so equals the
        // strided sum up to rounding. For dischargeIndex 500 and stride 7 the kept samples are
        // 500, 507, ..., of which 605 is the first inside the default window.
        std::vector<double> grid(weights_.size(), 0.0);
        // The stride must be at least 1: with 0 the index would never advance.
        for (std::size_t k = static_cast<std::size_t>(dischargeIndex); k < grid.size(); k += static_cast<std::size_t>(stride)) {
            grid[k] = weights_[k];
        }
        return grid;
    }

    // Tests may overwrite samples, as the NaN test does: GoogleTest builds a new fixture for each
    // test.
    std::vector<double> measured_;
    std::vector<double> weights_;
};

// Samples 0..63 of the 30 nF circuit at 10 MHz against a record of 0.5 V
// with weights 0.1 and divisor 3, each recurrence evaluated by hand in its
// written order. The other step form, or P formed as M*P, changes these bits.
TEST(FitErrorEvaluators, MatchHandComputedSumsToTheBit) {
    // 0.1 has no exact binary form, so the products round and the order of operations shows in the
    // last bits.
    const std::vector<double> measured(64, 0.5);
    const std::vector<double> weights(64, 0.1);
    double dense = 0.0;
    EXPECT_EQ(
        FitErrorDense(dense, measured.data(), weights.data(), 0, 63, 0, 3.0, 30e-9, 12.0, 800.0, 100e-6, 0.5, 10e6),
        0);
    // Exact comparison on purpose: a tolerance would also accept the other step form.
    EXPECT_EQ(dense, 512228.9740496178);
    // Samples 0, 7, ..., 63 through P = M^7.
    double strided = 0.0;
    EXPECT_EQ(FitErrorStrided(strided, measured.data(), weights.data(), 0, 63, 7, 0, 3.0, 30e-9, 12.0, 800.0,
                              100e-6, 0.5, 10e6),
              0);
    // Ten of the 64 samples are summed, and 63 = 9 * 7 puts the window's last one on the grid. The
    // divisor stays 3.0, so the score is about a sixth of the dense one and not an estimate of it:
    // scores of different strides do not compare.
    EXPECT_EQ(strided, 85230.84158171595);
}

TEST_F(FitErrorTest, RejectedArgumentsGiveHugeErrorAndStatusMinusOne) {
    struct Case {
        const char* name;
        // Pointers to members let one table change either an int or a double of Call. Each case
        // sets one of the two, and the null one is skipped.
        int Call::*intField;
        int intValue;
        double Call::*doubleField;
        double doubleValue;
    };
    // The index cases sit one step past the accepted range (499 against discharge 500, 1501
    // against last 1500, 4000 against count 4000) or at the int limits, where careless arithmetic
    // in a check would overflow. The zero and negative doubles must be rejected, unlike the tiny
    // positive ones of the next test, which are penalised with status 0.
    const Case cases[] = {
        {"first one before discharge", &Call::first, 499, nullptr, 0.0},
        {"first negative", &Call::first, -1, nullptr, 0.0},
        {"first INT_MIN", &Call::first, INT_MIN, nullptr, 0.0},
        {"first after last", &Call::first, 1501, nullptr, 0.0},
        {"first INT_MAX", &Call::first, INT_MAX, nullptr, 0.0},
        {"last at count", &Call::last, 4000, nullptr, 0.0},
        {"last INT_MAX", &Call::last, INT_MAX, nullptr, 0.0},
        {"last negative", &Call::last, -1, nullptr, 0.0},
        {"last before discharge", &Call::last, 499, nullptr, 0.0},
        {"discharge negative", &Call::dischargeIndex, -1, nullptr, 0.0},
        {"discharge INT_MIN", &Call::dischargeIndex, INT_MIN, nullptr, 0.0},
        {"count zero", &Call::count, 0, nullptr, 0.0},
        {"count INT_MIN", &Call::count, INT_MIN, nullptr, 0.0},
        {"weight sum zero", nullptr, 0, &Call::weightSum, 0.0},
        {"weight sum negative", nullptr, 0, &Call::weightSum, -1.0},
        {"Cs zero", nullptr, 0, &Call::sourceCapacitance, 0.0},
        {"R0 zero", nullptr, 0, &Call::sourceResistance, 0.0},
        {"L zero", nullptr, 0, &Call::L, 0.0},
        {"R zero", nullptr, 0, &Call::R, 0.0},
        {"R negative", nullptr, 0, &Call::R, -0.5},
        {"V0 zero", nullptr, 0, &Call::V0, 0.0},
        {"V0 negative", nullptr, 0, &Call::V0, -980.0},
        {"rate zero", nullptr, 0, &Call::sampleRate, 0.0},
        {"rate negative", nullptr, 0, &Call::sampleRate, -200e6},
    };
    for (const Case& c : cases) {
        // 1 selects the dense path and 4 the strided one; both must sit behind the same checks.
        for (int decimationStep : {1, 4}) {
            Call call;
            call.decimationStep = decimationStep;
            if (c.intField != nullptr) call.*c.intField = c.intValue;
            if (c.doubleField != nullptr) call.*c.doubleField = c.doubleValue;
            // Starts at 0.0, so the 1e99 can only come from the rejected call. A minimiser that
            // ignores the status still sees a very poor score.
            double result = 0.0;
            EXPECT_EQ(Evaluate(result, call), -1) << c.name;
            EXPECT_EQ(result, 1e99) << c.name;
        }
    }
}

TEST_F(FitErrorTest, VanishingParametersArePenalised) {
    struct Case {
        const char* name;
        double V0;
        double L;
        double R;
        double expected;
    };
    // The expected penalty is (L + R + V0) * 1e10, with the sum raised to 1 when it is smaller.
    // For L tiny, 810.0 + 0.6 = 810.6 gives 8.106e12; for V0 tiny, 0.6 + 98e-6 is below 1 and
    // gives 1e10.
    const Case cases[] = {
        {"L tiny", 810.0, 1e-17, 0.6, 8.106e12},
        {"V0 tiny, sum below one", 1e-17, 98e-6, 0.6, 1e10},
        {"R tiny", 980.0, 98e-6, 1e-20, (98e-6 + 1e-20 + 980.0) * 1e10},
        {"L equal to eps", 980.0, Eps, 0.6, (Eps + 0.6 + 980.0) * 1e10},
        {"R equal to eps", 980.0, 98e-6, Eps, (98e-6 + Eps + 980.0) * 1e10},
        {"V0 equal to eps", Eps, 98e-6, 0.6, 1e10},
    };
    for (const Case& c : cases) {
        for (int decimationStep : {1, 4}) {
            Call call;
            call.V0 = c.V0;
            call.L = c.L;
            call.R = c.R;
            call.decimationStep = decimationStep;
            double result = 0.0;
            EXPECT_EQ(Evaluate(result, call), 0) << c.name;
            // Allows a few units in the last place, as the order in which the three terms are
            // added may round differently.
            EXPECT_DOUBLE_EQ(result, c.expected) << c.name;
        }
    }
    // Just above the threshold the model is evaluated.
    Call call;
    // One double above Eps is enough to leave the penalty, so the comparison is "at or below Eps".
    call.R = std::nextafter(Eps, 1.0);
    double result = 0.0;
    EXPECT_EQ(Evaluate(result, call), 0);
    // 1e10 is the smallest penalty in the table above, so a lower score shows that the model ran.
    EXPECT_LT(result, 1e10);
}

TEST_F(FitErrorTest, FirstSampleAtDischargeIndexComparesV0Itself) {
    for (int decimationStep : {1, 3}) {
        Call call;
        call.first = call.dischargeIndex;
        call.last = call.first + 10;
        call.decimationStep = decimationStep;
        std::vector<double> oneHot(measured_.size(), 0.0);
        // With a single weight of 1 and a weightSum of 1 the score is just one squared difference.
        // The other samples add exact zeros, which is why equality can be asked for below.
        oneHot[static_cast<std::size_t>(call.first)] = 1.0;
        double result = 0.0;
        EXPECT_EQ(EvaluateFitError(result, measured_.data(), oneHot.data(), call.count, call.first, call.last,
                                   call.decimationStep, call.dischargeIndex, call.weightSum, call.sourceCapacitance,
                                   call.sourceResistance, call.V0, call.L, call.R, call.sampleRate),
                  0);
        // The model's value at the discharge index is V0 with no step applied. One step too many
        // before the first comparison would change this difference.
        const double difference = call.V0 - measured_[static_cast<std::size_t>(call.first)];
        EXPECT_EQ(result, difference * difference) << "decimationStep=" << decimationStep;
    }
}

TEST_F(FitErrorTest, DenseMatchesResidualOfSimulatedWaveform) {
    // Windows starting at, just after and well after the discharge index.
    for (int first : {500, 501, 600, 1400}) {
        // For first = 500 and 501 the samples before 600 have weight 0, so these windows test the
        // stepping up to and through the window start rather than extra terms in the sum.
        Call call;
        call.first = first;
        call.weightSum = 123.0;
        std::vector<double> waveform(measured_.size());
        SimulateDischarge(waveform.data(), call.count, call.dischargeIndex, call.sourceCapacitance,
                          call.sourceResistance, call.V0, call.L, call.R, call.sampleRate);
        double expected = 0.0;
        // The reference takes another route: the whole waveform is simulated first and then
        // compared. It has to succeed before its value can serve as the expectation, hence ASSERT.
        ASSERT_EQ(WeightedResidual(expected, measured_.data(), waveform.data(), weights_.data(), call.first,
                                   call.last, call.weightSum),
                  0);
        double result = 0.0;
        EXPECT_EQ(Evaluate(result, call), 0);
        // The two step forms round differently; measured apart by at most 7e-15 relative.
        EXPECT_NEAR(result, expected, 1e-13 * expected) << "first=" << first;
        // A score of zero on both sides would satisfy the tolerance without testing anything.
        EXPECT_GT(result, 0.0);
    }
}

TEST_F(FitErrorTest, NonPositiveDecimationStepIsExactlyDense) {
    double dense = 0.0;
    ASSERT_EQ(Evaluate(dense, Call{}), 0);
    // INT_MIN is included because negating it overflows an int.
    for (int decimationStep : {0, -3, INT_MIN}) {
        Call call;
        call.decimationStep = decimationStep;
        double result = 0.0;
        EXPECT_EQ(Evaluate(result, call), 0);
        EXPECT_EQ(result, dense) << "decimationStep=" << decimationStep;
    }
}

TEST_F(FitErrorTest, StepsBeyondFiftyAreExactlyFifty) {
    Call call;
    call.decimationStep = 50;
    double fifty = 0.0;
    ASSERT_EQ(Evaluate(fifty, call), 0);
    // The grids of 50 and 60 differ (600, 650, ... against 620, 680, ... in the default window),
    // so equal bits show that the step is limited before the grid is laid out.
    for (int decimationStep : {51, 60, INT_MAX}) {
        call.decimationStep = decimationStep;
        double result = 0.0;
        EXPECT_EQ(Evaluate(result, call), 0);
        EXPECT_EQ(result, fifty) << "decimationStep=" << decimationStep;
    }
}

// Grid 10, 13, 16, 19, 22: with the window starting at 20, sample 22 is the
// first compared, and the NaN samples off the grid are never read.
TEST_F(FitErrorTest, StridedComparesOnlyGridSamplesInsideTheWindow) {
    struct Case {
        const char* name;
        int decimationStep;
        int last;
        bool comparesSample22;
    };
    const Case cases[] = {
        {"stride 3 reaches 22", 3, 22, true},
        {"stride 3 window 20..21 holds no grid sample", 3, 21, false},
        {"stride 4 window 20..20 holds no grid sample", 4, 20, false},
    };
    // NaN everywhere but at sample 22 turns any stray comparison into a NaN score, and the weights
    // of 1 leave no sample masked.
    std::vector<double> probe(40, NaN);
    std::vector<double> ones(40, 1.0);
    // A measured value of 0 makes the expected score the square of the model's value at sample 22,
    // as weightSum is 1.
    probe[22] = 0.0;
    Call call;
    call.count = 40;
    call.dischargeIndex = 10;
    call.first = 20;
    std::vector<double> model(40);
    SimulateDischarge(model.data(), call.count, call.dischargeIndex, call.sourceCapacitance, call.sourceResistance,
                      call.V0, call.L, call.R, call.sampleRate);
    for (const Case& c : cases) {
        call.decimationStep = c.decimationStep;
        call.last = c.last;
        double result = -1.0;
        EXPECT_EQ(EvaluateFitError(result, probe.data(), ones.data(), call.count, call.first, call.last,
                                   call.decimationStep, call.dischargeIndex, call.weightSum, call.sourceCapacitance,
                                   call.sourceResistance, call.V0, call.L, call.R, call.sampleRate),
                  0)
            << c.name;
        // A window without a grid sample is not an error: status 0 and a score of 0. The tolerance
        // scales with expected, so in those cases it is 0 and the score must be exactly 0.
        const double expected = c.comparesSample22 ? model[22] * model[22] : 0.0;
        EXPECT_NEAR(result, expected, 1e-12 * expected) << c.name;
    }
}

TEST_F(FitErrorTest, StridedMatchesDenseOnGridWeights) {
    // Stride 1 (and below, for a direct call) is every sample; the window
    // starts on and off the grid.
    for (int decimationStep : {0, 1, 2, 3, 7, 49, 50}) {
        // 500 lies on every grid. 600 lies on the grids of 1, 2 and 50 but not of 3, 7 or 49. 613
        // is 113 samples past the discharge, a prime, so it is off each grid with a stride above
        // 1; for stride 7 the first compared sample is then 619.
        for (int first : {500, 600, 613}) {
            Call call;
            call.decimationStep = decimationStep;
            call.first = first;
            // Mirrors the evaluator's treatment of steps below 1, and keeps GridWeights from
            // getting a stride of 0.
            const int stride = decimationStep < 1 ? 1 : decimationStep;
            const double expected = Dense(call, GridWeights(call.dischargeIndex, stride));
            const double result = Strided(call);
            // The matrix power rounds differently from stepping; measured apart by at
            // most 3e-11 relative here (2.4e-10 on a near-exact fit, whose error is tiny).
            EXPECT_NEAR(result, expected, 1e-9 * expected)
                << "decimationStep=" << decimationStep << " first=" << first;
            EXPECT_GT(result, 0.0);
        }
    }
}

TEST_F(FitErrorTest, NaNSampleCountsOnlyInsideTheWindow) {
    const std::vector<double> original = measured_;
    for (int decimationStep : {1, 2}) {
        // The previous pass left NaN samples in the record, so each step starts again from the
        // copy.
        measured_ = original;
        Call call;
        call.decimationStep = decimationStep;
        double clean = 0.0;
        ASSERT_EQ(Evaluate(clean, call), 0);
        // An offset of 2 puts both NaN samples, 598 and 1502, on the stride 2 grid as its nearest
        // points outside the window. Their weights are 0, but NaN times 0 is still NaN, so the
        // weights would not hide a read.
        measured_[static_cast<std::size_t>(call.first - 2)] = NaN;
        measured_[static_cast<std::size_t>(call.last + 2)] = NaN;
        double result = 0.0;
        EXPECT_EQ(Evaluate(result, call), 0);
        EXPECT_EQ(result, clean) << "decimationStep=" << decimationStep;
        // Sample 700 is on both grids. A NaN measurement inside the window is not rejected: the
        // status stays 0 and the score carries the NaN.
        measured_[static_cast<std::size_t>(call.first + 100)] = NaN;
        EXPECT_EQ(Evaluate(result, call), 0);
        EXPECT_TRUE(std::isnan(result)) << "decimationStep=" << decimationStep;
    }
}

}  // namespace
}  // namespace coilfit

namespace coilfit {
namespace {

// The bits of a score, every NaN alike: a NaN candidate's score is NaN in
// every form, but its sign bit follows the order in which the compiler puts
// the operands of an addition of two NaNs, which the language leaves open.
std::uint64_t ScoreBits(double score) {
    // Bits are compared rather than doubles because NaN never equals itself, while 0.0 and -0.0
    // would pass as equal.
    return std::isnan(score) ? std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())
                             : std::bit_cast<std::uint64_t>(score);
}

// The batch must give every candidate exactly the bits of its own
// evaluation, whatever mix of dense, penalised, rejected and strided
// candidates it holds, in every lane set the processor has.
TEST(EvaluateFitErrorBatch, EveryResultIsBitIdenticalToItsSingleEvaluation) {
    constexpr int n = 400;
    std::vector<double> measured(n), weights(n);
    SimulateDischarge(measured.data(), n, 20, 10e-9, 12.0, 900.0, 100e-6, 0.5, 200e6);
    for (int k = 0; k < n; ++k) {
        // A repeatable disturbance in steps of 0.25 V between -1.5 and 1.5 V: sample 0 gets -1.5
        // and sample 1, with 7919 % 13 = 2, gets -1.0. Without it the first candidate of the pool,
        // which has the simulated parameters, would fit almost perfectly.
        measured[k] += 0.25 * ((k * 7919) % 13 - 6);
        weights[k] = k >= 60 ? ((k - 60) / 300.0) * ((k - 60) / 300.0) : 0.0;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Candidate {
        double V0, L, R;
    };
    // Ordinary candidates are mixed with two penalised ones (L 1e-17 and R 1e-20), a rejected one
    // (R 0), one with V0 NaN and one far from the record. The pool must hold at least
    // MaxFitErrorBatch entries, or the larger batch sizes would run no case at all.
    const std::vector<Candidate> pool{{900.0, 100e-6, 0.5},  {880.0, 101e-6, 0.7}, {910.0, 99e-6, 0.3},
                                      {900.0, 1e-17, 0.5},   {900.0, 100e-6, 0.0}, {nan, 100e-6, 0.5},
                                      {1e6, 1e-3, 1e3},      {900.0, 100e-6, 1e-20}, {905.0, 98e-6, 0.45},
                                      {895.0, 102e-6, 0.55}, {901.0, 100.5e-6, 0.5}, {899.0, 99.5e-6, 0.6},
                                      {890.0, 103e-6, 0.4},  {915.0, 97e-6, 0.65},   {903.0, 101.5e-6, 0.52},
                                      {897.0, 98.5e-6, 0.48}, {900.5, 100e-6, 0.51}};
    for (FitErrorLanes set : {FitErrorLanes::Scalar, FitErrorLanes::Pairs, FitErrorLanes::Quads}) {
        // Only sets the processor has may be run; the others are passed over without failing the
        // test.
        if (!FitErrorLanesAvailable(set)) continue;
        for (int decimationStep : {1, 0, 3}) {
            for (int candidates = 1; candidates <= MaxFitErrorBatch; ++candidates) {
                // Sliding the start moves each special candidate through the lanes: pool entry 3,
                // for instance, is in place 3 at offset 0 and in place 0 at offset 3. A lane that
                // disturbed its neighbours would show up in their bits.
                for (std::size_t offset = 0; offset + candidates <= pool.size(); ++offset) {
                    SCOPED_TRACE(::testing::Message() << "lane set " << static_cast<int>(set) << ", step "
                                                    << decimationStep << ", " << candidates << " from " << offset);
                    double V0[MaxFitErrorBatch], L[MaxFitErrorBatch], R[MaxFitErrorBatch], batch[MaxFitErrorBatch];
                    for (int k = 0; k < candidates; ++k) {
                        V0[k] = pool[offset + k].V0;
                        L[k] = pool[offset + k].L;
                        R[k] = pool[offset + k].R;
                    }
                    // The arguments shared with the single evaluation below must stay identical,
                    // down to how the divisor is written, or the bits may differ for reasons
                    // unrelated to batching.
                    EvaluateFitErrorBatch(set, batch, measured.data(), weights.data(), n, 60, 360, decimationStep, 20,
                                          1.0 / 3.0 * 100.0, 10e-9, 12.0, V0, L, R, candidates, 200e6);
                    for (int k = 0; k < candidates; ++k) {
                        double single = 0.0;
                        EvaluateFitError(single, measured.data(), weights.data(), n, 60, 360, decimationStep, 20,
                                         1.0 / 3.0 * 100.0, 10e-9, 12.0, V0[k], L[k], R[k], 200e6);
                        EXPECT_EQ(ScoreBits(batch[k]), ScoreBits(single)) << k;
                    }
                }
            }
        }
    }
}

// Full batches of candidates spread over decades of V0, L and R, as the
// searches make them: every lane set gives each the bits of its own evaluation.
TEST(EvaluateFitErrorBatch, FullBatchesOfScatteredCandidatesKeepTheirBits) {
    constexpr int n = 700;
    std::vector<double> measured(n), weights(n);
    SimulateDischarge(measured.data(), n, 40, 30e-9, 12.0, 950.0, 300e-6, 2.0, 100e6);
    // Here the weights rise linearly, from 0 at sample 90 to 609/610 at sample 699, which is both
    // the end of the window and the last sample of the record.
    for (int k = 0; k < n; ++k) weights[k] = k >= 90 ? (k - 90) / 610.0 : 0.0;
    // A fixed seed repeats the same candidates on each run. It must not be zero, since a xorshift
    // state of zero stays zero. The state runs on from one lane set to the next, so each set sees
    // other candidates.
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1).
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (FitErrorLanes set : {FitErrorLanes::Scalar, FitErrorLanes::Pairs, FitErrorLanes::Quads}) {
        if (!FitErrorLanesAvailable(set)) continue;
        for (int batch = 0; batch < 40; ++batch) {
            double V0[MaxFitErrorBatch], L[MaxFitErrorBatch], R[MaxFitErrorBatch], scores[MaxFitErrorBatch];
            for (int k = 0; k < MaxFitErrorBatch; ++k) {
                // Raising to a uniform power spreads the values evenly over the decades: V0 over
                // 10 to 2000, L over 1e-6 to 1e-2 and R over 0.01 to 100. A draw of 0.5 gives
                // about 141, 1e-4 and 1.
                V0[k] = 10.0 * std::pow(200.0, uniform());
                L[k] = 1e-6 * std::pow(1e4, uniform());
                R[k] = 0.01 * std::pow(1e4, uniform());
            }
            // The sizes cycle through 1 to MaxFitErrorBatch. All entries are drawn regardless, so
            // the random sequence does not depend on the size, and the scores past candidates are
            // not looked at.
            const int candidates = 1 + batch % MaxFitErrorBatch;
            EvaluateFitErrorBatch(set, scores, measured.data(), weights.data(), n, 90, 699, 1, 40, 123.25, 30e-9,
                                  12.0, V0, L, R, candidates, 100e6);
            for (int k = 0; k < candidates; ++k) {
                double single = 0.0;
                EvaluateFitError(single, measured.data(), weights.data(), n, 90, 699, 1, 40, 123.25, 30e-9, 12.0,
                                 V0[k], L[k], R[k], 100e6);
                EXPECT_EQ(ScoreBits(scores[k]), ScoreBits(single))
                    << "lane set " << static_cast<int>(set) << ", batch " << batch << ", candidate " << k;
            }
        }
    }
}

}  // namespace
}  // namespace coilfit
