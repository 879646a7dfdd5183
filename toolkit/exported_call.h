// Internal header, not for hosts: one call of the exported analysis and what
// it returns, as two records for every caller outside it (the toolkit, the
// tool, the Python package, the tests). The standard library alone.
#pragma once

#include <optional>
#include <vector>

namespace coilfit::toolkit {

// The arguments of CALC_L_R, complete; the samples in a vector.
struct AnalysisCall {
    int dischargeIndex = 0;
    int auxInt2 = 0;
    int auxInt3 = 0;
    int auxInt4 = 0;
    int rateCode = 0;
    double auxReal1 = 0.0;
    double auxReal2 = 0.0;
    double auxReal3 = 0.0;
    double auxReal4 = 0.0;
    double voltageFactor1 = 0.0;
    double voltageFactor2 = 0.0;
    double voltageFactor3 = 0.0;
    int capacitanceCode = 0;
    std::vector<double> samples;
    // The sampleCount handed over, at most the samples there are (below 0 the
    // call reads nothing); empty: all of them.
    std::optional<int> sampleCount;
};

// The seven outputs of CALC_L_R.
struct ExportedResult {
    double V0 = 0.0;  // V
    double L = 0.0;   // H
    double R = 0.0;   // ohm
    double Cx = 0.0;  // F
    double error = 0.0;  // V^2
    int iterations = 0;
    std::vector<double> waveform;  // V, one value per sample; empty where the caller keeps none
};

}  // namespace coilfit::toolkit
