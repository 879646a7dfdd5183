/*
 * Makes synthetic discharge records and writes them as text or JSON. SimulateRecord checks the
 * settings, fills the samples from the circuit model or the closed-form loop, and then passes each
 * sample through noise, offset, clipping and quantising in that order. The writers do not
 * recompute samples: they describe the setup they are given, so it must be the one the samples
 * were made from. V0 and the circuit's load come from the same helpers in sampling and in writing,
 * which keeps the header in step with the data.
 */
#include "toolkit/simulate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "circuit/circuit_model.h"
#include "circuit/circuit_residual.h"
#include "toolkit/gaussian_noise.h"
#include "toolkit/report.h"
#include "conditioning/run_analysis.h"

namespace coilfit::toolkit {
namespace {

constexpr int SmallCapacitorCode = 10;
constexpr int LargeCapacitorCode = 30;

std::string Shortest(double value) {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // That fits in 32 characters for any double, so the error code is not looked at. No terminator
    // is written, hence the end pointer.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The capacitor as --capacitor takes it: 10n, 30n, or an unusual code as is.
std::string CapacitorText(int capacitanceCode) {
    if (capacitanceCode == SmallCapacitorCode) return "10n";
    if (capacitanceCode == LargeCapacitorCode) return "30n";
    return std::to_string(capacitanceCode);
}

// `scale` undoes the unit's prefix: 100e-6 H with scale 1e6 and "uH" gives "100 uH".
std::string Engineering(double value, double scale, const char* unit) { return Shortest(value * scale) + " " + unit; }

struct ModelNaming {
    SimulationModel model;
    const char* name;  // in the text record's header
    const char* code;  // in the JSON record
};

constexpr ModelNaming ModelNamings[] = {
    {SimulationModel::Circuit, "complete circuit", "circuit"},
    {SimulationModel::IdealLoop, "ideal loop", "ideal-loop"},
};

const ModelNaming& ModelNames(SimulationModel model) {
    for (const ModelNaming& naming : ModelNamings) {
        if (naming.model == model) return naming;
    }
    // A model without a row takes the first row's names, so the returned reference is valid for
    // any value. A new model needs its own row, or records would call it the complete circuit.
    return ModelNamings[0];
}

// The circuit needs some capacitance across the coil; below the circuit fit's
// own floor a load changes nothing a record could show.
double CircuitLoad(const SimulationSetup& setup) {
    const double Cs = SourceCapacitanceFromCode(setup.capacitanceCode);
    return std::max(setup.load, circuit::LoadFloorFraction * Cs);
}

void CheckModelSettings(const SimulationSetup& setup) {
    // The negated comparisons here refuse NaN as well, and isfinite refuses infinity.
    if (!(setup.sourceResistance > 0.0) || !std::isfinite(setup.sourceResistance)) {
        throw std::invalid_argument("the source resistance must be positive");
    }
    if (!(setup.gain > 0.0) || !std::isfinite(setup.gain)) throw std::invalid_argument("the gain must be positive");
    if (!(setup.frontEnd >= 0.0) || !std::isfinite(setup.frontEnd)) {
        throw std::invalid_argument("the front end's time constant must be 0 or more");
    }
    // SimulatedV0 does not look at a given V0 for the circuit, so it is refused here instead of
    // being dropped silently.
    if (setup.model == SimulationModel::Circuit && setup.V0) {
        throw std::invalid_argument("the circuit's V0 follows from the charge sharing: give V0 to the ideal loop only");
    }
    if (setup.model == SimulationModel::IdealLoop && setup.frontEnd > 0.0) {
        throw std::invalid_argument("the ideal loop has no front end");
    }
}

// The complete circuit from the switch instant on, zero before it.
void SampleTheCircuit(const SimulationSetup& setup, std::vector<double>& samples) {
    circuit::CircuitSetting setting;
    setting.sampleInterval = 1.0 / SampleRateFromCode(setup.rateCode);
    setting.chargeVoltage = setup.chargeVoltage;
    setting.sourceCapacitance = SourceCapacitanceFromCode(setup.capacitanceCode);
    setting.sourceResistance = setup.sourceResistance;
    setting.switchIndex = setup.dischargeIndex;
    circuit::CircuitParameters p;
    p.gain = setup.gain;
    p.L = setup.L;
    p.R = setup.R;
    p.Cx = CircuitLoad(setup);
    p.tau = setup.frontEnd;
    // A switch after the record's end is as good as one just after it, and
    // keeps the instant within what the model computes.
    p.delay = std::min(setup.switchDelay, static_cast<double>(samples.size()));
    // The model is asked for samples 0 to `last` inclusive. An empty record gives -1 and skips the
    // call, as there is no buffer to fill.
    const int last = static_cast<int>(samples.size()) - 1;
    if (last >= 0) circuit::SampleCircuit(setting, p, 0, last, samples.data(), nullptr);
}

void SampleTheIdealLoop(const SimulationSetup& setup, std::vector<double>& samples) {
    const double rate = SampleRateFromCode(setup.rateCode);
    const double Cs = SourceCapacitanceFromCode(setup.capacitanceCode);
    const double V0 = SimulatedV0(setup);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // Counted in samples and possibly fractional. With discharge index 500 and delay 0.25,
        // sample 500 is at -0.25 and stays zero, while sample 501 is at 0.75, which is 7.5 ns at
        // 100 MHz.
        const double sinceSwitch = static_cast<double>(k) - setup.dischargeIndex - setup.switchDelay;
        const double t = sinceSwitch / rate;
        samples[k] = sinceSwitch >= 0.0 ? setup.gain * CoilVoltage(V0, setup.L, setup.R, Cs, setup.sourceResistance, t)
                                        : 0.0;
    }
}

}  // namespace

const char* SimulationModelName(SimulationModel model) { return ModelNames(model).name; }

const char* SimulationModelCode(SimulationModel model) { return ModelNames(model).code; }

double SimulatedV0(const SimulationSetup& setup) {
    if (setup.model == SimulationModel::IdealLoop && setup.V0) return *setup.V0;
    const double Cs = SourceCapacitanceFromCode(setup.capacitanceCode);
    // The circuit shares its charge with the floored load, the same one SampleTheCircuit uses. For
    // 1000 V, 10 nF and a load of 100 pF, V0 is 1000 x 10 / 10.1, about 990.1 V.
    const double load = setup.model == SimulationModel::Circuit ? CircuitLoad(setup) : setup.load;
    return setup.chargeVoltage * Cs / (Cs + load);
}

// The sign of 1/(L Cs) - a^2 selects the branch, and each branch gives V0 at t = 0. L and the
// source capacitance must not be zero, since both are divided by. For 100 uH, 10 nF and 12.5 ohm
// in all, a is 62500 and the discriminant about 9.96e11, so the loop rings at about 9.98e5 rad/s.
double CoilVoltage(double V0, double L, double R, double sourceCapacitance, double sourceResistance, double t) {
    // v(t) = e^(-a t) (V0 cos wt + B sin wt): v(0) = V0 and, with no current
    // yet, v'(0) = -(R0 / L) V0, so B = (a - R0 / L) V0 / w.
    const double alpha = (R + sourceResistance) / (2.0 * L);
    const double natural2 = 1.0 / (L * sourceCapacitance);
    // This is B w / V0 in the formula above. Keeping w out of it lets all three branches share it.
    const double beta = alpha - sourceResistance / L;
    const double discriminant = natural2 - alpha * alpha;
    if (discriminant > 0.0) {
        const double omega = std::sqrt(discriminant);
        return V0 * std::exp(-alpha * t) * (std::cos(omega * t) + (beta / omega) * std::sin(omega * t));
    }
    // As w goes to zero, sin(wt) / w goes to t, which avoids the division by zero.
    if (discriminant == 0.0) return V0 * std::exp(-alpha * t) * (1.0 + beta * t);
    // Overdamped: cosh and sinh written as exponentials that cannot overflow.
    const double kappa = std::sqrt(-discriminant);
    // For positive damping kappa is smaller than alpha, so both exponents are at most zero from t
    // = 0 on. A separate cosh could reach infinity while e^(-a t) reached zero, and their product
    // would be NaN.
    return 0.5 * V0 *
           ((1.0 + beta / kappa) * std::exp((kappa - alpha) * t) + (1.0 - beta / kappa) * std::exp(-(kappa + alpha) * t));
}

std::vector<double> SimulateRecord(const SimulationSetup& setup) {
    CheckModelSettings(setup);
    // A negative count gives an empty record; cast directly, it would become a huge size.
    std::vector<double> samples(static_cast<std::size_t>(setup.count > 0 ? setup.count : 0));
    if (setup.model == SimulationModel::Circuit) {
        SampleTheCircuit(setup, samples);
    } else {
        SampleTheIdealLoop(setup, samples);
    }
    GaussianNoise noise(setup.seed);
    for (double& sample : samples) {
        double v = sample;
        if (setup.noiseRms > 0.0) v += setup.noiseRms * noise.Next();
        // The offset goes in before clipping, so a shifted baseline can push samples into the
        // limit. Quantising comes last, on the value already held: with a step of 0.5 V, 1.3 V
        // becomes 2.6 steps, rounds to 3 and is stored as 1.5 V.
        v += setup.offset;
        if (setup.clipLevel > 0.0) v = std::clamp(v, -setup.clipLevel, setup.clipLevel);
        // Adding 0.0 turns a rounded -0 into 0, which a digitiser would write.
        if (setup.quantum > 0.0) v = std::nearbyint(v / setup.quantum) * setup.quantum + 0.0;
        sample = v;
    }
    return samples;
}

void WriteTextRecord(std::ostream& out, const SimulationSetup& setup, const std::vector<double>& samples) {
    if (setup.model == SimulationModel::IdealLoop) {
        out << "# coilfit simulate, " << SimulationModelName(setup.model) << ": L " << Engineering(setup.L, 1e6, "uH")
            << ", R " << Shortest(setup.R) << " ohm, V0 " << Shortest(SimulatedV0(setup)) << " V";
        // A given V0 does not depend on the load, so the load is named only when V0 was worked out
        // from it.
        if (!setup.V0) out << " (load " << Engineering(setup.load, 1e12, "pF") << ")";
    } else {
        out << "# coilfit simulate, " << SimulationModelName(setup.model) << ": L " << Engineering(setup.L, 1e6, "uH")
            << ", R " << Shortest(setup.R) << " ohm, load " << Engineering(CircuitLoad(setup), 1e12, "pF")
            << ", V0 " << Shortest(SimulatedV0(setup)) << " V by charge sharing, front end ";
        if (setup.frontEnd > 0.0) {
            out << Engineering(setup.frontEnd, 1e9, "ns");
        } else {
            out << "none";
        }
    }
    // The optional pieces from here on end in a comma, and the quantising piece closes the line
    // whichever of them were left out. A new piece belongs before it.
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
    OrderedJson simulation{{"model", SimulationModelCode(setup.model)},
                           {"L", setup.L},
                           {"R", setup.R},
                           {"V0", SimulatedV0(setup)},
                           {"noiseRms", setup.noiseRms},
                           {"seed", setup.seed},
                           {"quantum", setup.quantum}};
    // From here a key is written only when its setting departs from the default, so a missing key
    // stands for the default value.
    if (setup.offset != 0.0) simulation["offset"] = setup.offset;
    if (setup.switchDelay != 0.0) simulation["switchDelay"] = setup.switchDelay;
    if (setup.clipLevel > 0.0) simulation["clipLevel"] = setup.clipLevel;
    if (setup.sourceResistance != SourceResistance) simulation["sourceResistance"] = setup.sourceResistance;
    if (setup.gain != 1.0) simulation["gain"] = setup.gain;
    if (setup.model == SimulationModel::Circuit) {
        simulation["load"] = CircuitLoad(setup);
        simulation["frontEndTimeConstant"] = setup.frontEnd;
    } else if (!setup.V0) {
        simulation["load"] = setup.load;
    }
    // The charging voltage goes whole into the first factor; the other two are 1 and leave a
    // product of the three unchanged.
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
