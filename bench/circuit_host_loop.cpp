// A plain host of the circuit fit's C interface: one record (4000 samples at
// 200 MHz, 1000 V, 10 nF, switch at 500; tests/circuit_exports) fitted back
// to back, as an instrument's program calls it. Prints the time per fit of
// the fastest of several rounds. Built natively against libcoilfit_circuit
// and for Windows against coilfit_circuit.dll, which it times under Wine.
//   coilfit_circuit_host_loop [fits per round] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "circuit_exports/circuit_cases.h"
#include "coilfit_circuit.h"

int main(int argc, char** argv) {
    const int fits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const coilfit::testing::CircuitCase record = coilfit::testing::SyntheticCase();
    const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(record);
    coilfit_circuit_result result = coilfit::testing::FreshResult();
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < fits; ++k) {
            result.size = sizeof result;
            coilfit_fit_circuit(&problem, &result);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / fits);
    }
    std::printf("%d fits x %d rounds: %.3f ms per fit (fastest round); L %.6f uH, %s\n", fits, rounds, best * 1e3,
                result.L * 1e6, result.verdict);
    return 0;
}
