// Fits every record of the given corpus entries through this build's C
// interface and writes the records with their results, and how far each fit
// moves when the record moves by one ulp; the Windows DLL tests replay them
// under Wine. Prints the time per fit.
//   coilfit_circuit_reference <output file> <record folder or file>...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "circuit_exports/circuit_cases.h"
#include "coilfit_circuit.h"
#include "circuit_exports/corpus.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output file> <record folder or file>...\n", argv[0]);
        return 2;
    }
    std::vector<coilfit::testing::CircuitCase> cases;
    for (int i = 2; i < argc; ++i) {
        for (coilfit::testing::CircuitCase& c : coilfit::testing::CorpusCases(argv[i])) cases.push_back(std::move(c));
    }
    cases.push_back(coilfit::testing::SyntheticCase());
    const auto start = std::chrono::steady_clock::now();
    for (coilfit::testing::CircuitCase& c : cases) {
        const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        c.result = coilfit::testing::FreshResult();
        coilfit_fit_circuit(&problem, &c.result);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (coilfit::testing::CircuitCase& c : cases) {
        const coilfit::testing::CircuitCase moved = coilfit::testing::MovedByOneUlp(c);
        const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(moved);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        coilfit_fit_circuit(&problem, &result);
        coilfit::testing::SigmaShifts(c.result, result, c.ulpShift);
        c.ulpChangesStatus = result.status != c.result.status || result.good != c.result.good;
    }
    std::ofstream out(argv[1]);
    coilfit::testing::WriteCircuitCases(out, cases);
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%zu records written to %s; %.2f ms per fit\n", cases.size(), argv[1],
                1e3 * seconds / static_cast<double>(cases.size()));
    return 0;
}
