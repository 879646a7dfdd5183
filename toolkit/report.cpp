/*
 * Turns a finished analysis into output: JSON for programs, aligned text for people and a CSV
 * table of the waveforms. AnalysisJson and WriteAnalysisText are the two broad entry points; both
 * take an analysed record with its workspace and begin by reducing it to one Answer through
 * AnswerOf. The JSON side builds an ordered tree from small helpers, which WriteJson then prints
 * recursively through WriteValue and WriteScalar. The text side scales SI values to engineering
 * units, formats them with Significant and lays them out with Line. The functions share no mutable
 * state: they read their arguments and either return a value or write to the given stream.
 */
#include "toolkit/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

namespace coilfit::toolkit {
namespace {

// Display scales of the engineering units.
constexpr double MicroHenryPerHenry = 1e6;
constexpr double PicoFaradPerFarad = 1e12;
constexpr double NanoFaradPerFarad = 1e9;
// Unlike its neighbours this factor shrinks the number: all of these are multiplied onto an SI
// value, so 1e8 Hz times 1e-6 gives 100 MHz.
constexpr double MegaHertzPerHertz = 1e-6;
constexpr double NanosecondsPerSecond = 1e9;

constexpr const char* NoValue = "\u2014";  // em dash

// Spaces per nesting level; WriteValue multiplies it by the depth for both the elements and the
// closing bracket.
constexpr int JsonIndent = 2;

// Uses %g, so trailing zeros are dropped and very small or large values switch to an exponent:
// 99.02783 gives "99.0278" in six digits, 0.00001234 gives "1.234e-05". NaN is caught first
// because printf's spelling of it varies between platforms; an infinity still goes through printf.
std::string Significant(double value, int digits = 6) {
    if (std::isnan(value)) return "not a number";
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// JSON has no NaN or infinity, so they become null when the tree is built. Doubles that may be
// non-finite should enter the tree through here, so that readers of the tree itself see null too,
// not just readers of the printed text.
OrderedJson Number(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

// The code of the check that failed, null when none did.
OrderedJson CheckCode(CheckId check) { return check == CheckId::None ? OrderedJson(nullptr) : OrderedJson(CheckOf(check).code); }

}  // namespace

// Mixes what the caller passed (index, codes, voltage factors) with the settings that belong to
// the same call (rate, voltage, source values). Keys keep the order written here, because
// OrderedJson preserves insertion order.
OrderedJson ConditionsJson(const AnalysisCall& call, const AnalysisSettings& s) {
    return OrderedJson{
        {"dischargeIndex", call.dischargeIndex},
        {"rateCode", call.rateCode},
        {"sampleRate", Number(s.sampleRate)},
        {"voltageFactor1", Number(call.voltageFactor1)},
        {"voltageFactor2", Number(call.voltageFactor2)},
        {"voltageFactor3", Number(call.voltageFactor3)},
        {"chargeVoltage", Number(s.chargeVoltage)},
        {"capacitanceCode", call.capacitanceCode},
        {"sourceCapacitance", Number(s.sourceCapacitance)},
        {"sourceResistance", Number(s.sourceResistance)},
    };
}

namespace {

// One array element per start that StartsRun counts, so unused slots of the fixed workspace arrays
// stay out of the output. The flag picks the iteration counts or the errors; element k of both,
// and of StartStatuses, belongs to the same start.
OrderedJson StartArray(const AnalysisWorkspace& w, bool iterations) {
    OrderedJson values = OrderedJson::array();
    for (int k = 0; k < StartsRun(w); ++k) {
        const std::size_t slot = static_cast<std::size_t>(k);
        if (iterations) {
            values.push_back(w.multiStart.startIterations[slot]);
        } else {
            // An error may be non-finite, which Number turns into null and so keeps the later
            // elements at their index.
            values.push_back(Number(w.multiStart.startError[slot]));
        }
    }
    return values;
}

// These words are part of the JSON output, so programs may depend on their spelling. The switch
// has no default; the final return covers a value that matches no enumerator.
const char* StageCode(StageStatus status) {
    switch (status) {
        case StageStatus::Refused: return "refused";
        case StageStatus::Done: return "done";
        case StageStatus::NotRun: return "not-run";
    }
    return "unknown";
}

// Same pattern as StageCode, for the outcome of a single simplex start. A new enumerator needs its
// own case here, or it is reported as "unknown".
const char* SearchCode(SearchStatus status) {
    switch (status) {
        case SearchStatus::WindowTooShort: return "window-too-short";
        case SearchStatus::Refused: return "refused";
        case SearchStatus::Collapsed: return "collapsed";
        case SearchStatus::IterationLimit: return "iteration-limit";
        case SearchStatus::NotRun: return "not-run";
    }
    return "unknown";
}

OrderedJson StartStatuses(const AnalysisWorkspace& w) {
    OrderedJson values = OrderedJson::array();
    for (int k = 0; k < StartsRun(w); ++k) values.push_back(SearchCode(w.multiStart.startStatus[static_cast<std::size_t>(k)]));
    return values;
}

// Copies the stored stage values as they are, without blanking those of a stage that did not run.
// A reader has to consult the status codes near the end of the object before relying on the
// numbers.
OrderedJson TraceJson(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    const WeightBlock& g = w.weight;
    const EstimateBlock& e = w.estimate;
    const MultiStartBlock& m = w.multiStart;
    return OrderedJson{
        {"onsetIndex", c.onsetIndex},       {"peakIndex", c.peakIndex},
        {"peakValue", Number(c.peakValue)}, {"troughIndex", c.troughIndex},
        {"troughValue", Number(c.troughValue)}, {"windowStart", c.windowStart},
        {"steepEndIndex", g.steepEndIndex}, {"quietMaskCount", g.quietMaskCount},
        {"weightSum", Number(g.weightSum)}, {"linearV0", Number(e.linearV0)},
        {"linearL", Number(e.linearL)},     {"linearR", Number(e.linearR)},
        {"linearCx", Number(e.linearCx)},   {"refinedV0", Number(e.refinedV0)},
        {"refinedL", Number(e.refinedL)},   {"refinedR", Number(e.refinedR)},
        {"refinedCx", Number(e.refinedCx)}, {"bestV0", Number(m.bestV0)},
        {"bestL", Number(m.bestL)},         {"bestR", Number(m.bestR)},
        {"bestCx", Number(m.bestCx)},       {"bestError", Number(m.bestError)},
        {"bestIterations", m.bestIterations}, {"startError", StartArray(w, false)},
        {"startIterations", StartArray(w, true)},
        {"steepMaskStatus", StageCode(g.steepMaskStatus)},
        {"linearStatus", StageCode(e.linearStatus)},
        {"refinedStatus", StageCode(e.refinedStatus)},
        {"startStatus", StartStatuses(w)},
        {"bestStart", m.bestStart},
    };
}

bool IsScalar(const OrderedJson& value) { return !value.is_object() && !value.is_array(); }

// Floating-point numbers bypass the library's own formatting to get 17 digits from RoundTrip.
// Integers, booleans, strings and null go through dump, where the replace handler substitutes
// invalid UTF-8 instead of throwing, so an odd file name cannot abort the output halfway.
void WriteScalar(std::ostream& out, const OrderedJson& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        out << (std::isfinite(number) ? RoundTrip(number) : "null");
    } else {
        out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// Writes one value and calls itself for the children with the depth raised by one. The caller has
// already placed the cursor, so nothing is written before the opening bracket, and no line end
// follows the closing one; WriteJson adds the last one.
void WriteValue(std::ostream& out, const OrderedJson& value, int depth) {
    if (IsScalar(value)) {
        WriteScalar(out, value);
        return;
    }
    const bool object = value.is_object();
    const char open = object ? '{' : '[';
    const char close = object ? '}' : ']';
    // Empty containers are closed at once as {} or []; further down they would get a line break
    // between the brackets, or count as an inline array without elements.
    if (value.empty()) {
        out << open << close;
        return;
    }
    // Stays true only for an array whose elements are all scalars; such an array goes on one line,
    // as [1, 2, 3]. A covariance matrix therefore prints one row per line, since the outer array
    // holds arrays and each row holds only scalars.
    bool inlineArray = !object;
    for (const auto& element : value) inlineArray = inlineArray && IsScalar(element);
    const std::string inner(static_cast<std::size_t>((depth + 1) * JsonIndent), ' ');
    out << open;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The comma goes before each element except the first, so none trails the last one. Inline
        // elements are then parted by a space, the others by a line break and the indent of the
        // next depth.
        out << (first ? "" : ",") << (inlineArray ? (first ? "" : " ") : "\n" + inner);
        first = false;
        // The key is wrapped in a JSON value so that dump adds the quotes and escapes it like any
        // other string.
        if (object) out << OrderedJson(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << ": ";
        WriteValue(out, *it, depth + 1);
    }
    if (!inlineArray) out << "\n" << std::string(static_cast<std::size_t>(depth * JsonIndent), ' ');
    out << close;
}

// ---- text ------------------------------------------------------------------

void Line(std::ostream& out, std::string_view label, const std::string& text) {
    // Texts start in column 13: "conditions" has 10 characters and gets two spaces, "  fit error"
    // has 11 and gets one. A label of 12 or more would get no padding, so the next test gives it
    // one space. The width is counted in bytes, so labels should stay ASCII.
    constexpr std::size_t LabelWidth = 12;
    out << label;
    for (std::size_t k = label.size(); k < LabelWidth; ++k) out << ' ';
    if (label.size() >= LabelWidth) out << ' ';
    out << text << '\n';
}

std::string VerdictLine(const Verdict& verdict) { return verdict.text + "; " + UsabilityText(verdict); }

// The comparison is false for zero, negative and NaN rates alike, so all of them read as unknown.
std::string RateText(double sampleRate) {
    return sampleRate > 0.0 ? Significant(sampleRate * MegaHertzPerHertz) + " MHz" : "an unknown rate";
}

// The path passes through Printable because it goes to a terminal and may hold control characters.
// The sample count comes from the call, the rate from the derived settings.
void WriteConditions(std::ostream& out, const std::string& path, const AnalysisCall& call, const AnalysisSettings& s) {
    const std::size_t count = call.samples.size();
    Line(out, "record", Printable(path) + ": " + std::to_string(count) + (count == 1 ? " sample at " : " samples at ") +
                            RateText(s.sampleRate));
    Line(out, "conditions", "charging voltage " + Significant(s.chargeVoltage) + " V, source capacitor " +
                                Significant(s.sourceCapacitance * NanoFaradPerFarad) + " nF, discharge index " +
                                std::to_string(call.dischargeIndex));
}

void WriteResults(std::ostream& out, const AnalysisWorkspace& w) {
    const MultiStartBlock& m = w.multiStart;
    const ConditioningBlock& c = w.conditioning;
    // Without a search there is no result to show, only the reset markers.
    const bool fitted = m.bestIterations > 0;
    // Captures the flag, so each of the four lines keeps its label and place whether or not there
    // is a value.
    const auto value = [&](double number, double scale, const char* unit) {
        return fitted ? Significant(number * scale) + " " + unit : std::string(NoValue);
    };
    Line(out, "  L", value(m.bestL, MicroHenryPerHenry, "\u00b5H"));
    Line(out, "  R", value(m.bestR, 1.0, "\u03a9"));
    Line(out, "  V0", value(m.bestV0, 1.0, "V"));
    Line(out, "  Cx", value(m.bestCx, PicoFaradPerFarad, "pF"));
    if (fitted) {
        const double relative = RelativeResidual(w);
        // The error is taken as a mean square in V², so its root is the rms in volts: 0.0004 V²
        // gives 0.02 V. The relative residual is a fraction and is multiplied by 100 for the
        // percentage.
        Line(out, "  fit error",
             Significant(m.bestError, 4) + " V\u00b2 over samples " + std::to_string(c.windowStart) + " to " +
                 std::to_string(c.troughIndex) + " (rms " + Significant(std::sqrt(m.bestError), 3) + " V, " +
                 Significant(100.0 * relative, 3) + " % of the charging voltage)");
    } else {
        Line(out, "  fit error", NoValue);
    }
    // Written in both cases, so a record without a search shows "0 simplex iterations" beside the
    // dashes.
    Line(out, "  search",
         std::to_string(m.bestIterations) + (m.bestIterations == 1 ? " simplex iteration" : " simplex iterations"));
}

// A sigma in two significant digits, without an exponent up to a million.
std::string SigmaText(double sigma) {
    // In this range %.2g would switch to an exponent: 1234 would read "1.2e+03", where %.0f gives
    // "1234". Sigmas outside it go to Significant, and so does NaN, which fails both comparisons
    // and comes out as "not a number".
    constexpr double Plain = 100.0, Large = 1e6;
    if (std::fabs(sigma) >= Plain && std::fabs(sigma) < Large) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", sigma);
        return text;
    }
    return Significant(sigma, 2);
}

// Value and sigma take the same scale, so they stay comparable in the printed unit: 9.902783e-05 H
// with a sigma of 4.1e-9 H gives "99.02783 ± 0.0041 µH". Seven digits let a small sigma still fall
// on digits that are shown.
std::string WithSigma(double value, double sigma, double scale, const char* unit) {
    return Significant(value * scale, 7) + " \u00b1 " + SigmaText(sigma * scale) + " " + unit;
}

// The circuit fit for people, indented under its own heading.
void WriteCircuit(std::ostream& out, const circuit::CircuitResult& r, const Verdict& verdict, const Setup& setup) {
    Line(out, "circuit fit", "the complete circuit (load capacitance, front end) over the whole record");
    // A fit that did not converge still has its last values shown; the verdict line further down
    // tells the reader how far to rely on them. Other statuses get dashes.
    const bool values = r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence;
    if (values) {
        Line(out, "  L", WithSigma(r.L, r.sigmaL, MicroHenryPerHenry, "\u00b5H"));
        Line(out, "  R", WithSigma(r.R, r.sigmaR, 1.0, "\u03a9"));
        Line(out, "  Cx", WithSigma(r.Cx, r.sigmaCx, PicoFaradPerFarad, "pF"));
        // Like WithSigma but with three digits, for the secondary quantities where seven would
        // only be clutter.
        const auto plusMinus = [](double value, double sigma, double scale, const char* unit) {
            return Significant(value * scale, 3) + " \u00b1 " + SigmaText(sigma * scale) + " " + unit;
        };
        Line(out, "  V0", Significant(r.V0) + " \u00b1 " + SigmaText(r.sigmaV0) + " V");
        Line(out, "  L-R corr", Significant(r.correlationLR, 3));
        std::string frontEnd = plusMinus(r.frontEndTimeConstant, r.sigmaFrontEnd, NanosecondsPerSecond, "ns");
        // Zero stands for a front end with a single pole, in which case the second one is left out
        // of the line.
        if (r.frontEndTimeConstant2 > 0.0) {
            frontEnd +=
                ", second pole " + plusMinus(r.frontEndTimeConstant2, r.sigmaFrontEnd2, NanosecondsPerSecond, "ns");
        }
        Line(out, "  front end", frontEnd);
        Line(out, "  offset", plusMinus(r.offset, r.sigmaOffset, 1.0, "V"));
        Line(out, "  switch",
             plusMinus(r.switchDelay, r.sigmaSwitchDelay, 1.0, "samples") + " after the discharge index");
        std::string chiSquare = "chi-square " + Significant(r.chiSquare, 4) + " over " +
                                std::to_string(r.degreesOfFreedom) + " degrees of freedom";
        // The reduced value is shown only with at least one degree of freedom, which also keeps
        // the division from a zero divisor: 210 over 200 adds "(1.05)".
        if (r.degreesOfFreedom > 0) chiSquare += " (" + Significant(r.chiSquare / r.degreesOfFreedom, 3) + ")";
        Line(out, "  fit", "quality " + Significant(r.fitQuality, 3) + " (rms residual " + Significant(r.residualRms, 3) +
                               " V over noise " + Significant(r.noiseRms, 3) + " V), " + chiSquare + ", " +
                               std::to_string(r.iterations) + " iterations");
    } else {
        // Only the four main quantities keep a line with a dash; correlation, front end, offset,
        // switch and fit lines are dropped altogether.
        for (const char* label : {"  L", "  R", "  Cx", "  V0"}) Line(out, label, NoValue);
    }
    // The standard set-up goes without saying.
    if (!IsStandard(setup)) Line(out, "  set-up", SetupText(setup));
    Line(out, "  verdict", VerdictLine(verdict));
    for (const VerdictWarning& warning : verdict.warnings) Line(out, "  warning", warning.code + ": " + warning.text);
}

// Takes SI values and scales them itself, so callers must not convert beforehand. It does not
// check whether the stage ran, so the stages listing shows whatever the workspace holds.
std::string EstimateText(double V0, double L, double R, double Cx) {
    return "V0 " + Significant(V0) + " V, L " + Significant(L * MicroHenryPerHenry) + " \u00b5H, R " +
           Significant(R) + " \u03a9, Cx " + Significant(Cx * PicoFaradPerFarad) + " pF";
}

// An entry of zero marks a masked sample. Only the first quietMaskCount entries are read: 1, 0, 0,
// 1 with a count of 4 gives 2, and a count of zero gives 0.
int MaskedSamples(const WeightBlock& g) {
    int masked = 0;
    for (int k = 0; k < g.quietMaskCount; ++k) masked += g.quietMask[k] == 0 ? 1 : 0;
    return masked;
}

void WriteStages(std::ostream& out, const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    const WeightBlock& g = w.weight;
    const EstimateBlock& e = w.estimate;
    const MultiStartBlock& m = w.multiStart;
    out << "stages\n";
    // Index 0 doubles as the sign that no onset was found, hence the remark.
    Line(out, "  onset", "sample " + std::to_string(c.onsetIndex) + (c.onsetIndex == 0 ? " (none found)" : ""));
    Line(out, "  peak", "sample " + std::to_string(c.peakIndex) + ", " + Significant(c.peakValue) +
                            " V (201-point average)");
    Line(out, "  trough", "sample " + std::to_string(c.troughIndex) + ", " + Significant(c.troughValue) + " V");
    Line(out, "  window", "samples " + std::to_string(c.windowStart) + " to " + std::to_string(c.troughIndex));
    // A count of zero means there is no mask to describe, so neither the masked samples nor the
    // steep end is printed.
    Line(out, "  mask", g.quietMaskCount == 0 ? std::string("not built")
                                              : std::to_string(MaskedSamples(g)) + " steep samples masked, steep end " +
                                                    std::to_string(g.steepEndIndex));
    Line(out, "  weights", "sum " + Significant(g.weightSum));
    Line(out, "  linear", EstimateText(e.linearV0, e.linearL, e.linearR, e.linearCx));
    Line(out, "  refined", EstimateText(e.refinedV0, e.refinedL, e.refinedR, e.refinedCx));
    Line(out, "  simplex", EstimateText(m.bestV0, m.bestL, m.bestR, m.bestCx) + ", error " +
                               Significant(m.bestError, 4) + " V\u00b2, " + std::to_string(m.bestIterations) +
                               " iterations");
}

}  // namespace

// Seventeen significant digits are enough to restore any IEEE double exactly, at the price of
// longer text: 0.1 becomes "0.10000000000000001". Non-finite input would come out in printf's
// spelling, so WriteScalar and CsvNumber test for it before they call this.
std::string RoundTrip(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

namespace {

// {"names": [...], "matrix": [[...], ...]}: the fitted parameters by their
// result field names, the matrix row by row in their order.
OrderedJson CovarianceJson(const circuit::CircuitResult& r) {
    const std::size_t n = r.covarianceNames.size();
    OrderedJson matrix = OrderedJson::array();
    // The flat vector must hold n rows of n values. If the sizes do not match, the names are still
    // written and the matrix stays an empty array, so no element outside the vector is read.
    if (r.covariance.size() == n * n) {
        for (std::size_t i = 0; i < n; ++i) {
            OrderedJson row = OrderedJson::array();
            // Row-major storage: with n = 4, row 1 and column 2 are at index 1 * 4 + 2 = 6.
            for (std::size_t j = 0; j < n; ++j) row.push_back(Number(r.covariance[i * n + j]));
            matrix.push_back(std::move(row));
        }
    }
    return OrderedJson{{"names", r.covarianceNames}, {"matrix", std::move(matrix)}};
}

// Each element becomes an object with a code and a text; without warnings the result is an empty
// array, not null.
OrderedJson WarningsJson(const Verdict& verdict) {
    OrderedJson warnings = OrderedJson::array();
    for (const VerdictWarning& w : verdict.warnings) warnings.push_back({{"code", w.code}, {"text", w.text}});
    return warnings;
}

}  // namespace

OrderedJson PhysicalJson(const circuit::CircuitResult& r, const Verdict& verdict, const Setup& setup) {
    // A refused fit has no values to give.
    const bool values = r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence;
    // Two reasons lead to null: the fit gave no values at all, or this one is not finite.
    const auto number = [&](double value) { return values ? Number(value) : OrderedJson(nullptr); };
    // The set of keys is the same for every status, so a reader need not test for their presence.
    // Iterations, status, saturated samples and the amplitude group at the end do not depend on
    // the values flag and are written for a refused fit too. Without degrees of freedom the
    // reduced chi-square is passed as NaN, which ends up as null, and "usable" is false whenever
    // there are no values, whatever the verdict says.
    return OrderedJson{
        {"L", number(r.L)},
        {"R", number(r.R)},
        {"Cx", number(r.Cx)},
        {"V0", number(r.V0)},
        {"sigmaL", number(r.sigmaL)},
        {"sigmaR", number(r.sigmaR)},
        {"sigmaCx", number(r.sigmaCx)},
        {"sigmaV0", number(r.sigmaV0)},
        {"correlationLR", number(r.correlationLR)},
        {"frontEndTimeConstant", number(r.frontEndTimeConstant)},
        {"sigmaFrontEndTimeConstant", number(r.sigmaFrontEnd)},
        {"frontEndTimeConstant2", number(r.frontEndTimeConstant2)},
        {"sigmaFrontEndTimeConstant2", number(r.sigmaFrontEnd2)},
        {"offset", number(r.offset)},
        {"sigmaOffset", number(r.sigmaOffset)},
        {"switchDelay", number(r.switchDelay)},
        {"sigmaSwitchDelay", number(r.sigmaSwitchDelay)},
        {"gain", number(r.gain)},
        {"sigmaGain", number(r.sigmaGain)},
        {"noiseRms", number(r.noiseRms)},
        {"residualRms", number(r.residualRms)},
        {"fitQuality", number(r.fitQuality)},
        {"chiSquare", number(r.chiSquare)},
        {"degreesOfFreedom", values ? OrderedJson(r.degreesOfFreedom) : OrderedJson(nullptr)},
        {"reducedChiSquare",
         number(r.degreesOfFreedom > 0 ? r.chiSquare / r.degreesOfFreedom : std::numeric_limits<double>::quiet_NaN())},
        {"covariance", values ? CovarianceJson(r) : OrderedJson(nullptr)},
        {"modelVarianceL", number(r.modelVarianceL)},
        {"modelVarianceR", number(r.modelVarianceR)},
        {"ringingFrequency", number(r.ringingFrequency)},
        {"iterations", r.iterations},
        {"iterationLimitReached", r.iterationLimitReached},
        {"saturatedSamples", r.saturatedSamples},
        {"status", circuit::CircuitStatusCode(r.status)},
        {"verdict",
         {{"code", VerdictCode(verdict.kind)},
          {"check", CheckCode(verdict.check)},
          {"text", verdict.text},
          {"usable", values && IsUsable(verdict)},
          {"warnings", WarningsJson(verdict)}}},
        {"amplitude", Number(r.amplitude)},
        {"sigmaAmplitude", Number(r.sigmaAmplitude)},
        {"amplitudeChiSquare", Number(r.amplitudeChiSquare)},
        {"amplitudeLossChiSquare", Number(r.amplitudeLossChiSquare)},
        {"setup", SetupJson(setup)},
    };
}

namespace {

// The same two statuses are tested in WriteCircuit and PhysicalJson; a new status that carries
// values has to be added in all three places, or the answer line and the details will disagree.
bool HasValues(const circuit::CircuitResult& r) {
    return r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence;
}

}  // namespace

// Picks L, R and the verdict from one of the two fits and never mixes them. The returned Answer
// points to the caller's verdict instead of owning a copy, so it must not be used after that
// verdict, or the record holding it, is gone.
Answer AnswerOf(const ExportedResult& e, const Verdict& verdict, const circuit::CircuitResult& p,
                const Verdict& physicalVerdict, JudgedFit fit) {
    Answer a;
    a.fit = fit;
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (fit == JudgedFit::Exported) {
        // The exported result has no status to ask, so a search that iterated and finite L and R
        // together stand for "has values".
        a.values = e.iterations > 0 && std::isfinite(e.L) && std::isfinite(e.R);
        // NaN marks the missing sigmas; AnswerJson turns it into null, and AnswerText takes a
        // branch that does not print them.
        a.L = e.L, a.R = e.R, a.sigmaL = none, a.sigmaR = none;
        a.verdict = &verdict;
    } else {
        a.values = HasValues(p);
        a.L = p.L, a.R = p.R, a.sigmaL = p.sigmaL, a.sigmaR = p.sigmaR;
        a.verdict = &physicalVerdict;
    }
    return a;
}

std::string AnswerText(const Answer& a) {
    std::string text;
    // Tested first, because L and R are copied into the Answer even when the fit gave no values
    // and must not be printed then.
    if (!a.values) {
        text = "no L and R";
    } else if (a.fit == JudgedFit::Exported) {
        text = "L " + Significant(a.L * MicroHenryPerHenry) + " \u00b5H, R " + Significant(a.R) + " \u03a9";
    } else {
        text = "L " + WithSigma(a.L, a.sigmaL, MicroHenryPerHenry, "\u00b5H") + ", R " +
               WithSigma(a.R, a.sigmaR, 1.0, "\u03a9");
    }
    text += std::string(" by the ") + JudgedFitName(a.fit);
    // A default-constructed Answer has no verdict; the line then ends after the name of the fit.
    if (a.verdict) text += ": " + VerdictHeadline(*a.verdict) + ", " + UsabilityText(*a.verdict);
    return text;
}

// The sigmas of the exported fit are NaN and come out as null even when L and R are given. In
// "usable" the pointer is tested before it is followed, so an Answer without a verdict yields
// false.
OrderedJson AnswerJson(const Answer& a) {
    const auto number = [&](double value) { return a.values ? Number(value) : OrderedJson(nullptr); };
    return OrderedJson{
        {"fit", a.fit == JudgedFit::Exported ? "exported" : "circuit"},
        {"L", number(a.L)},
        {"sigmaL", number(a.sigmaL)},
        {"R", number(a.R)},
        {"sigmaR", number(a.sigmaR)},
        {"verdict", a.verdict ? OrderedJson(VerdictCode(a.verdict->kind)) : OrderedJson(nullptr)},
        {"usable", a.values && a.verdict && IsUsable(*a.verdict)},
    };
}

namespace {

// What the circuit fit found that the exported call's ideal loop leaves
// out, each only where the fit tells it from nothing: on this record, the
// reasons the two differ.
std::vector<std::string> BeyondTheIdealLoop(const circuit::CircuitResult& p, const Setup& setup) {
    constexpr double Significance = 2.0;  // sigmas
    // The value must exceed two sigmas strictly: 40 pF with a sigma of 15 pF counts (40 > 30),
    // with 20 pF it does not (40 > 40 is false). A zero or NaN sigma fails the first test, so a
    // quantity without an uncertainty is not listed.
    const auto found = [](double value, double sigma) { return sigma > 0.0 && value > Significance * sigma; };
    std::vector<std::string> parts;
    if (found(p.Cx, p.sigmaCx)) {
        parts.push_back("a load of " + Significant(p.Cx * PicoFaradPerFarad, 3) +
                        " pF across the coil that slows the ringing");
    }
    if (found(p.frontEndTimeConstant, p.sigmaFrontEnd)) {
        parts.push_back("a front end of " + Significant(p.frontEndTimeConstant * NanosecondsPerSecond, 3) + " ns" +
                        (p.frontEndTimeConstant2 > 0.0 ? " with a second pole" : ""));
    }
    // The defaults of a fresh CircuitSetup serve as the standard. Source resistance and gain are
    // settings without a sigma, so any departure from the default is listed.
    const circuit::CircuitSetup standard;
    if (setup.values.sourceResistance != standard.sourceResistance) {
        parts.push_back("a source of " + Significant(setup.values.sourceResistance) + " \u03a9");
    }
    if (setup.values.gain != standard.gain) parts.push_back("a gain of " + Significant(setup.values.gain));
    return parts;
}

}  // namespace

std::string DisagreementText(const AnalysedRecord& record) {
    const ExportedResult& e = record.exported;
    const circuit::CircuitResult& p = record.physical;
    // Speaks only if the exported verdict failed on the agreement check and the circuit fit is
    // good enough to serve as the reference. The test for a positive L also rejects NaN and
    // protects the division below.
    if (record.verdict.check != CheckId::Agreement || !IsGoodFit(record.physicalVerdict) || !(p.L > 0.0)) return {};
    char shift[96];
    // L is given as a relative shift and R as an absolute one, both signed and measured from the
    // circuit fit: 101 µH against 100 µH reads "L +1 %".
    std::snprintf(shift, sizeof shift, "L %+.3g %% and R %+.3g \u03a9 from the circuit fit's",
                  100.0 * (e.L - p.L) / p.L, e.R - p.R);
    const std::vector<std::string> beyond = BeyondTheIdealLoop(p, record.setup);
    // With no effect to name, the reason given is the difference in method: first swing against
    // whole record.
    if (beyond.empty()) {
        return std::string(shift) +
               ": the exported call fits the ideal series loop to the first swing, the circuit fit the whole record, "
               "so its values are the coil's";
    }
    std::string listed;
    for (std::size_t k = 0; k < beyond.size(); ++k) {
        // Joins the parts as a sentence would: two as "a and b", three as "a, b and c".
        listed += (k == 0 ? "" : k + 1 == beyond.size() ? " and " : ", ") + beyond[k];
    }
    return std::string(shift) + ": the circuit fit models what the exported call's ideal loop leaves out, " + listed +
           ", so its values are the coil's";
}

// The record supplies the results and verdicts, the workspace the settings and the trace. Both
// must come from the same analysis; nothing here compares them.
OrderedJson AnalysisJson(const std::string& path, const AnalysedRecord& record, const AnalysisWorkspace& w,
                         JudgedFit fit) {
    const ExportedResult& e = record.exported;
    return OrderedJson{
        {"file", path},
        {"answer", AnswerJson(AnswerOf(record, fit))},
        {"sampleCount", w.settings.sampleCount},
        {"conditions", ConditionsJson(record.call, w.settings)},
        {"result",
         {{"L", Number(e.L)},
          {"R", Number(e.R)},
          {"V0", Number(e.V0)},
          {"Cx", Number(e.Cx)},
          {"error", Number(e.error)},
          {"iterations", e.iterations}}},
        {"relativeResidual", Number(record.relativeResidual)},
        {"verdict",
         {{"code", VerdictCode(record.verdict.kind)},
          {"check", CheckCode(record.verdict.check)},
          {"text", record.verdict.text},
          {"usable", IsUsable(record.verdict)}}},
        {"physical", PhysicalJson(record.physical, record.physicalVerdict, record.setup)},
        {"trace", TraceJson(w)},
    };
}

void WriteJson(std::ostream& out, const OrderedJson& value) {
    WriteValue(out, value, 0);
    out << '\n';
}

// The order goes from the short answer to the detail, and the verdict follows the values it
// judges. The exported numbers are read from the workspace but their verdict from the record, so
// the two must belong together. The "differs" line appears only when DisagreementText has
// something to say.
void WriteAnalysisText(std::ostream& out, const std::string& path, const AnalysedRecord& record,
                       const AnalysisWorkspace& workspace, bool explain, JudgedFit fit) {
    Line(out, "answer", AnswerText(AnswerOf(record, fit)));
    WriteConditions(out, path, record.call, workspace.settings);
    WriteCircuit(out, record.physical, record.physicalVerdict, record.setup);
    Line(out, "exported", "the exported call's result: the ideal series loop over the first swing");
    WriteResults(out, workspace);
    Line(out, "  verdict", VerdictLine(record.verdict));
    const std::string disagreement = DisagreementText(record);
    if (!disagreement.empty()) Line(out, "  differs", disagreement);
    if (explain) WriteStages(out, workspace);
}

// Names must match exactly, including case. An empty optional leaves it to the caller to report an
// unknown name, so no style is assumed silently.
std::optional<CsvStyle> CsvStyleFromCode(std::string_view code) {
    if (code == "plain") return CsvStyle{};
    if (code == "decimal-comma") return DecimalCommaCsv;
    return std::nullopt;
}

std::optional<TableUnits> TableUnitsFromCode(std::string_view code) {
    if (code == "si") return TableUnits::Si;
    if (code == "engineering") return TableUnits::Engineering;
    return std::nullopt;
}

std::string CsvText(std::string_view text, const CsvStyle& style) {
    // The closing NUL is needed because find_first_of reads this as a C string. The separator
    // comes from the style, so "a,b" is quoted in the plain style but not with a semicolon as
    // separator.
    const char special[] = {style.separator, '"', '\n', '\r', '\0'};
    if (text.find_first_of(special) == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string CsvNumber(double value, const CsvStyle& style, int digits) {
    // An empty field is how the tables show a missing value; text such as "nan" would turn a
    // numeric column into a mixed one.
    if (!std::isfinite(value)) return {};
    std::string text = digits > 0 ? Significant(value, digits) : RoundTrip(value);
    // Only the decimal point is exchanged, so 1.5 becomes 1,5 and an exponent is untouched. With a
    // comma as decimal mark the separator must be another character, since numbers are not quoted.
    if (style.decimalMark != '.') std::replace(text.begin(), text.end(), '.', style.decimalMark);
    return text;
}

// The mark is recognised only at the very start of the data, so this has to run before anything
// else is written to the stream.
void WriteCsvStart(std::ostream& out, const CsvStyle& style) {
    if (style.byteOrderMark) out << "\xef\xbb\xbf";
}

void WriteWaveformCsv(std::ostream& out, const RecordView& view, const TableStyle& style) {
    // Volts to the millivolt and below, times to the tenth of a sample at the fastest rate.
    constexpr int VoltDigits = 7;
    constexpr int MicrosecondDigits = 7;
    constexpr double MicrosecondsPerSecond = 1e6;
    const bool engineering = style.units == TableUnits::Engineering;
    const CsvStyle& csv = style.csv;
    // Zero digits selects the 17-digit form in CsvNumber, so SI output reads back exactly while
    // engineering output is rounded.
    const auto volts = [&](double value) { return CsvNumber(value, csv, engineering ? VoltDigits : 0); };
    // The loop below reads both vectors at every sample index without a length check, so each
    // needs an entry for every sample of the record. NaN entries come out as empty fields.
    const std::vector<double> smoothed = OverRecord(view, view.smooth11);
    const std::vector<double> fitted = OverRecord(view, view.fitted);
    const std::vector<double>& circuit = view.circuit.waveform;
    const char s = csv.separator;
    WriteCsvStart(out, csv);
    out << "index" << s << (engineering ? "time_us" : "time_s") << s << "measured_V" << s << "smoothed_V" << s
        << "fitted_V" << s << "circuit_fit_V\n";
    for (std::size_t k = 0; k < view.samples.size(); ++k) {
        out << k << s;
        // With an unknown rate the field stays empty, but its separator is still written below, so
        // the columns keep their places. At 1e8 samples per second and a discharge index of 100,
        // row 120 gives 20 / 1e8 = 2e-7 s, or 0.2 in microseconds. The row number is made a double
        // before the subtraction, so rows before the discharge get negative times.
        if (view.sampleRate > 0.0) {
            // Zero at the declared discharge: the switch closes there.
            const double time = (static_cast<double>(k) - view.dischargeIndex) / view.sampleRate;
            out << (engineering ? CsvNumber(time * MicrosecondsPerSecond, csv, MicrosecondDigits)
                                : CsvNumber(time, csv));
        }
        out << s << volts(view.samples[k]) << s << volts(smoothed[k]) << s << volts(fitted[k]) << s;
        // The circuit waveform may be shorter than the record or empty; the remaining rows then
        // end in an empty field.
        if (k < circuit.size()) out << volts(circuit[k]);
        out << '\n';
    }
}

namespace {

// Bytes in the UTF-8 sequence that `lead` begins; 0 for a byte that begins none.
std::size_t Utf8Length(unsigned char lead) {
    // The range starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII, and
    // it ends at 0xf4 because higher lead bytes lie beyond U+10FFFF. Continuation bytes (0x80 to
    // 0xbf) also give 0, which makes Printable escape a stray one.
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[8];
    for (std::size_t k = 0; k < text.size();) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte < 0x80) {
            // Tab and line feed pass unchanged; a carriage return does not, as it would let later
            // text overwrite the line.
            if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                shown += escape;
            } else {
                shown += static_cast<char>(byte);
            }
            ++k;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then that many continuations.
        const std::size_t length = Utf8Length(byte);
        // The length test comes before the loop and stops a sequence cut off by the end of the
        // text from being read past it.
        bool whole = length > 0 && k + length <= text.size();
        for (std::size_t j = 1; whole && j < length; ++j) {
            whole = (static_cast<unsigned char>(text[k + j]) & 0xc0) == 0x80;
        }
        // Only the lead byte is escaped and the scan moves on by one, so the bytes after it are
        // judged afresh: 0xc3 followed by "(" gives "\xc3(" and the bracket is not lost.
        if (!whole) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
            ++k;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[k + 1]);
        if (byte == 0xc2 && second < 0xa0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", second);
            shown += escape;
        } else {
            shown.append(text.substr(k, length));
        }
        k += length;
    }
    return shown;
}

}  // namespace coilfit::toolkit
