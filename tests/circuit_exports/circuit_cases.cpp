/*
 * Carries fit cases through a text stream without losing a bit and supplies the inputs the
 * interface is checked on. Writer and reader hold together only by walking the same sequence: name
 * and counts, conditions, samples, result, ulp shifts and status flag; a change to one needs the
 * same change in the other. A valid problem is built from a case, and the refusal table then
 * spoils a copy of it through small functions. The made-up ringing record is computed from a
 * formula and a fixed integer sequence, so it needs no data file.
 */
#include "circuit_exports/circuit_cases.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

namespace coilfit::testing {
namespace {

void WriteDouble(std::ostream& out, double v) { out << ' ' << std::bit_cast<std::uint64_t>(v); }

// Leaves v as it was when no integer can be read.
bool ReadDouble(std::istream& in, double& v) {
    std::uint64_t bits = 0;
    if (!(in >> bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
}

// The result's numbers in a fixed order, for writing and reading alike.
template <typename Result>
auto Numbers(Result& r) {
    // Pointers rather than values, so one list serves both directions: from a const result they
    // are const double*, for writing, and from a mutable one double*, for reading into. The order
    // here is the order in the text, so moving an entry makes earlier files read back into the
    // wrong fields.
    return std::array{&r.L, &r.R, &r.Cx, &r.V0, &r.sigmaL, &r.sigmaR, &r.sigmaCx, &r.correlationLR, &r.fitQuality,
                      &r.ringingFrequency};
}

// Fills the spoil column where the null pointer itself is the fault, so that a caller can run the
// function on every row without a test.
void SpoilNothing(coilfit_circuit_problem&, coilfit_circuit_result&) {}

}  // namespace

// Borrows the samples: the case must outlive the problem and its vector must not be resized
// meanwhile. The set-up fields stay 0 from the initialiser, and a source resistance of 0 stands
// for the standard 12 ohm.
coilfit_circuit_problem ProblemOf(const CircuitCase& c) {
    coilfit_circuit_problem p{};
    p.size = sizeof p;
    p.samples = c.samples.data();
    p.sampleCount = static_cast<int>(c.samples.size());
    p.sampleRate = c.sampleRate;
    p.chargeVoltage = c.chargeVoltage;
    p.sourceCapacitance = c.sourceCapacitance;
    p.dischargeIndex = c.dischargeIndex;
    return p;
}

void SigmaShifts(const coilfit_circuit_result& base, const coilfit_circuit_result& moved, double (&shift)[3]) {
    const double values[3][3] = {{base.L, moved.L, base.sigmaL}, {base.R, moved.R, base.sigmaR},
                                 {base.Cx, moved.Cx, base.sigmaCx}};
    for (int k = 0; k < 3; ++k) {
        const double difference = std::fabs(values[k][1] - values[k][0]);
        // The zero difference is tested first, so an unchanged value with a sigma of 0 gives 0 and
        // not 0/0. A move of 3e-9 on a sigma of 1e-8 gives 0.3. A sigma that is NaN fails the
        // comparison and gives infinity too.
        shift[k] = difference == 0.0 ? 0.0 : values[k][2] > 0.0 ? difference / values[k][2] : INFINITY;
    }
}

CircuitCase MovedByOneUlp(const CircuitCase& c) {
    CircuitCase moved = c;
    // The target takes the sign of the sample, so magnitudes grow on both sides of zero; a sample
    // of exactly 0 becomes the smallest subnormal. The stored result stays that of the unmoved
    // record.
    for (double& v : moved.samples) v = std::nextafter(v, std::copysign(INFINITY, v));
    return moved;
}

coilfit_circuit_result FreshResult() {
    coilfit_circuit_result r;
    std::memset(&r, 0xA5, sizeof r);
    // Has to follow the fill, which would overwrite it.
    r.size = sizeof r;
    return r;
}

// Name and verdict go out bare and are read back up to the next blank, so each must be one
// non-empty word; otherwise the fields behind it shift.
void WriteCircuitCases(std::ostream& out, const std::vector<CircuitCase>& cases) {
    out << cases.size() << '\n';
    for (const CircuitCase& c : cases) {
        out << c.name << ' ' << c.samples.size() << ' ' << c.dischargeIndex;
        for (double v : {c.sampleRate, c.chargeVoltage, c.sourceCapacitance}) WriteDouble(out, v);
        for (double v : c.samples) WriteDouble(out, v);
        out << '\n' << c.result.status << ' ' << c.result.good << ' ' << c.result.verdict;
        for (const double* v : Numbers(c.result)) WriteDouble(out, *v);
        for (double v : c.ulpShift) WriteDouble(out, v);
        out << ' ' << (c.ulpChangesStatus ? 1 : 0) << '\n';
    }
}

// Stops at the first token that is missing or malformed; the cases read until then stay in the
// vector, so its content counts only when true is returned.
bool ReadCircuitCases(std::istream& in, std::vector<CircuitCase>& cases) {
    std::size_t count = 0;
    if (!(in >> count)) return false;
    // Replaces what the vector held. The result's size and message are not in the text and keep
    // the zeros set here.
    cases.assign(count, CircuitCase{});
    for (CircuitCase& c : cases) {
        std::size_t samples = 0;
        if (!(in >> c.name >> samples >> c.dischargeIndex)) return false;
        for (double* v : {&c.sampleRate, &c.chargeVoltage, &c.sourceCapacitance}) {
            if (!ReadDouble(in, *v)) return false;
        }
        c.samples.resize(samples);
        for (double& v : c.samples) {
            if (!ReadDouble(in, v)) return false;
        }
        std::string verdict;
        // A verdict as long as the buffer is refused, because the copy below also needs room for
        // the terminator.
        if (!(in >> c.result.status >> c.result.good >> verdict) || verdict.size() >= sizeof c.result.verdict)
            return false;
        std::memcpy(c.result.verdict, verdict.c_str(), verdict.size() + 1);
        for (double* v : Numbers(c.result)) {
            if (!ReadDouble(in, *v)) return false;
        }
        for (double& v : c.ulpShift) {
            if (!ReadDouble(in, v)) return false;
        }
        int changes = 0;
        if (!(in >> changes)) return false;
        c.ulpChangesStatus = changes != 0;
    }
    return true;
}

// Built once, on the first call. Rows change one thing in an otherwise valid call, which ties the
// status to that fault. Null samples appear twice: with a count they are a null pointer, with a
// count of 0 they are invalid conditions.
const std::vector<RefusedCall>& RefusedCalls() {
    static const std::vector<RefusedCall> calls = {
        {"null result", SpoilNothing, false, true, COILFIT_CIRCUIT_NULL_POINTER, nullptr},
        {"result size unknown", [](coilfit_circuit_problem&, coilfit_circuit_result& r) { r.size -= 8; }, false,
         false, COILFIT_CIRCUIT_UNKNOWN_SIZE, nullptr},
        {"result size 0", [](coilfit_circuit_problem&, coilfit_circuit_result& r) { r.size = 0; }, false, false,
         COILFIT_CIRCUIT_UNKNOWN_SIZE, nullptr},
        {"null problem", SpoilNothing, true, false, COILFIT_CIRCUIT_NULL_POINTER, "null-pointer"},
        {"problem size unknown", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.size += 8; }, false,
         false, COILFIT_CIRCUIT_UNKNOWN_SIZE, "unknown-size"},
        {"negative count", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.sampleCount = -1; }, false,
         false, COILFIT_CIRCUIT_NEGATIVE_COUNT, "negative-count"},
        {"8193 samples",
         [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.sampleCount = COILFIT_CIRCUIT_MAX_SAMPLES + 1; },
         false, false, COILFIT_CIRCUIT_TOO_MANY_SAMPLES, "too-many-samples"},
        {"null samples with a count", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.samples = nullptr; },
         false, false, COILFIT_CIRCUIT_NULL_POINTER, "null-pointer"},
        {"no samples", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.samples = nullptr, p.sampleCount = 0; },
         false, false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"negative gain", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.gain = -1.0; }, false, false,
         COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"gain not a number",
         [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.gain = std::numeric_limits<double>::quiet_NaN(); },
         false, false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"negative sigma of the gain", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.sigmaGain = -1e-3; },
         false, false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"infinite sigma of the source",
         [](coilfit_circuit_problem& p, coilfit_circuit_result&) {
             p.sigmaSourceResistance = std::numeric_limits<double>::infinity();
         },
         false, false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"negative source resistance", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.sourceResistance = -12.0; },
         false, false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"discharge index past the record",
         [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.dischargeIndex = p.sampleCount; }, false, false,
         COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
        {"no sampling rate", [](coilfit_circuit_problem& p, coilfit_circuit_result&) { p.sampleRate = 0.0; }, false,
         false, COILFIT_CIRCUIT_INVALID_CONDITIONS, "invalid-conditions"},
    };
    return calls;
}

