// A plain host of the library: the typical call (4000 samples at 200 MHz,
// 1000 V, 10 nF, discharge at 500) made back to back through the public
// header, as an instrument's program makes it. Prints the time per call of
// the fastest of several rounds, and that time against the floor of the
// exported call (floorMs and toFloor, as coilfit_bench defines them, with the
// step latency timed on this processor). Built natively and for Windows,
// where it times the DLL under Wine.
//   coilfit_host_loop [calls per round] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/exported_floor.h"
#include "coilfit.h"

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::vector<double> record = coilfit::bench::TypicalRecord();
    std::vector<double> waveform(record.size());
    double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
    int iterations = 0;
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < calls; ++k) {
            CALC_L_R(500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record.data(),
                     static_cast<int>(record.size()), &V0, &L, &R, &Cx, &error, &iterations, waveform.data());
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    const coilfit::EvaluationCounters serial =
        coilfit::bench::CountedCall(record, coilfit::bench::SerialPassLanes);
    const coilfit::EvaluationCounters work = coilfit::bench::CountedCall(record, 0);
    const double stepSeconds = coilfit::bench::DependentStepSeconds();
    const double floorSeconds = static_cast<double>(serial.passSteps) * stepSeconds;
    std::printf("%d calls x %d rounds: %.4f ms per call (fastest round); L %.6f uH, %d iterations\n", calls,
                rounds, best * 1e3, L * 1e6, iterations);
    std::printf("passes %lld, serialPasses %lld, stepNs %.4f, floorMs %.4f, toFloor %.3f\n", work.dependentPasses,
                serial.dependentPasses, stepSeconds * 1e9, floorSeconds * 1e3, best / floorSeconds);
    return 0;
}
