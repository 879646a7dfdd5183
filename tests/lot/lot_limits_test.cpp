/*
 * Checks the statistics behind lot limits, from robust quartiles and spread up to a whole
 * simulated lot. The first two tests use ten small numbers whose results can be worked out by
 * hand. The last one simulates 200 coils, plants five faults among them and analyses each record
 * through the toolkit. It then applies the lot limits once per robust method, expects exactly the
 * planted coils to stand out, and recomputes every limit with its own quantile helper. The random
 * draws come from one generator with a fixed seed, so the order in which coils are made is part of
 * the data.
 */
#include "lot/lot_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "toolkit/batch.h"
#include "toolkit/gaussian_noise.h"
#include "toolkit/lot_workflow.h"
#include "toolkit/simulate.h"

namespace coilfit::lot {
namespace {

// The values are given unsorted on purpose of the check: sorted, position 2.25 lies a quarter of
// the way from 3 to 4, giving 3.25, and position 6.75 gives 7.75.
TEST(RobustSpreadOf, QuartilesAndMedianAbsoluteDeviationByHand) {
    // 1..10: quartiles at (n - 1) p = 2.25 and 6.75, |x - 5.5| has median 2.5.
    const std::vector<double> ten = {7, 3, 10, 1, 5, 9, 2, 8, 4, 6};
    const RobustSpread iqr = RobustSpreadOf(ten, RobustMethod::InterquartileRange);
    EXPECT_EQ(iqr.count, 10);
    EXPECT_EQ(iqr.median, 5.5);
    EXPECT_EQ(iqr.lowerQuartile, 3.25);
    EXPECT_EQ(iqr.upperQuartile, 7.75);
    EXPECT_EQ(iqr.medianAbsoluteDeviation, 2.5);
    // The quartiles lie 7.75 - 3.25 = 4.5 apart, and those of a normal distribution lie 1.349
    // sigma apart. The other method scales by 1.4826, the reciprocal of half that width.
    EXPECT_DOUBLE_EQ(iqr.sigma, 4.5 / 1.3489795003921634);
    EXPECT_DOUBLE_EQ(RobustSpreadOf(ten, RobustMethod::MedianAbsoluteDeviation).sigma, 2.5 * 1.482602218505602);
    // With a single value both quartiles coincide, so the spread is zero rather than undefined;
    // only an empty set gives NaN.
    EXPECT_EQ(RobustSpreadOf({4.0}, RobustMethod::InterquartileRange).sigma, 0.0);
    EXPECT_TRUE(std::isnan(Quantile({}, 0.5)));
}

TEST(PartAverageLimits, ClippedToTheToleranceOnlyWhereItIsNarrower) {
    const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The unclipped limits are therefore about 5.5 - 20 = -14.5 and 5.5 + 20 = 25.5, inside the
    // wide tolerance of ±100 but beyond the narrow one of 0 to 12.
    const double halfWidth = 6.0 * 4.5 / 1.3489795003921634;  // about 20
    const struct {
        const char* name;
        ToleranceLimits tolerance;
        double lower, upper;
        bool lowerClipped, upperClipped;
    } cases[] = {
        {"no tolerance", {}, 5.5 - halfWidth, 5.5 + halfWidth, false, false},
        {"wide tolerance", {-100.0, 100.0}, 5.5 - halfWidth, 5.5 + halfWidth, false, false},
        {"narrow tolerance", {0.0, 12.0}, 0.0, 12.0, true, true},
        {"upper only", {std::nullopt, 9.0}, 5.5 - halfWidth, 9.0, false, true},
    };
    for (const auto& c : cases) {
        const PatLimits limits = PartAverageLimits(ten, c.tolerance, {});
        EXPECT_EQ(limits.status, PatStatus::Computed) << c.name;
        EXPECT_DOUBLE_EQ(limits.lower, c.lower) << c.name;
        EXPECT_DOUBLE_EQ(limits.upper, c.upper) << c.name;
        EXPECT_EQ(limits.lowerClipped, c.lowerClipped) << c.name;
        EXPECT_EQ(limits.upperClipped, c.upperClipped) << c.name;
        // The limit itself still passes; the next representable double above it does not.
        EXPECT_TRUE(limits.Outside(std::nextafter(limits.upper, 1e9))) << c.name;
        EXPECT_FALSE(limits.Outside(limits.upper)) << c.name;
    }
    // Ten values are enough and nine are not. Without computed limits nothing counts as outside,
    // however large.
    const PatLimits few = PartAverageLimits(std::vector<double>(ten.begin(), ten.begin() + 9), {}, {});
    EXPECT_EQ(few.status, PatStatus::TooFewValues);
    EXPECT_FALSE(few.Outside(1e9));
}

// ---- a simulated lot --------------------------------------------------------

constexpr int LotSize = 200;
// The enumerators are positions in the lot. The enum is unscoped so that they compare with an int
// and index the rows directly.
enum Planted { LPlus3Percent = 23, RTwice = 61, CxFiveTimes = 99, WrongCapacitor = 137, Clipped = 175 };

// Each call takes three draws from the shared generator before a fault is applied, so planting a
// fault leaves the values of the other coils unchanged.
toolkit::BatchRow Analyse(int index, toolkit::GaussianNoise& spread, AnalysisWorkspace& workspace) {
    toolkit::SimulationSetup s;
    // L scatters by 0.2 %, so the planted 3 % is about 15 sigma, well past limits at six. R
    // scatters by 1 % and is doubled for its fault.
    s.L = 100e-6 * (1.0 + 0.002 * spread.Next());
    s.R = 0.5 * (1.0 + 0.01 * spread.Next());
    s.load = 100e-12 * (1.0 + 0.05 * spread.Next());
    s.noiseRms = 0.5;
    s.seed = static_cast<std::uint64_t>(index) + 1;
    if (index == LPlus3Percent) s.L *= 1.03;
    if (index == RTwice) s.R *= 2.0;
    if (index == CxFiveTimes) s.load *= 5.0;
    if (index == WrongCapacitor) s.capacitanceCode = 30;  // tested with 30 nF, declared as 10 nF below
    toolkit::AnalysisCall call;
    call.samples = toolkit::SimulateRecord(s);
    // Flattens the upper peaks at 60 % of the highest sample; the negative half waves stay whole.
    if (index == Clipped) {
        const double top = 0.6 * *std::max_element(call.samples.begin(), call.samples.end());
        for (double& v : call.samples) v = std::min(v, top);
    }
    call.dischargeIndex = s.dischargeIndex;
    call.rateCode = s.rateCode;
    call.voltageFactor1 = s.chargeVoltage;
    call.voltageFactor2 = call.voltageFactor3 = 1.0;
    call.capacitanceCode = 10;
    toolkit::AnalysedRecord record = toolkit::AnalyseRecord(workspace, std::move(call));
    toolkit::BatchRow row;
    row.path = "coil-" + std::to_string(index);
    row.verdict = record.verdict;
    row.exported = record.exported;
    row.physical = std::move(record.physical);
    row.physicalVerdict = std::move(record.physicalVerdict);
    return row;
}

// The p-quantile of sorted values by interpolation between closest ranks.
double ClosestRanks(const std::vector<double>& sorted, double p) {
    // For 1..10 and p = 0.25 the rank is 2.25, so the result is 0.75 * 3 + 0.25 * 4 = 3.25. At p =
    // 1 there is no next element and the last is returned. The input must be sorted and not empty,
    // as size() - 1 would wrap.
    const double rank = p * static_cast<double>(sorted.size() - 1);
    const double below = std::floor(rank);
    const std::size_t k = static_cast<std::size_t>(below);
    return k + 1 < sorted.size() ? sorted[k] * (1.0 - (rank - below)) + sorted[k + 1] * (rank - below) : sorted[k];
}

TEST(LotLimits, FlagExactlyThePlantedOutliersOfALot) {
    std::vector<toolkit::BatchRow> rows;
    toolkit::GaussianNoise spread(2024);
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (int k = 0; k < LotSize; ++k) rows.push_back(Analyse(k, spread, *workspace));

    // Both methods judge the same rows, so the second pass has to replace the outlying names of
    // the first, not add to them.
    for (const RobustMethod method : {RobustMethod::InterquartileRange, RobustMethod::MedianAbsoluteDeviation}) {
        LotLimitsOptions options;
        options.pat.method = method;
        const LotLimits limits = toolkit::ApplyLotLimits(rows, options, toolkit::JudgedFit::Circuit);
        std::set<int> flagged;
        for (int k = 0; k < LotSize; ++k) {
            const toolkit::BatchRow& row = rows[static_cast<std::size_t>(k)];
            // A coil can stand out in two ways: its circuit fit is not good, or a fitted value
            // lies outside the lot limits.
            if (!IsGoodFit(row.physicalVerdict) || !row.outlying.empty()) flagged.insert(k);
        }
        // Comparing whole sets catches a false alarm as well as a missed fault.
        EXPECT_EQ(flagged, (std::set<int>{LPlus3Percent, RTwice, CxFiveTimes, WrongCapacitor, Clipped}))
            << RobustMethodCode(method);
        EXPECT_EQ(rows[LPlus3Percent].outlying, std::vector<std::string>{"L"});
        EXPECT_EQ(rows[RTwice].outlying, std::vector<std::string>{"R"});

        // The limits, from the good circuit fits by the textbook formulas.
        const struct {
            double circuit::CircuitResult::*value;
            const PatLimits& limits;
        } quantities[] = {{&circuit::CircuitResult::L, limits.L},
                          {&circuit::CircuitResult::R, limits.R},
                          {&circuit::CircuitResult::Cx, limits.Cx}};
        for (const auto& q : quantities) {
            std::vector<double> values;
            for (const toolkit::BatchRow& row : rows) {
                // Outlying coils with a good fit stay in the sample, and the robust spread has to
                // withstand them.
                if (IsGoodFit(row.physicalVerdict)) values.push_back(row.physical.*q.value);
            }
            std::sort(values.begin(), values.end());
            const double median = ClosestRanks(values, 0.5);
            std::vector<double> deviations;
            for (double v : values) deviations.push_back(std::fabs(v - median));
            // Taking absolute values breaks the order, so the deviations need a sort of their own.
            std::sort(deviations.begin(), deviations.end());
            const double z75 = 0.6744897501960817;  // standard normal quantile at 0.75
            const double sigma = method == RobustMethod::InterquartileRange
                                     ? (ClosestRanks(values, 0.75) - ClosestRanks(values, 0.25)) / (2.0 * z75)
                                     : ClosestRanks(deviations, 0.5) / z75;
            EXPECT_EQ(q.limits.status, PatStatus::Computed);
            EXPECT_EQ(q.limits.spread.count, static_cast<int>(values.size()));
            EXPECT_DOUBLE_EQ(q.limits.spread.median, median);
            // The library's 1.4826 MAD and MAD / z(0.75) round apart; six of
            // them off the median leave that to a few ulps of the median.
            EXPECT_NEAR(q.limits.lower, median - 6.0 * sigma, 1e-14 * std::fabs(median));
            EXPECT_NEAR(q.limits.upper, median + 6.0 * sigma, 1e-14 * std::fabs(median));
        }
    }
}

}  // namespace
}  // namespace coilfit::lot
