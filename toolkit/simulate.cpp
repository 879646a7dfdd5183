/*
 * Generates synthetic discharge-test records and writes them out as text or JSON. SimulateRecord
 * turns the setup's codes into a sampling rate and a source capacitance, takes the starting
 * voltage from SimulatedV0 and evaluates CoilVoltage at each sample from the switch on; noise,
 * offset, clipping and quantising then follow in that order. The two writers compute no samples
 * themselves: they describe the setup beside the samples they are handed, so both arguments have
 * to come from the same run.
 */
#include "toolkit/simulate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "toolkit/gaussian_noise.h"
#include "toolkit/report.h"
#include "conditioning/run_analysis.h"

namespace coilfit::toolkit {
namespace {

constexpr int SmallCapacitorCode = 10;
constexpr int LargeCapacitorCode = 30;

// Without a precision argument std::to_chars gives the shortest text that reads back to the same
// double. That is at most 24 characters, so the buffer suffices; no terminator is written, hence
// the end taken from result.ptr.
std::string Shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The capacitor as --capacitor takes it: 10n, 30n, or an unusual code as is.
std::string CapacitorText(int capacitanceCode) {
    if (capacitanceCode == SmallCapacitorCode) return "10n";
    if (capacitanceCode == LargeCapacitorCode) return "30n";
    return std::to_string(capacitanceCode);
}

std::string Engineering(double value, double scale, const char* unit) { return Shortest(value * scale) + " " + unit; }

}  // namespace

// The charge Vc * Cs held by the source capacitor spreads over Cs + load. With 1000 V, 10 nF and
// 100 pF this gives 1000 * 10 / 10.1, about 990.1 V.
double SimulatedV0(const SimulationSetup& setup) {
    if (setup.V0) return *setup.V0;
    const double Cs = SourceCapacitanceFromCode(setup.capacitanceCode);
    return setup.chargeVoltage * Cs / (Cs + setup.load);
}

double CoilVoltage(double V0, double L, double R, double sourceCapacitance, double sourceResistance, double t) {
    // v(t) = e^(-a t) (V0 cos wt + B sin wt): v(0) = V0 and, with no current
    // yet, v'(0) = -(R0 / L) V0, so B = (a - R0 / L) V0 / w.
    const double alpha = (R + sourceResistance) / (2.0 * L);
    const double natural2 = 1.0 / (L * sourceCapacitance);
    // This is B * w / V0 of the formula above. Leaving the division by w to the branches lets all
    // three cases share the value.
    const double beta = alpha - sourceResistance / L;
    const double discriminant = natural2 - alpha * alpha;
    if (discriminant > 0.0) {
        const double omega = std::sqrt(discriminant);
        return V0 * std::exp(-alpha * t) * (std::cos(omega * t) + (beta / omega) * std::sin(omega * t));
    }
    // As w goes to 0, sin(wt) / w goes to t, which turns the formula above into this one. Catching
    // exact zero here keeps the other two branches from dividing by zero.
    if (discriminant == 0.0) return V0 * std::exp(-alpha * t) * (1.0 + beta * t);
    // Overdamped: cosh and sinh written as exponentials that cannot overflow.
    const double kappa = std::sqrt(-discriminant);
    // For positive L, capacitance and total resistance kappa is below alpha, since alpha^2 -
    // kappa^2 = natural2, so both exponents stay at or below zero for t >= 0.
    return 0.5 * V0 *
           ((1.0 + beta / kappa) * std::exp((kappa - alpha) * t) + (1.0 - beta / kappa) * std::exp(-(kappa + alpha) * t));
}

std::vector<double> SimulateRecord(const SimulationSetup& setup) {
    const double rate = SampleRateFromCode(setup.rateCode);
    const double Cs = SourceCapacitanceFromCode(setup.capacitanceCode);
    const double V0 = SimulatedV0(setup);
    GaussianNoise noise(setup.seed);
    // A negative count gives an empty record instead of wrapping to a huge unsigned size.
    std::vector<double> samples(static_cast<std::size_t>(setup.count > 0 ? setup.count : 0));
    for (int k = 0; k < setup.count; ++k) {
        double v = 0.0;
        // Counted in samples and possibly fractional: with index 500 and delay 0.3, sample 500
        // gives -0.3 and stays at zero, while sample 501 is taken 0.7 samples into the discharge.
        const double sinceSwitch = k - setup.dischargeIndex - setup.switchDelay;
        if (sinceSwitch >= 0.0) v = CoilVoltage(V0, setup.L, setup.R, Cs, SourceResistance, sinceSwitch / rate);
        // Samples before the switch draw noise too, so moving the discharge index does not shift
        // the noise sequence of a seed.
        if (setup.noiseRms > 0.0) v += setup.noiseRms * noise.Next();
        v += setup.offset;
        // Clipping acts on the sum of signal, noise and offset and comes before quantising, so the
        // held level is itself rounded to a step: a clip level of 10 V with 3 V steps is recorded
        // as 9 V.
        if (setup.clipLevel > 0.0) v = std::clamp(v, -setup.clipLevel, setup.clipLevel);
        // Adding 0.0 turns a rounded -0 into 0, which a digitiser would write.
        if (setup.quantum > 0.0) v = std::nearbyint(v / setup.quantum) * setup.quantum + 0.0;
        samples[static_cast<std::size_t>(k)] = v;
    }
    return samples;
}

void WriteTextRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples) {
    out << "# coilfit simulate: L " << Engineering(setup.L, 1e6, "uH") << ", R " << Shortest(setup.R) << " ohm, V0 "
        << Shortest(SimulatedV0(setup)) << " V";
    if (!setup.V0) out << " (load " << Engineering(setup.load, 1e12, "pF") << ")";
    out << ", noise " << Shortest(setup.noiseRms) << " V rms (seed " << setup.seed << "), ";
    if (setup.offset != 0.0) out << "offset " << Shortest(setup.offset) << " V, ";
    if (setup.switchDelay != 0.0) out << "switch " << Shortest(setup.switchDelay) << " samples late, ";
    if (setup.clipLevel > 0.0) out << "clipped at " << Shortest(setup.clipLevel) << " V, ";
    if (setup.quantum > 0.0) {
        out << "quantised in steps of " << Shortest(setup.quantum) << " V\n";
    } else {
        out << "not quantised\n";
    }
    out << "# conditions: --rate " << Shortest(SampleRateFromCode(setup.rateCode) / 1e6) << "M --voltage "
        << Shortest(setup.chargeVoltage) << " --capacitor " << CapacitorText(setup.capacitanceCode)
        << " --discharge-index " << setup.dischargeIndex << "\n";
    out << "# " << samples.size() << " samples, one per line, in volts\n";
    for (double sample : samples) out << Shortest(sample) << '\n';
}

void WriteJsonRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples) {
    OrderedJson simulation{{"L", setup.L},
                           {"R", setup.R},
                           {"V0", SimulatedV0(setup)},
                           {"noiseRms", setup.noiseRms},
                           {"seed", setup.seed},
                           {"quantum", setup.quantum}};
    if (setup.offset != 0.0) simulation["offset"] = setup.offset;
    if (setup.switchDelay != 0.0) simulation["switchDelay"] = setup.switchDelay;
    if (setup.clipLevel > 0.0) simulation["clipLevel"] = setup.clipLevel;
    if (!setup.V0) simulation["load"] = setup.load;
    // The first factor carries the whole charging voltage; 1.0 in the other two leaves the product
    // of the three at that voltage.
    const OrderedJson record{{"dischargeIndex", setup.dischargeIndex},
                             {"rateCode", setup.rateCode},
                             {"voltageFactor1", setup.chargeVoltage},
                             {"voltageFactor2", 1.0},
                             {"voltageFactor3", 1.0},
                             {"capacitanceCode", setup.capacitanceCode},
                             {"sampleCount", samples.size()},
                             {"simulation", simulation},
                             {"samples", samples}};
    WriteJson(out, record);
}

}  // namespace coilfit::toolkit