CircuitCase SyntheticCase() {
    CircuitCase c;
    c.name = "synthetic-100uH";
    c.sampleRate = 200e6;
    c.chargeVoltage = 1000.0;
    c.sourceCapacitance = 10e-9;
    c.dischargeIndex = 500;
    // The ideal loop through the 12 ohm source: i = Vc/(w L) e^(-a t) sin(w t),
    // coil voltage L di/dt + R i.
    const double L = 100e-6, R = 0.5, loop = R + 12.0, Cs = c.sourceCapacitance, Vc = c.chargeVoltage;
    // With these values a = 12.5 / 2e-4 = 62500 per second and 1/(L Cs) = 1e12, so w is about 998
    // 000 rad/s, or 159 kHz. That is some 1259 samples per period, and the 3500 samples after the
    // switch hold about 2.8 periods. The root needs 1/(L Cs) above a squared, that is, a loop that
    // rings.
    const double a = loop / (2.0 * L), w = std::sqrt(1.0 / (L * Cs) - a * a);
    std::uint32_t state = 12345;
    c.samples.resize(4000);
    for (std::size_t k = 0; k < c.samples.size(); ++k) {
        // A fixed pseudo-random dither of 0.25 V peak: the fit reads the noise off the baseline.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits and the divisor is 2^24, so the quotient lies in [0, 1) and the
        // dither in [-0.25, 0.25) V.
        const double dither = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.5;
        const double t = (static_cast<double>(k) - c.dischargeIndex) / c.sampleRate;
        double v = 0.0;
        // Sample 500 has t = 0 and still counts as before the switch; samples 0 to 500 are dither
        // alone, and sample 501, 5 ns later, starts the ringing near the full 1000 V.
        if (t > 0.0) {
            const double decay = std::exp(-a * t);
            const double i = Vc / (w * L) * decay * std::sin(w * t);
            v = Vc * decay * (std::cos(w * t) - a / w * std::sin(w * t)) + R * i;
        }
        c.samples[k] = v + dither;
    }
    return c;
}

}  // namespace coilfit::testing
