/*
 * Builds the CALC_L_R test calls, sizes and presets their output buffers, and converts recorded
 * calls to and from text. ComparisonCases and SweepCases describe a coil as a RecordSetup, let
 * MakeRecord synthesise the samples and wrap the result in CalcLRArguments; their cases leave with
 * default outputs. The caller presets those with CanaryOutputs, makes the call and passes the
 * cases to WriteCases. ReadCases takes in the same tokens in the same order, so the two functions
 * must change together.
 */
#include "windows/calc_l_r_cases.h"

#include <bit>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

#include "support/synthetic_record.h"

namespace coilfit::testing {
namespace {

// First word of the text form. ReadCases refuses a file that starts with any other word.
constexpr char FileTag[] = "coilfit-calc-l-r-cases-1";

// Writes the bit pattern as an integer, so NaN payloads such as the canary and the sign of zero
// survive, which ordinary number formatting does not ensure. The leading space separates it from
// the token before.
void WriteDouble(std::ostream& out, double v) { out << ' ' << std::bit_cast<std::uint64_t>(v); }

bool ReadDouble(std::istream& in, double& v) {
    std::uint64_t bits = 0;
    if (!(in >> bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
}

void WriteSeries(std::ostream& out, const char* tag, const std::vector<double>& series) {
    out << tag << ' ' << series.size();
    for (double v : series) WriteDouble(out, v);
    out << '\n';
}

// Fails on a wrong tag, a missing number or a length above 1048576. The length is checked before
// `assign`, so a damaged count cannot trigger a huge allocation. After a failure inside the loop,
// `series` keeps the values read so far and zeros behind them.
bool ReadSeries(std::istream& in, const char* tag, std::vector<double>& series) {
    std::string word;
    std::size_t size = 0;
    if (!(in >> word >> size) || word != tag || size > (1u << 20)) return false;
    series.assign(size, 0.0);
    for (double& v : series) {
        if (!ReadDouble(in, v)) return false;
    }
    return true;
}

// Auxiliary arguments and voltage factors keep their defaults; callers that need others set them
// afterwards.
CalcLRArguments FromRecord(const RecordSetup& setup, int rateCode, int capacitanceCode) {
    CalcLRArguments a;
    a.dischargeIndex = setup.dischargeIndex;
    a.rateCode = rateCode;
    a.capacitanceCode = capacitanceCode;
    a.samples = MakeRecord(setup);
    a.sampleCount = setup.count;
    return a;
}

RecordSetup Coil(double L, double R, double V0, double capacitance, double rate, int count) {
    RecordSetup setup;
    setup.L = L;
    setup.R = R;
    setup.V0 = V0;
    setup.sourceCapacitance = capacitance;
    setup.sampleRate = rate;
    setup.count = count;
    return setup;
}

// Samples per second of the rate codes 1 to 5.
double RateOfCode(int rateCode) {
    constexpr double Rates[] = {10e6, 20e6, 50e6, 100e6, 200e6};
    // Code 5 gives Rates[4], 200 MHz; codes outside 1 to 5 give 0 instead of reading past the
    // table.
    return rateCode >= 1 && rateCode <= 5 ? Rates[rateCode - 1] : 0.0;
}

}  // namespace

std::size_t WaveformCapacity(const CalcLRArguments& arguments) {
    // A negative count becomes 0 before the comparison; converted directly to size_t, -3 would
    // turn into an enormous capacity.
    const std::size_t counted = arguments.sampleCount > 0 ? static_cast<std::size_t>(arguments.sampleCount) : 0;
    return counted > arguments.samples.size() ? counted : arguments.samples.size();
}

CalcLROutputs CanaryOutputs(const CalcLRArguments& arguments) {
    const double canary = std::bit_cast<double>(OutputCanaryBits);
    // The initialisers follow the field order of CalcLROutputs: V0, L, R, Cx, error, iterations,
    // waveform.
    CalcLROutputs o{canary, canary, canary, canary, canary, IterationsCanary, {}};
    o.waveform.assign(WaveformCapacity(arguments), canary);
    return o;
}

std::vector<CalcLRCase> ComparisonCases() {
    std::vector<CalcLRCase> cases;
    const auto add = [&cases](const char* name, const CalcLRArguments& arguments) {
        cases.push_back({name, arguments, {}});
    };

    // Discharges that the analysis fits, over every rate code and both
    // capacitors. The charging voltage is 10 x 10 x `factor` volts.
    const struct {
        const char* name;
        double L, R, V0, capacitance;
        int rateCode, count, dischargeIndex, riseSamples;
        double noiseRms, factor;
        int capacitanceCode;
    } coils[] = {
        {"typical-100uH-10nF-200MHz", 100e-6, 0.5, 990.0, 10e-9, 5, 4000, 500, 0, 0.0, 10.0, 10},
        {"rise-and-noise-200MHz", 100e-6, 0.5, 990.0, 10e-9, 5, 4000, 500, 20, 0.2, 10.0, 10},
        {"50uH-200MHz", 50e-6, 1.0, 990.0, 10e-9, 5, 4000, 500, 0, 0.0, 10.0, 10},
        {"20uH-200MHz-500V", 20e-6, 0.1, 495.0, 10e-9, 5, 3000, 400, 0, 0.0, 5.0, 10},
        {"220uH-30nF-100MHz-2000V-noise", 220e-6, 0.8, 1980.0, 30e-9, 4, 6000, 300, 0, 0.3, 20.0, 30},
        {"1mH-30nF-100MHz-8192-samples", 1e-3, 2.0, 1970.0, 30e-9, 4, 8192, 300, 0, 0.0, 20.0, 30},
        {"1mH-10nF-50MHz", 1e-3, 5.0, 990.0, 10e-9, 3, 4000, 200, 0, 0.0, 10.0, 10},
        {"5mH-30nF-20MHz", 5e-3, 10.0, 990.0, 30e-9, 2, 4000, 100, 0, 0.0, 10.0, 0},
        {"10mH-30nF-10MHz", 10e-3, 20.0, 990.0, 30e-9, 1, 4000, 100, 0, 0.0, 10.0, 0},
    };
    for (const auto& c : coils) {
        RecordSetup setup = Coil(c.L, c.R, c.V0, c.capacitance, RateOfCode(c.rateCode), c.count);
        setup.dischargeIndex = c.dischargeIndex;
        setup.riseSamples = c.riseSamples;
        setup.noiseRms = c.noiseRms;
        setup.seed = 3;
        CalcLRArguments arguments = FromRecord(setup, c.rateCode, c.capacitanceCode);
        // Only the first factor varies; the other two stay at their default of 10. A factor of 5
        // thus means 10 x 10 x 5 = 500 V.
        arguments.voltageFactor[0] = c.factor;
        add(c.name, arguments);
    }
    // A copy, not a reference: later calls of `add` may reallocate `cases`.
    const CalcLRArguments typical = cases.front().arguments;

    // Index 1 is the rise-and-noise row, so reordering the table changes which record this case
    // uses.
    CalcLRArguments aux = cases[1].arguments;
    aux.auxInt[0] = 7;
    aux.auxInt[1] = -1;
    aux.auxInt[2] = 123456;
    aux.auxReal[0] = 1.5;
    aux.auxReal[1] = -2.25;
    aux.auxReal[2] = 1e300;
    aux.auxReal[3] = std::numeric_limits<double>::quiet_NaN();
    add("auxiliary-arguments-set", aux);

    CalcLRArguments otherCapacitor = typical;
    otherCapacitor.capacitanceCode = -1;
    add("capacitance-code-minus-1", otherCapacitor);

    // Records the analysis refuses somewhere along the way.
    CalcLRArguments tooShort = typical;
    // Buffer, count and discharge index shrink together, so the index still lies inside the 50
    // samples.
    tooShort.samples.resize(50);
    tooShort.sampleCount = 50;
    tooShort.dischargeIndex = 10;
    add("too-few-samples", tooShort);

    CalcLRArguments unknownRate = typical;
    // The samples are still those made for code 5; only the code passed to the call changes.
    unknownRate.rateCode = 9;
    add("unknown-rate-code", unknownRate);

    CalcLRArguments noVoltage = typical;
    noVoltage.voltageFactor[2] = 0.0;
    add("zero-charging-voltage", noVoltage);

    CalcLRArguments flat;
    flat.samples.assign(4000, 0.0);
    flat.sampleCount = 4000;
    add("flat-record", flat);

    CalcLRArguments holes = typical;
    // The first NaN comes 100 samples after the discharge index of 500.
    for (std::size_t k = 600; k < holes.samples.size(); k += 97) holes.samples[k] = std::nan("");
    add("not-a-number-samples", holes);

    CalcLRArguments empty = typical;
    // The samples stay in place, so WaveformCapacity still provides a buffer of their length, and
    // the canaries reveal what the call writes to it.
    empty.sampleCount = 0;
    add("sample-count-zero", empty);
    empty.sampleCount = -3;
    add("sample-count-negative", empty);

    CalcLRArguments oversize = typical;
    // The buffer really grows to 8200, padded with zeros, so the count stays truthful.
    oversize.samples.resize(8200, 0.0);
    oversize.sampleCount = 8200;
    add("sample-count-above-capacity", oversize);
    return cases;
}

// Each property cycles with its own period in `i`, and the seed differs for every record. For i =
// 1: rate code 4 (100 MHz), 10 nF, about 23.3 uH, 0.47 ohm, 979 V, noise 0.05, seed 101. A count
// of zero or less gives no cases.
std::vector<CalcLRCase> SweepCases(int count) {
    // Inductances from 20 uH to 5 mH on a geometric grid of 37 steps.
    constexpr double LowestL = 20e-6;
    constexpr double LSpan = 250.0;
    constexpr int LSteps = 37;
    std::vector<CalcLRCase> cases;
    for (int i = 0; i < count; ++i) {
        const int rateCode = 3 + i % 3;
        const bool small = i % 2 != 0;
        // LSteps - 1.0 forces floating-point division: i = 0 gives 20 uH, i = 18 about 316 uH, i =
        // 36 the full 5 mH, and i = 37 starts over.
        RecordSetup setup = Coil(LowestL * std::pow(LSpan, (i % LSteps) / (LSteps - 1.0)), 0.1 + 0.37 * (i % 11),
                               980.0 - (i % 7), small ? 10e-9 : 30e-9, RateOfCode(rateCode), 2500);
        setup.dischargeIndex = 300;
        setup.noiseRms = 0.05 * (i % 9);
        setup.seed = 100 + static_cast<std::uint64_t>(i);
        cases.push_back({"sweep-" + std::to_string(i), FromRecord(setup, rateCode, small ? 10 : 30), {}});
    }
    return cases;
}

void WriteCases(std::ostream& out, const std::vector<CalcLRCase>& cases) {
    out << FileTag << ' ' << cases.size() << '\n';
    for (const CalcLRCase& c : cases) {
        const CalcLRArguments& a = c.arguments;
        const CalcLROutputs& o = c.outputs;
        // ReadCases extracts the name with `>>`, so a name must be one non-empty word without
        // spaces.
        out << "case " << c.name << '\n'
            << "ints " << a.dischargeIndex << ' ' << a.auxInt[0] << ' ' << a.auxInt[1] << ' ' << a.auxInt[2] << ' '
            << a.rateCode << ' ' << a.capacitanceCode << ' ' << a.sampleCount << '\n'
            << "reals";
        for (double v : a.auxReal) WriteDouble(out, v);
        for (double v : a.voltageFactor) WriteDouble(out, v);
        out << '\n';
        WriteSeries(out, "samples", a.samples);
        out << "outputs";
        for (double v : {o.V0, o.L, o.R, o.Cx, o.error}) WriteDouble(out, v);
        out << ' ' << o.iterations << '\n';
        WriteSeries(out, "waveform", o.waveform);
    }
}

// On false, `cases` may already hold complete and half-filled entries, so callers must discard it.
bool ReadCases(std::istream& in, std::vector<CalcLRCase>& cases) {
    std::string word;
    std::size_t count = 0;
    if (!(in >> word >> count) || word != FileTag) return false;
    cases.assign(count, {});
    for (CalcLRCase& c : cases) {
        CalcLRArguments& a = c.arguments;
        CalcLROutputs& o = c.outputs;
        if (!(in >> word >> c.name) || word != "case") return false;
        // The numbers are extracted before the tag is compared, so `word` must not be reused
        // within this chain.
        if (!(in >> word >> a.dischargeIndex >> a.auxInt[0] >> a.auxInt[1] >> a.auxInt[2] >> a.rateCode >>
              a.capacitanceCode >> a.sampleCount) ||
            word != "ints")
            return false;
        if (!(in >> word) || word != "reals") return false;
        for (double& v : a.auxReal) {
            if (!ReadDouble(in, v)) return false;
        }
        for (double& v : a.voltageFactor) {
            if (!ReadDouble(in, v)) return false;
        }
        if (!ReadSeries(in, "samples", a.samples) || !(in >> word) || word != "outputs") return false;
        for (double* v : {&o.V0, &o.L, &o.R, &o.Cx, &o.error}) {
            if (!ReadDouble(in, *v)) return false;
        }
        if (!(in >> o.iterations) || !ReadSeries(in, "waveform", o.waveform)) return false;
    }
    return true;
}

}  // namespace coilfit::testing
