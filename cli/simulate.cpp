/*
 * Evaluates the ringing voltage of a damped coil circuit in closed form and prints the resulting
 * record as text or JSON. SimulateRecord decodes the rate and capacitor codes, gets the starting
 * voltage from SimulatedV0 and computes each sample independently of its neighbours, apart from
 * the noise draws. Both writers take the finished samples with the spec and call SimulatedV0
 * again, so they must be given the spec that produced the samples.
 */
#include "cli/simulate.h"

#include <charconv>
#include <cmath>
#include <string>

#include "cli/gaussian_noise.h"
#include "cli/report.h"
#include "conditioning/run_analysis.h"

namespace coilfit::cli {
namespace {

// Hides coilfit::SourceResistance, which holds the same 12.0. Change both together, or records are
// simulated with one resistance and analysed with another.
constexpr double SourceResistance = 12.0;  // ohm, fixed by the test circuit
constexpr int SmallCapacitorCode = 10;
constexpr int LargeCapacitorCode = 30;
constexpr double SmallCapacitance = 10e-9;  // F, capacitor code 10
constexpr double LargeCapacitance = 30e-9;  // F, every other code

double SourceCapacitance(int capacitanceCode) {
    return capacitanceCode == SmallCapacitorCode ? SmallCapacitance : LargeCapacitance;
}

// Without a precision argument, to_chars yields the shortest text that reads back as the same
// double, at most 24 characters, so the buffer suffices.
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

// An explicit V0 wins; otherwise the charge on Cs spreads over Cs plus the load. 100 V on 10 nF
// with a 1 nF load gives 100 * 10 / 11, about 90.9 V.
double SimulatedV0(const SimulationSpec& spec) {
    if (spec.V0) return *spec.V0;
    const double Cs = SourceCapacitance(spec.capacitanceCode);
    return spec.chargeVoltage * Cs / (Cs + spec.load);
}

double CoilVoltage(double V0, double L, double R, double sourceCapacitance, double sourceResistance, double t) {
    // v(t) = e^(-a t) (V0 cos wt + B sin wt): v(0) = V0 and, with no current
    // yet, v'(0) = -(R0 / L) V0, so B = (a - R0 / L) V0 / w.
    const double alpha = (R + sourceResistance) / (2.0 * L);
    const double natural2 = 1.0 / (L * sourceCapacitance);
    const double beta = alpha - sourceResistance / L;
    const double discriminant = natural2 - alpha * alpha;
    // Underdamped. With L = 1 mH, 10 nF, R = 88 and a 12 ohm source, alpha is 5e4 and natural2
    // 1e11, so omega is about 3.12e5 rad/s.
    if (discriminant > 0.0) {
        const double omega = std::sqrt(discriminant);
        return V0 * std::exp(-alpha * t) * (std::cos(omega * t) + (beta / omega) * std::sin(omega * t));
    }
    // Critical damping is the limit of sin(wt) / w towards t, which avoids dividing by a zero
    // omega.
    if (discriminant == 0.0) return V0 * std::exp(-alpha * t) * (1.0 + beta * t);
    // Overdamped: cosh and sinh written as exponentials that cannot overflow.
    const double kappa = std::sqrt(-discriminant);
    // For positive L and capacitance and non-negative resistances, kappa is at most alpha, so
    // neither exponent is positive from t = 0 on.
    return 0.5 * V0 *
           ((1.0 + beta / kappa) * std::exp((kappa - alpha) * t) + (1.0 - beta / kappa) * std::exp(-(kappa + alpha) * t));
}

std::vector<double> SimulateRecord(const SimulationSpec& spec) {
    const double rate = SampleRateFromCode(spec.rateCode);
    const double Cs = SourceCapacitance(spec.capacitanceCode);
    const double V0 = SimulatedV0(spec);
    GaussianNoise noise(spec.seed);
    // A negative count must become 0 before the cast, which would otherwise wrap to a huge size.
    std::vector<double> samples(static_cast<std::size_t>(spec.count > 0 ? spec.count : 0));
    for (int k = 0; k < spec.count; ++k) {
        double v = 0.0;
        // Samples before the discharge stay at 0 V; the one at dischargeIndex has t = 0 and
        // therefore equals V0.
        if (k >= spec.dischargeIndex) v = CoilVoltage(V0, spec.L, spec.R, Cs, SourceResistance, (k - spec.dischargeIndex) / rate);
        // Noise also covers the samples before the discharge, and goes in before rounding so that
        // the output stays on the quantum grid: with steps of 0.5, 1.3 becomes 1.5.
        if (spec.noiseRms > 0.0) v += spec.noiseRms * noise.Next();
        // Adding 0.0 turns a rounded -0 into 0, which a digitiser would write.
        if (spec.quantum > 0.0) v = std::nearbyint(v / spec.quantum) * spec.quantum + 0.0;
        samples[static_cast<std::size_t>(k)] = v;
    }
    return samples;
}

void WriteTextRecord(std::ostream& out, const SimulationSpec& spec, const std::vector<double>& samples) {
    out << "# coilfit simulate: L " << Engineering(spec.L, 1e6, "uH") << ", R " << Shortest(spec.R) << " ohm, V0 "
        << Shortest(SimulatedV0(spec)) << " V";
    if (!spec.V0) out << " (load " << Engineering(spec.load, 1e12, "pF") << ")";
    out << ", noise " << Shortest(spec.noiseRms) << " V rms (seed " << spec.seed << "), ";
    if (spec.quantum > 0.0) {
        out << "quantised in steps of " << Shortest(spec.quantum) << " V\n";
    } else {
        out << "not quantised\n";
    }
    // The rate is printed in megahertz, so rate code 3 (5e7) reads 50M.
    out << "# conditions: --rate " << Shortest(SampleRateFromCode(spec.rateCode) / 1e6) << "M --voltage "
        << Shortest(spec.chargeVoltage) << " --capacitor " << CapacitorText(spec.capacitanceCode)
        << " --discharge-index " << spec.dischargeIndex << "\n";
    out << "# " << samples.size() << " samples, one per line, in volts\n";
    for (double sample : samples) out << Shortest(sample) << '\n';
}

void WriteJsonRecord(std::ostream& out, const SimulationSpec& spec, const std::vector<double>& samples) {
    OrderedJson simulation{{"L", spec.L},
                           {"R", spec.R},
                           {"V0", SimulatedV0(spec)},
                           {"noiseRms", spec.noiseRms},
                           {"seed", spec.seed},
                           {"quantum", spec.quantum}};
    if (!spec.V0) simulation["load"] = spec.load;
    // The whole voltage goes into the first factor and the others are 1, so
    // ChargeVoltageFromFactors returns chargeVoltage rounded to whole volts.
    const OrderedJson record{{"dischargeIndex", spec.dischargeIndex},
                             {"rateCode", spec.rateCode},
                             {"voltageFactor1", spec.chargeVoltage},
                             {"voltageFactor2", 1.0},
                             {"voltageFactor3", 1.0},
                             {"capacitanceCode", spec.capacitanceCode},
                             {"sampleCount", samples.size()},
                             {"simulation", simulation},
                             {"samples", samples}};
    WriteJson(out, record);
}

}  // namespace coilfit::cli
