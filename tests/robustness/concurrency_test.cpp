// Many threads, each making many CALC_L_R calls on records of its own, get
// the bits the same calls give one after another on one thread. Built and
// run under ThreadSanitizer as well, which reports any shared state.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "coilfit.h"
#include "support/synthetic_record.h"

#ifndef COILFIT_CONCURRENCY_THREADS
#define COILFIT_CONCURRENCY_THREADS 8
#endif
#ifndef COILFIT_CONCURRENCY_CALLS
#define COILFIT_CONCURRENCY_CALLS 12
#endif

namespace {

constexpr int Threads = COILFIT_CONCURRENCY_THREADS;
constexpr int CallsPerThread = COILFIT_CONCURRENCY_CALLS;

struct Call {
    int dischargeIndex, rateCode, capacitanceCode;
    double chargeVoltage;
    std::vector<double> record;
};

struct Outputs {
    std::uint64_t V0, L, R, Cx, error;
    int iterations;
    std::vector<std::uint64_t> waveform;
    bool operator==(const Outputs&) const = default;
};

// Call n of the run: a different coil, circuit, length and noise for every
// n, and now and then a record the analysis refuses or one with NaNs, so
// that refused and poisoned analyses run beside good ones.
Call MakeCall(int n) {
    coilfit::testing::RecordSetup setup;
    setup.L = 50e-6 + 13e-6 * (n % 23);
    setup.R = 0.2 + 0.05 * (n % 17);
    setup.sourceCapacitance = n % 2 == 0 ? 10e-9 : 30e-9;
    setup.sampleRate = n % 3 == 0 ? 100e6 : 200e6;
    setup.count = 2000 + 250 * (n % 9);
    setup.dischargeIndex = 300 + 7 * (n % 11);
    setup.V0 = 900.0 + 3.0 * (n % 29);
    setup.noiseRms = 0.5;
    setup.seed = static_cast<std::uint64_t>(n) + 1;
    Call call{setup.dischargeIndex, setup.sampleRate == 100e6 ? 4 : 5, n % 2 == 0 ? 10 : 30, 1000.0,
              coilfit::testing::MakeRecord(setup)};
    if (n % 7 == 3) call.record.resize(90);
    if (n % 6 == 5)
        for (int k = 1000; k < 1040; ++k) call.record[static_cast<std::size_t>(k)] = std::numeric_limits<double>::quiet_NaN();
    return call;
}

Outputs Analyse(const Call& c) {
    double V0, L, R, Cx, error;
    int iterations;
    std::vector<double> waveform(c.record.size());
    CALC_L_R(c.dischargeIndex, 0, 0, 0, c.rateCode, 0.0, 0.0, 0.0, 0.0, c.chargeVoltage, 1.0, 1.0,
             c.capacitanceCode, c.record.data(), static_cast<int>(c.record.size()), &V0, &L, &R, &Cx, &error,
             &iterations, waveform.data());
    Outputs o{std::bit_cast<std::uint64_t>(V0), std::bit_cast<std::uint64_t>(L), std::bit_cast<std::uint64_t>(R),
              std::bit_cast<std::uint64_t>(Cx), std::bit_cast<std::uint64_t>(error), iterations, {}};
    for (double w : waveform) o.waveform.push_back(std::bit_cast<std::uint64_t>(w));
    return o;
}

TEST(Concurrency, ConcurrentCallsGiveTheBitsOfSerialCalls) {
    const int total = Threads * CallsPerThread;
    std::vector<Call> calls;
    for (int n = 0; n < total; ++n) calls.push_back(MakeCall(n));

    std::vector<Outputs> serial;
    for (const Call& c : calls) serial.push_back(Analyse(c));

    // Thread t makes calls t, t + Threads, ...; all start together.
    std::vector<Outputs> concurrent(static_cast<std::size_t>(total));
    std::latch start(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = t; n < total; n += Threads)
                concurrent[static_cast<std::size_t>(n)] = Analyse(calls[static_cast<std::size_t>(n)]);
        });
    }
    for (std::thread& w : workers) w.join();

    int identical = 0, fitted = 0;
    for (int n = 0; n < total; ++n) {
        const auto i = static_cast<std::size_t>(n);
        EXPECT_EQ(concurrent[i], serial[i]) << "call " << n;
        identical += concurrent[i] == serial[i];
        fitted += serial[i].iterations > 0;
    }
    // Most calls must be real fits, or the test would prove little.
    EXPECT_GT(fitted, total / 2);
    std::printf("concurrency: %d threads x %d calls, %d of %d identical to serial, %d fitted\n", Threads,
                CallsPerThread, identical, total, fitted);
}

}  // namespace
