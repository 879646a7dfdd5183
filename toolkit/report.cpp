#include "toolkit/report.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace coilfit::toolkit {
namespace {

// Display scales of the engineering units.
constexpr double MicroHenryPerHenry = 1e6;
constexpr double PicoFaradPerFarad = 1e12;
constexpr double NanoFaradPerFarad = 1e9;
constexpr double MegaHertzPerHertz = 1e-6;

constexpr const char* NoValue = "\u2014";  // em dash

constexpr int JsonIndent = 2;

std::string Significant(double value, int digits = 6) {
    if (std::isnan(value)) return "not a number";
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

OrderedJson Number(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

// The code of the check that failed, null when none did.
OrderedJson CheckCode(CheckId check) { return check == CheckId::None ? OrderedJson(nullptr) : OrderedJson(CheckOf(check).code); }

}  // namespace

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

OrderedJson StartArray(const AnalysisWorkspace& w, bool iterations) {
    OrderedJson values = OrderedJson::array();
    for (int k = 0; k < StartsRun(w); ++k) {
        const std::size_t slot = static_cast<std::size_t>(k);
        if (iterations) {
            values.push_back(w.multiStart.startIterations[slot]);
        } else {
            values.push_back(Number(w.multiStart.startError[slot]));
        }
    }
    return values;
}

const char* StageCode(StageStatus status) {
    switch (status) {
        case StageStatus::Refused: return "refused";
        case StageStatus::Done: return "done";
        case StageStatus::NotRun: return "not-run";
    }
    return "unknown";
}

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

void WriteScalar(std::ostream& out, const OrderedJson& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        out << (std::isfinite(number) ? RoundTrip(number) : "null");
    } else {
        out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void WriteValue(std::ostream& out, const OrderedJson& value, int depth) {
    if (IsScalar(value)) {
        WriteScalar(out, value);
        return;
    }
    const bool object = value.is_object();
    const char open = object ? '{' : '[';
    const char close = object ? '}' : ']';
    if (value.empty()) {
        out << open << close;
        return;
    }
    bool inlineArray = !object;
    for (const auto& element : value) inlineArray = inlineArray && IsScalar(element);
    const std::string inner(static_cast<std::size_t>((depth + 1) * JsonIndent), ' ');
    out << open;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        out << (first ? "" : ",") << (inlineArray ? (first ? "" : " ") : "\n" + inner);
        first = false;
        if (object) out << OrderedJson(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << ": ";
        WriteValue(out, *it, depth + 1);
    }
    if (!inlineArray) out << "\n" << std::string(static_cast<std::size_t>(depth * JsonIndent), ' ');
    out << close;
}

// ---- text ------------------------------------------------------------------

void Line(std::ostream& out, std::string_view label, const std::string& text) {
    constexpr std::size_t LabelWidth = 12;
    out << label;
    for (std::size_t k = label.size(); k < LabelWidth; ++k) out << ' ';
    out << text << '\n';
}

std::string RateText(double sampleRate) {
    return sampleRate > 0.0 ? Significant(sampleRate * MegaHertzPerHertz) + " MHz" : "an unknown rate";
}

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
    const auto value = [&](double number, double scale, const char* unit) {
        return fitted ? Significant(number * scale) + " " + unit : std::string(NoValue);
    };
    Line(out, "L", value(m.bestL, MicroHenryPerHenry, "\u00b5H"));
    Line(out, "R", value(m.bestR, 1.0, "\u03a9"));
    Line(out, "V0", value(m.bestV0, 1.0, "V"));
    Line(out, "Cx", value(m.bestCx, PicoFaradPerFarad, "pF"));
    if (fitted) {
        const double relative = RelativeResidual(w);
        Line(out, "fit error", Significant(m.bestError, 4) + " V\u00b2 over samples " + std::to_string(c.windowStart) +
                                   " to " + std::to_string(c.troughIndex) + " (rms " +
                                   Significant(std::sqrt(m.bestError), 3) + " V, " +
                                   Significant(100.0 * relative, 3) + " % of the charging voltage)");
    } else {
        Line(out, "fit error", NoValue);
    }
    Line(out, "iterations", std::to_string(m.bestIterations));
}

std::string WithSigma(double value, double sigma, double scale, const char* unit) {
    return Significant(value * scale, 7) + " \u00b1 " + Significant(sigma * scale, 2) + " " + unit;
}

// The circuit fit for people, indented under its own heading.
void WriteCircuit(std::ostream& out, const circuit::CircuitResult& r, const Verdict& verdict, const Setup& setup) {
    Line(out, "circuit fit", "the complete circuit (load capacitance, front end) over the whole record");
    const bool values = r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence;
    if (values) {
        Line(out, "  L", WithSigma(r.L, r.sigmaL, MicroHenryPerHenry, "\u00b5H"));
        Line(out, "  R", WithSigma(r.R, r.sigmaR, 1.0, "\u03a9"));
        Line(out, "  Cx", WithSigma(r.Cx, r.sigmaCx, PicoFaradPerFarad, "pF"));
        Line(out, "  V0", Significant(r.V0) + " V");
        Line(out, "  L-R corr", Significant(r.correlationLR, 3));
        Line(out, "  front end", Significant(r.frontEndTimeConstant * 1e9, 3) + " ns");
        Line(out, "  switch", Significant(r.switchDelay, 3) + " samples after the discharge index");
        Line(out, "  fit", "quality " + Significant(r.fitQuality, 3) + " (rms residual " + Significant(r.residualRms, 3) +
                               " V over noise " + Significant(r.noiseRms, 3) + " V), " + std::to_string(r.iterations) +
                               " iterations");
    } else {
        for (const char* label : {"  L", "  R", "  Cx", "  V0"}) Line(out, label, NoValue);
    }
    // The standard set-up goes without saying.
    if (!IsStandard(setup)) Line(out, "  set-up", SetupText(setup));
    Line(out, "  verdict", verdict.text);
}

std::string EstimateText(double V0, double L, double R, double Cx) {
    return "V0 " + Significant(V0) + " V, L " + Significant(L * MicroHenryPerHenry) + " \u00b5H, R " +
           Significant(R) + " \u03a9, Cx " + Significant(Cx * PicoFaradPerFarad) + " pF";
}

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
    Line(out, "  onset", "sample " + std::to_string(c.onsetIndex) + (c.onsetIndex == 0 ? " (none found)" : ""));
    Line(out, "  peak", "sample " + std::to_string(c.peakIndex) + ", " + Significant(c.peakValue) +
                            " V (201-point average)");
    Line(out, "  trough", "sample " + std::to_string(c.troughIndex) + ", " + Significant(c.troughValue) + " V");
    Line(out, "  window", "samples " + std::to_string(c.windowStart) + " to " + std::to_string(c.troughIndex));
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

std::string RoundTrip(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

OrderedJson PhysicalJson(const circuit::CircuitResult& r, const Verdict& verdict, const Setup& setup) {
    // A refused fit has no values to give.
    const bool values = r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence;
    const auto number = [&](double value) { return values ? Number(value) : OrderedJson(nullptr); };
    return OrderedJson{
        {"L", number(r.L)},
        {"R", number(r.R)},
        {"Cx", number(r.Cx)},
        {"V0", number(r.V0)},
        {"sigmaL", number(r.sigmaL)},
        {"sigmaR", number(r.sigmaR)},
        {"sigmaCx", number(r.sigmaCx)},
        {"correlationLR", number(r.correlationLR)},
        {"frontEndTimeConstant", number(r.frontEndTimeConstant)},
        {"offset", number(r.offset)},
        {"switchDelay", number(r.switchDelay)},
        {"noiseRms", number(r.noiseRms)},
        {"residualRms", number(r.residualRms)},
        {"fitQuality", number(r.fitQuality)},
        {"ringingFrequency", number(r.ringingFrequency)},
        {"iterations", r.iterations},
        {"iterationLimitReached", r.iterationLimitReached},
        {"saturatedSamples", r.saturatedSamples},
        {"status", circuit::CircuitStatusCode(r.status)},
        {"verdict", {{"code", VerdictCode(verdict.kind)}, {"check", CheckCode(verdict.check)}, {"text", verdict.text}}},
        {"setup", SetupJson(setup)},
    };
}

OrderedJson AnalysisJson(const std::string& path, const AnalysedRecord& record, const AnalysisWorkspace& w) {
    const ExportedResult& e = record.exported;
    return OrderedJson{
        {"file", path},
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
          {"text", record.verdict.text}}},
        {"physical", PhysicalJson(record.physical, record.physicalVerdict, record.setup)},
        {"trace", TraceJson(w)},
    };
}

void WriteJson(std::ostream& out, const OrderedJson& value) {
    WriteValue(out, value, 0);
    out << '\n';
}

void WriteAnalysisText(std::ostream& out, const std::string& path, const AnalysedRecord& record,
                       const AnalysisWorkspace& workspace, bool explain) {
    WriteConditions(out, path, record.call, workspace.settings);
    Line(out, "exported", "the ideal series loop over the first swing, as the library's call returns it");
    WriteResults(out, workspace);
    if (explain) WriteStages(out, workspace);
    Line(out, "verdict", record.verdict.text);
    WriteCircuit(out, record.physical, record.physicalVerdict, record.setup);
}

void WriteWaveformCsv(std::ostream& out, const RecordView& view) {
    const std::vector<double> smoothed = OverRecord(view, view.smooth11);
    const std::vector<double> fitted = OverRecord(view, view.fitted);
    out << "index,time_s,measured_V,smoothed_V,fitted_V\n";
    for (std::size_t k = 0; k < view.samples.size(); ++k) {
        out << k << ',';
        if (view.sampleRate > 0.0) out << RoundTrip(static_cast<int>(k) / view.sampleRate);
        out << ',' << RoundTrip(view.samples[k]) << ',' << RoundTrip(smoothed[k]) << ',' << RoundTrip(fitted[k])
            << '\n';
    }
}

namespace {

// Bytes in the UTF-8 sequence that `lead` begins; 0 for a byte that begins none.
std::size_t Utf8Length(unsigned char lead) {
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
        bool whole = length > 0 && k + length <= text.size();
        for (std::size_t j = 1; whole && j < length; ++j) {
            whole = (static_cast<unsigned char>(text[k + j]) & 0xc0) == 0x80;
        }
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
