// Sigma on single records made by ngspice that the model does not describe:
// lossy coils (skin effect, core loss, both), where the half-record term
// widens sigma so that +-2 sigma covers the coil's R at its ringing frequency,
// which the sandwich alone left 3 sigma away on these records; a front end
// of second order with complex poles, which two real poles meet only at
// their edge; an uncalibrated set-up with a lead, whose fit quality is far
// above 1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ngspice_record.h"

namespace coilfit::ngspice {
namespace {

TEST(LossyCoilSigma, CoversTheResistanceWhereTheLumpedModelMisses) {
    for (const char* name : {"core-000-10n.json", "skin-core-000-10n.json", "skin-000-30n.json"}) {
        const RecordOutcome o = AnalyseRecord(std::string(COILFIT_NGSPICE_PAIRS) + "/" + name);
        ASSERT_TRUE(o.circuitFitted) << name << ": " << o.circuit.message;
        EXPECT_LE(std::abs(o.zR), 2.0) << name;
        EXPECT_LE(std::abs(o.zL), 2.0) << name;
    }
    // The term is what widened it there.
    const RecordOutcome core = AnalyseRecord(std::string(COILFIT_NGSPICE_PAIRS) + "/core-000-10n.json");
    EXPECT_GT(core.circuit.modelVarianceR, 0.0);
}

// The record's front end rings (q 0.75): the fit with two poles ends with
// both equal, where the direction that splits them is no longer fixed, and L
// moves by 0.19 % from the one-pole fit. That move, not the two-pole
// covariance (which left L 4.2 sigma off), says how far L is known.
// (make_records.py --set full, its record second-order-026.)
TEST(FrontEndSigma, CoversLWhereTwoPolesMeetTheirEdge) {
    const RecordOutcome o = AnalyseRecord(std::string(COILFIT_NGSPICE_SIGMA) + "/second-order-026.json");
    ASSERT_TRUE(o.circuitFitted) << o.circuit.message;
    ASSERT_GT(o.circuit.frontEndTimeConstant2, 0.0);
    EXPECT_NEAR(o.circuit.frontEndTimeConstant2, o.circuit.frontEndTimeConstant, 1e-3 * o.circuit.frontEndTimeConstant);
    EXPECT_GT(o.circuit.modelVarianceL, 0.0);
    EXPECT_LE(std::abs(o.zL), 2.0);
    EXPECT_LE(std::abs(o.zR), 2.0);
}

// A lead of 50-200 nH the set-up was not calibrated for: fit quality 3.5,
// which neither half of the record nor a second pole explains. The misfit
// widens sigma until it covers L and R (R was 3.6 sigma off).
TEST(MisfitSigma, CoversLAndRWhereTheFitMissesTheRecord) {
    const RecordOutcome o = AnalyseRecord(std::string(COILFIT_NGSPICE_PAIRS) + "/setup-lead-000-c2-30n.json");
    ASSERT_TRUE(o.circuitFitted) << o.circuit.message;
    ASSERT_GT(o.circuit.fitQuality, 2.0);
    EXPECT_LE(std::abs(o.zL), 2.0);
    EXPECT_LE(std::abs(o.zR), 2.0);
}

}  // namespace
}  // namespace coilfit::ngspice
