// Internal header, not for hosts: golden outputs of whole analyses. A record
// is described by a recipe that every platform turns into the same samples
// (only +, -, *, / and floor on numbers stored as bits), so one fixture pins
// the exact results on Linux and on 32-bit Windows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace coilfit::golden {

// How the samples of a record are made.
//   ringing:  0 before the discharge index (or a linear rise over
//             riseSamples ending at first), then v[d] = first,
//             v[d+1] = second, v[k+1] = c1 v[k] - c2 v[k-1]: the sampled
//             ring-down of a series R-L-C loop (c1 = 2 e^-aT cos wT,
//             c2 = e^-2aT), or a held step with c1 = 1, c2 = 0.
//   file:     one voltage per line of a text file, '#' lines skipped.
// Either way noise (a sum of 12 uniform deviates of a 64-bit Mersenne
// twister, minus 6, times noiseRms) and rounding to multiples of quantum
// (when it is above 0) are added last.
struct Recipe {
    std::string kind = "ringing";
    std::string file;  // relative to the source tree
    double first = 0.0, second = 0.0, c1 = 0.0, c2 = 0.0;
    int riseSamples = 0;
    double noiseRms = 0.0;
    std::uint64_t seed = 1;
    double quantum = 0.0;
};

// The CALC_L_R arguments that matter (the aux arguments are 0).
struct Conditions {
    int dischargeIndex = 500;
    int rateCode = 5;
    double voltageFactor[3] = {10.0, 10.0, 10.0};
    int capacitanceCode = 10;
    int sampleCount = 4000;
};

// Named values in a fixed order: integers in decimal, doubles as the 16 hex
// digits of their bits.
using Values = std::vector<std::pair<std::string, std::string>>;

struct GoldenRecord {
    std::string name;
    std::string list;  // "regular", or "short-window": fits that no window of 101 samples supports
    Conditions conditions;
    Recipe recipe;
    Values expected;  // as the fixture holds them
};

std::vector<double> BuildSamples(const Recipe& recipe, const Conditions& conditions, const std::string& sourceDir);

// FNV-1a over the bit patterns of `count` doubles.
std::uint64_t Digest(const double* values, int count);

std::string Hex(double value);
std::string Hex(std::uint64_t value);

// The input digest, the seven CALC_L_R outputs (the waveform as a digest)
// and the trace of the stages of the same analysis.
Values Observe(const Conditions& conditions, const std::vector<double>& samples);

// The troughIndex - windowStart that the trace in `values` records.
int WindowSpan(const Values& values);

void WriteFixture(std::ostream& out, const std::vector<GoldenRecord>& records);
bool ReadFixture(std::istream& in, std::vector<GoldenRecord>& records);

}  // namespace coilfit::golden
