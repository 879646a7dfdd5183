// Benchmarks: the bundled example's conditions, as `coilfit analyse` reads
// them from its header (200 MHz, 1000 V, 10 nF, discharge index 500).
#pragma once

#include "toolkit/conditions.h"

namespace coilfit::bench {

inline toolkit::TestConditions ExampleConditions() {
    toolkit::TestConditions conditions;
    conditions.rateCode = 5;
    conditions.voltageFactor1 = 1000.0;
    conditions.voltageFactor2 = 1.0;
    conditions.voltageFactor3 = 1.0;
    conditions.capacitanceCode = 10;
    conditions.dischargeIndex = 500;
    return conditions;
}

}  // namespace coilfit::bench
