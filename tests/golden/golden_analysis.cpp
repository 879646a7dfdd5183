/*
 * Turns a recipe into samples, runs the analysis on them and stores the results as text that keeps
 * every bit. BuildSamples makes the record; Observe runs it once through CALC_L_R for the outputs
 * and once through RunAnalysis for the trace of the stages. WriteFixture and ReadFixture carry
 * recipes and expected values to and from the fixture, so a key added to one must be added to the
 * other. Doubles travel as the hex digits of their bits, and long arrays as a digest.
 */
#include "golden/golden_analysis.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <istream>
#include <ostream>
#include <random>
#include <sstream>

#include "coilfit.h"
#include "conditioning/run_analysis.h"

namespace coilfit::golden {
namespace {

constexpr int NoiseTerms = 12;  // uniform deviates summed into one near-normal deviate

// A '#' counts only in the first column. A line that does not start with a number makes std::stod
// throw, and a file that cannot be opened gives an empty vector.
std::vector<double> ReadVoltages(const std::string& path) {
    std::vector<double> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        values.push_back(std::stod(line));
    }
    return values;
}

// The overload chosen by the argument's type decides the text form: a double becomes 16 hex
// digits, an int becomes decimal. Changing a field's type therefore changes its fixture entry.
void Add(Values& v, const std::string& key, double value) { v.emplace_back(key, Hex(value)); }
void Add(Values& v, const std::string& key, int value) { v.emplace_back(key, std::to_string(value)); }
void AddDigest(Values& v, const std::string& key, const double* values, int count) {
    v.emplace_back(key, Hex(Digest(values, count)));
}

// The reverse of Hex: 3ff0000000000000 gives 1.0. Text that does not start with a hex number makes
// std::stoull throw.
double ParseDouble(const std::string& token) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(token, nullptr, 16)));
}

