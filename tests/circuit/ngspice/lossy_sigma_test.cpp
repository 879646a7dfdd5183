// Sigma on single records of lossy coils made by ngspice (skin effect, core
// loss, both): where the lumped circuit misses the coil, the half-record term
// widens sigma so that +-2 sigma covers the coil's R at its ringing frequency,
// which the sandwich alone left 3 sigma away on these records.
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

}  // namespace
}  // namespace coilfit::ngspice
