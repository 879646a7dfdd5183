// Writes the comparison records with the outputs that this build's
// CALC_L_R gives for them; the Windows DLL tests replay them under Wine.
//   coilfit_calc_l_r_reference <output file> [sweep records]
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "coilfit.h"
#include "windows/calc_l_r_cases.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <output file> [sweep records]\n", argv[0]);
        return 2;
    }
    std::vector<coilfit::testing::CalcLRCase> cases = coilfit::testing::ComparisonCases();
    const int sweep = argc == 3 ? std::atoi(argv[2]) : 0;
    for (coilfit::testing::CalcLRCase& c : coilfit::testing::SweepCases(sweep)) cases.push_back(c);
    for (coilfit::testing::CalcLRCase& c : cases) {
        c.outputs = coilfit::testing::CanaryOutputs(c.arguments);
        coilfit::testing::CallCalcLR(CALC_L_R, c.arguments, c.outputs);
    }
    std::ofstream out(argv[1]);
    coilfit::testing::WriteCases(out, cases);
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%zu records written to %s\n", cases.size(), argv[1]);
    return 0;
}
