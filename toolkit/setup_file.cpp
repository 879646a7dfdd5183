/*
 * Turns set-up files and command-line values into checked source resistance, gain and sigmas, and
 * turns set-ups back into JSON or a line of text. Reading runs from ReadSetupFile through
 * ParseSetupFile to Field, which tests each number, so a Setup that comes back holds finite values
 * with resistance and gain above zero. Writing goes the other way, from a SetupCalibration through
 * its JSON to the atomic writer. The parser looks up the four top-level keys that the writer puts
 * there, so renaming one means changing both sides.
 */
#include "toolkit/setup_file.h"

#include <cmath>
#include <cstdio>

#include "toolkit/atomic_file.h"
#include "toolkit/circuit_problem.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

using Json = nlohmann::ordered_json;

// A number of the set-up file: finite and above zero (or at least zero for a
// sigma); absent, `fallback`, unless it is required.
double Field(const Json& object, const char* name, const std::string& path, bool sigma, const double* fallback) {
    const auto it = object.find(name);
    // An explicit null counts as absent: a null sigma reads as its fallback, and a null gain is
    // refused as missing.
    if (it == object.end() || it->is_null()) {
        if (fallback) return *fallback;
        throw InputError(path + ": no \"" + name + "\" in the set-up file");
    }
    if (!it->is_number()) throw InputError(path + ": \"" + name + "\" is not a number");
    const double value = it->get<double>();
    // The isfinite test is needed because NaN compares false with everything and would pass the
    // range tests. Zero is refused for a resistance or gain but accepted for a sigma.
    if (!std::isfinite(value) || value < 0.0 || (!sigma && value == 0.0)) {
        throw InputError(path + ": \"" + name + "\" " + RoundTrip(value) + ": give a " +
                         (sigma ? "non-negative sigma" : "positive number"));
    }
    return value;
}

std::string Significant(double value, int digits) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace

void ApplySetup(circuit::CircuitProblem& problem, const Setup& setup) { ApplySetup(problem, setup.values); }

// The comparison is exact, and a set-up read from a file is not standard even when its numbers
// equal the defaults.
bool IsStandard(const Setup& setup) {
    const circuit::CircuitSetup standard;
    const circuit::CircuitSetup& v = setup.values;
    return setup.file.empty() && v.sourceResistance == standard.sourceResistance && v.gain == standard.gain &&
           v.sigmaSourceResistance == 0.0 && v.sigmaGain == 0.0;
}

Json SetupJson(const Setup& setup) {
    const circuit::CircuitSetup& v = setup.values;
    return Json{
        {"file", setup.file.empty() ? Json(nullptr) : Json(setup.file)},
        {"sourceResistance", v.sourceResistance},
        {"sigmaSourceResistance", v.sigmaSourceResistance},
        {"gain", v.gain},
        {"sigmaGain", v.sigmaGain},
    };
}

std::string SetupText(const Setup& setup) {
    const circuit::CircuitSetup& v = setup.values;
    const auto withSigma = [](double value, double sigma) {
        return Significant(value, 6) + (sigma > 0.0 ? " \u00b1 " + Significant(sigma, 2) : std::string());
    };
    std::string text = "source " + withSigma(v.sourceResistance, v.sigmaSourceResistance) + " \u03a9, gain " +
                       withSigma(v.gain, v.sigmaGain);
    // A file name takes precedence over the other two notes; without one, IsStandard decides on
    // the values alone.
    if (!setup.file.empty()) return text + " (" + Printable(setup.file) + ")";
    return text + (IsStandard(setup) ? " (standard)" : " (given)");
}

Json SetupCalibrationJson(const SetupCalibration& c) {
    return Json{
        {"sourceResistance", c.setup.sourceResistance},
        {"sigmaSourceResistance", c.setup.sigmaSourceResistance},
        {"gain", c.setup.gain},
        {"sigmaGain", c.setup.sigmaGain},
        {"fitQuality", c.fitQuality},
        {"warnings", c.warnings},
        {"reference",
         {{"file", c.referenceFile},
          {"conditions", c.conditions},
          {"knownInductance", c.known.L},
          {"sigmaKnownInductance", c.known.sigmaL},
          {"knownResistance", c.known.R},
          {"sigmaKnownResistance", c.known.sigmaR},
          {"written", c.written}}},
    };
}

void WriteSetupFile(const std::string& path, const SetupCalibration& calibration) {
    // Built before the writer is called, so a failure while building the JSON leaves the file at
    // `path` untouched.
    const Json json = SetupCalibrationJson(calibration);
    WriteFileAtomically(path, [&](std::ostream& out) { WriteJson(out, json); });
}

Setup ParseSetupFile(std::string_view text, const std::string& path) {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw InputError(path + ": not a set-up file: " + e.what());
    }
    if (!json.is_object()) throw InputError(path + ": not a set-up file: no JSON object");
    // Field takes its fallback by pointer, and a null pointer makes the number required. Only the
    // two sigmas may therefore be left out.
    const double zero = 0.0;
    Setup setup;
    setup.file = path;
    setup.values.sourceResistance = Field(json, "sourceResistance", path, false, nullptr);
    setup.values.sigmaSourceResistance = Field(json, "sigmaSourceResistance", path, true, &zero);
    setup.values.gain = Field(json, "gain", path, false, nullptr);
    setup.values.sigmaGain = Field(json, "sigmaGain", path, true, &zero);
    return setup;
}

Setup ReadSetupFile(const std::string& path) {
    return ParseSetupFile(ReadInputFile(path, MaxSettingsFileBytes, "a set-up file"), path);
}

ValueWithSigma ParseValueWithSigma(std::string_view text, const char* option,
                                   const std::vector<std::string_view>& units) {
    // For "12.3,0.01" the comma is at 4, which leaves "12.3" as the value and "0.01" as the sigma.
    // Without a comma, find gives npos and substr takes the whole text.
    const std::size_t comma = text.find(',');
    const std::string_view valueText = text.substr(0, comma);
    const std::optional<double> value = ParseEngineering(valueText, units);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!value || !(*value > 0.0)) {
        throw InputError(std::string(option) + " '" + std::string(text) + "': give a positive number");
    }
    ValueWithSigma result{*value, 0.0};
    if (comma == std::string_view::npos) return result;
    const std::optional<double> sigma = ParseEngineering(text.substr(comma + 1), units);
    if (!sigma || *sigma < 0.0) {
        throw InputError(std::string(option) + " '" + std::string(text) +
                         "': give the sigma after the comma as a non-negative number");
    }
    result.sigma = *sigma;
    return result;
}

}  // namespace coilfit::toolkit