// Only lower-case digits match, as Hex writes them. A digest has the same shape, so the caller has
// to rule it out by its key.
bool IsDoubleToken(const std::string& token) { return token.size() == 16 && token.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

std::string Hex(std::uint64_t value) {
    // Sixteen digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Hex(double value) { return Hex(std::bit_cast<std::uint64_t>(value)); }

std::uint64_t Digest(const double* values, int count) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
        for (int b = 0; b < 64; b += 8) {
            hash ^= (bits >> b) & 0xFFu;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

std::vector<double> BuildSamples(const Recipe& r, const Conditions& c, const std::string& sourceDir) {
    std::vector<double> v;
    if (r.kind == "file") {
        // The length of the file decides the number of samples; sampleCount is not used here.
        v = ReadVoltages(sourceDir + "/" + r.file);
    } else {
        v.assign(static_cast<std::size_t>(c.sampleCount), 0.0);
        const int d = c.dischargeIndex;
        for (int k = 0; k < c.sampleCount; ++k) {
            double x = 0.0;
            if (k == d) {
                x = r.first;
            } else if (k == d + 1) {
                x = r.second;
            } else if (k > d + 1) {
                // Both earlier samples lie at or after d, so the rise never feeds the ring-down.
                // They are also still free of noise, because noise and rounding come in a second
                // pass; adding them here would carry each disturbance into all later samples.
                x = r.c1 * v[k - 1] - r.c2 * v[k - 2];
            } else if (r.riseSamples > 0 && k > d - r.riseSamples) {
                // With d = 500 and 20 rise samples, sample 480 is 0, 481 is 1/20 of first and 499
                // is 19/20, so that sample 500 completes the ramp.
                x = r.first * (k - (d - r.riseSamples)) / r.riseSamples;
            }
            v[static_cast<std::size_t>(k)] = x;
        }
    }
    // The standard fixes the output sequence of this engine but not that of its distributions, so
    // the noise is built by hand from raw engine values.
    std::mt19937_64 engine(r.seed);
    for (double& x : v) {
        if (r.noiseRms > 0.0) {
            double sum = 0.0;
            // The shift keeps 53 bits, which a double holds exactly, and the factor scales them
            // into 0 up to but not including 1. Twelve such deviates have mean 6 and variance 1,
            // so subtracting 6 leaves a spread of one noiseRms.
            for (int t = 0; t < NoiseTerms; ++t) sum += static_cast<double>(engine() >> 11) * 0x1.0p-53;
            x += r.noiseRms * (sum - 6.0);
        }
        // Rounds to the nearest multiple, with halves going up: for a quantum of 0.25, 0.4 becomes
        // floor(1.6 + 0.5) = 2 steps, or 0.5. It follows the noise so that the final samples lie
        // on the grid.
        if (r.quantum > 0.0) x = std::floor(x / r.quantum + 0.5) * r.quantum;
    }
    return v;
}

// The order of the entries is part of the result, because the golden test compares them with the
// fixture by position. Adding, moving or renaming one means writing the fixture again.
Values Observe(const Conditions& c, const std::vector<double>& samples) {
    Values v;
    const int count = static_cast<int>(samples.size());
    AddDigest(v, "samples.digest", samples.data(), count);

    double V0 = 0.0, L = 0.0, R = 0.0, Cx = 0.0, error = 0.0;
    int iterations = 0;
    std::vector<double> waveform(samples.size(), 0.0);
    CALC_L_R(c.dischargeIndex, 0, 0, 0, c.rateCode, 0.0, 0.0, 0.0, 0.0, c.voltageFactor[0], c.voltageFactor[1],
             c.voltageFactor[2], c.capacitanceCode, samples.data(), count, &V0, &L, &R, &Cx, &error, &iterations,
             waveform.data());
    Add(v, "out.V0", V0);
    Add(v, "out.L", L);
    Add(v, "out.R", R);
    Add(v, "out.Cx", Cx);
    Add(v, "out.error", error);
    Add(v, "out.iterations", iterations);
    AddDigest(v, "out.waveform.digest", waveform.data(), count);

    // A second run with the same arguments, this time in a workspace of its own whose intermediate
    // results can be read afterwards.
    AnalysisWorkspace w;
    const int status = RunAnalysis(w, c.dischargeIndex, 0, 0, 0, c.rateCode, 0.0, 0.0, 0.0, 0.0, c.voltageFactor[0],
                                   c.voltageFactor[1], c.voltageFactor[2], c.capacitanceCode, samples.data(), count,
                                   ToleranceDigits);
    const ConditioningBlock& k = w.conditioning;
    const WeightBlock& g = w.weight;
    const EstimateBlock& e = w.estimate;
    const MultiStartBlock& m = w.multiStart;
    Add(v, "trace.status", status);
    Add(v, "trace.onsetIndex", k.onsetIndex);
    AddDigest(v, "trace.smooth11.digest", k.smooth11, k.smooth11Count);
    Add(v, "trace.peakIndex", k.peakIndex);
    Add(v, "trace.peakValue", k.peakValue);
    Add(v, "trace.troughIndex", k.troughIndex);
    Add(v, "trace.troughValue", k.troughValue);
    Add(v, "trace.windowStart", k.windowStart);
    Add(v, "trace.steepEndIndex", g.steepEndIndex);
    AddDigest(v, "trace.weights.digest", g.weights, g.weightCount);
    Add(v, "trace.weightSum", g.weightSum);
    Add(v, "trace.linearV0", e.linearV0);
    Add(v, "trace.linearL", e.linearL);
    Add(v, "trace.linearR", e.linearR);
    Add(v, "trace.linearCx", e.linearCx);
    Add(v, "trace.refinedV0", e.refinedV0);
    Add(v, "trace.refinedL", e.refinedL);
    Add(v, "trace.refinedR", e.refinedR);
    Add(v, "trace.refinedCx", e.refinedCx);
    Add(v, "trace.bestError", m.bestError);
    Add(v, "trace.bestIterations", m.bestIterations);
    Add(v, "trace.bestWaveformCount", m.bestWaveformCount);
    return v;
}

// A key that is absent counts as 0. The span is one less than the number of samples with both ends
// included: a start of 500 and a trough of 600 give 100, which is 101 samples.
int WindowSpan(const Values& values) {
    int trough = 0, start = 0;
    for (const auto& [key, token] : values) {
        if (key == "trace.troughIndex") trough = std::stoi(token);
        if (key == "trace.windowStart") start = std::stoi(token);
    }
    return trough - start;
}

void WriteFixture(std::ostream& out, const std::vector<GoldenRecord>& records) {
    // The decimal after '#' is for people only. ReadFixture cuts it off and takes the value from
    // the hex digits.
    const auto hexLine = [&out](const char* key, double value) {
        char decimal[32];
        std::snprintf(decimal, sizeof decimal, "%.17g", value);
        out << key << ' ' << Hex(value) << "  # " << decimal << '\n';
    };
    for (const GoldenRecord& g : records) {
        const Conditions& c = g.conditions;
        const Recipe& r = g.recipe;
        // Names and paths must not contain spaces or '#', since the reader splits at white space
        // and drops everything from '#' on.
        out << "\nrecord " << g.name << "\nlist " << g.list << '\n';
        out << "dischargeIndex " << c.dischargeIndex << "\nrateCode " << c.rateCode << '\n';
        hexLine("voltageFactor1", c.voltageFactor[0]);
        hexLine("voltageFactor2", c.voltageFactor[1]);
        hexLine("voltageFactor3", c.voltageFactor[2]);
        out << "capacitanceCode " << c.capacitanceCode << "\nsampleCount " << c.sampleCount << '\n';
        out << "kind " << r.kind << '\n';
        // Only the fields that this kind uses are written; the others come back with their
        // defaults.
        if (r.kind == "file") {
            out << "file " << r.file << '\n';
        } else {
            hexLine("first", r.first);
            hexLine("second", r.second);
            hexLine("c1", r.c1);
            hexLine("c2", r.c2);
            out << "riseSamples " << r.riseSamples << '\n';
        }
        hexLine("noiseRms", r.noiseRms);
        out << "seed " << r.seed << '\n';
        hexLine("quantum", r.quantum);
        for (const auto& [key, token] : g.expected) {
            out << "expect " << key << ' ' << token;
            if (IsDoubleToken(token) && key.find("digest") == std::string::npos) {
                char decimal[32];
                std::snprintf(decimal, sizeof decimal, "%.17g", ParseDouble(token));
                out << "  # " << decimal;
            }
            out << '\n';
        }
        out << "end\n";
    }
}

// Returns false for an unknown key, a key outside a record, a record begun inside another or a
// missing final end. Records completed before the error stay in the vector. A malformed number
// throws instead.
bool ReadFixture(std::istream& in, std::vector<GoldenRecord>& records) {
    std::string line;
    GoldenRecord g;
    bool open = false;
    while (std::getline(in, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key, a, b;
        // Blank lines and lines with only a comment end here.
        if (!(words >> key)) continue;
        words >> a >> b;
        Conditions& c = g.conditions;
        Recipe& r = g.recipe;
        if (key == "record") {
            if (open) return false;
            // Starts from the defaults, so nothing carries over from the record before.
            g = GoldenRecord{};
            g.name = a;
            open = true;
        } else if (!open) {
            return false;
        } else if (key == "end") {
            records.push_back(g);
            open = false;
        } else if (key == "list") {
            g.list = a;
        } else if (key == "expect") {
            g.expected.emplace_back(a, b);
        } else if (key == "dischargeIndex") {
            c.dischargeIndex = std::stoi(a);
        } else if (key == "rateCode") {
            c.rateCode = std::stoi(a);
        } else if (key == "voltageFactor1") {
            c.voltageFactor[0] = ParseDouble(a);
        } else if (key == "voltageFactor2") {
            c.voltageFactor[1] = ParseDouble(a);
        } else if (key == "voltageFactor3") {
            c.voltageFactor[2] = ParseDouble(a);
        } else if (key == "capacitanceCode") {
            c.capacitanceCode = std::stoi(a);
        } else if (key == "sampleCount") {
            c.sampleCount = std::stoi(a);
        } else if (key == "kind") {
            r.kind = a;
        } else if (key == "file") {
            r.file = a;
        } else if (key == "first") {
            r.first = ParseDouble(a);
        } else if (key == "second") {
            r.second = ParseDouble(a);
        } else if (key == "c1") {
            r.c1 = ParseDouble(a);
        } else if (key == "c2") {
            r.c2 = ParseDouble(a);
        } else if (key == "riseSamples") {
            r.riseSamples = std::stoi(a);
        } else if (key == "noiseRms") {
            r.noiseRms = ParseDouble(a);
        } else if (key == "seed") {
            r.seed = std::stoull(a);
        } else if (key == "quantum") {
            r.quantum = ParseDouble(a);
        } else {
            return false;
        }
    }
    return !open;
}

}  // namespace coilfit::golden
