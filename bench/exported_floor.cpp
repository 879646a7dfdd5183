/*
 * Supplies the two factors of the floor: how many dependent steps one analysis takes, and how long
 * one such step lasts. CountedCall runs the analysis once and reads the counters it leaves behind,
 * clearing them before and after so that neighbouring calls do not mix. DependentStepSeconds times
 * repeated passes of the fit error over a simulated discharge.
 */
#include "bench/exported_floor.h"

#include <algorithm>
#include <chrono>

#include "common/constants.h"
#include "exports/calc_l_r.h"
#include "model/discharge_model.h"
#include "model/fit_error.h"
#include "support/synthetic_record.h"

namespace coilfit::bench {

std::vector<double> TypicalRecord() {
    testing::RecordSetup setup;  // 100 uH, 0.5 ohm, 10 nF, 200 MHz, 4000 samples, discharge at 500
    setup.V0 = testing::ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
    setup.noiseRms = 0.5;
    return testing::MakeRecord(setup);
}

EvaluationCounters CountedCall(const std::vector<double>& record, int passLanes) {
    std::vector<double> waveform(record.size());
    double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
    int iterations = 0;
    EvaluationCounters& counters = ThreadEvaluationCounters();
    counters = {};
    counters.passLanes = passLanes;
    CalcLR(DefaultBufferAllocator(), 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record.data(),
           static_cast<int>(record.size()), &V0, &L, &R, &Cx, &error, &iterations, waveform.data());
    // `counters` refers to the live counters, so the numbers are copied out before the reset,
    // which also drops the passLanes choice.
    const EvaluationCounters work = counters;
    counters = {};
    return work;
}

double DependentStepSeconds() {
    constexpr int Steps = MaxSamples;
    constexpr int Passes = 200;
    std::vector<double> measured(Steps), weights(Steps, 1.0);
    SimulateDischarge(measured.data(), Steps, 0, 10e-9, SourceResistance, 990.0, 100e-6, 0.5, 200e6);
    double fastest = 1e300;
    for (int pass = 0; pass < Passes; ++pass) {
        double result = 0.0;
        const auto start = std::chrono::steady_clock::now();
        // The parameters sit slightly off the simulated ones (989 against 990, 101 uH against 100
        // uH), so the residuals are not all zero.
        FitErrorDense(result, measured.data(), weights.data(), 0, Steps - 1, 0, 1.0, 10e-9, SourceResistance, 989.0,
                      101e-6, 0.51, 200e6);
        // Keeps the pass from being dropped as unused.
        volatile double sink = result;
        (void)sink;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, elapsed.count());
    }
    return fastest / Steps;
}

}  // namespace coilfit::bench
