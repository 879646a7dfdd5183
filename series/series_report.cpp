/*
 * Turns an analysed series into JSON for programs and a text report for people. Both writers walk
 * the pulses in series order and only read the result, so they can be called in either order.
 * Values that are not finite, or that belong to a circuit fit a pulse lacks, become null in the
 * JSON and a dash in the table. Neither writer puts out the status or message of a refused series,
 * so the caller has to check Analysed() and report that itself.
 */
#include "series/series_report.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace coilfit::series {
namespace {

using toolkit::OrderedJson;

// JSON has no NaN or infinity, so a value that is not finite is written as null.
OrderedJson Number(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

OrderedJson PulseJson(const Pulse& p) {
    const PulseValues& v = p.values;
    // Without a circuit fit these fields are null even if the members hold finite numbers, so
    // leftovers cannot pass for results.
    const auto fitted = [&](double value) { return v.fitted ? Number(value) : OrderedJson(nullptr); };
    OrderedJson j;
    j["file"] = p.name;
    j["chargeVoltage"] = Number(v.chargeVoltage);
    j["L"] = fitted(v.L);
    j["sigmaL"] = fitted(v.sigmaL);
    j["R"] = fitted(v.R);
    j["sigmaR"] = fitted(v.sigmaR);
    j["Cx"] = fitted(p.record.physical.Cx);
    j["ringingFrequency"] = fitted(v.frequency);
    j["sigmaFrequency"] = fitted(v.sigmaFrequency);
    // The comparisons bypass the fitted check: each is null only when its own value is not finite.
    j["frequencyShiftPercent"] = Number(p.frequencyShiftPercent);
    j["zFrequency"] = Number(p.zFrequency);
    j["zR"] = Number(p.zR);
    j["ear"] = Number(p.earPercent);
    j["partialDischarge"] = {{"events", p.discharges.events.size()}, {"firstTime", Number(p.firstDischargeTime)}};
    return j;
}

// The format must take exactly one double. Output beyond 63 characters would be cut off, which the
// short formats used here do not reach.
std::string Text(const char* format, double value) {
    if (!std::isfinite(value)) return "\u2013";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Pads to `width` characters (not bytes: the dash and the Greek letters).
std::string Pad(const std::string& text, std::size_t width) {
    std::size_t shown = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "L µH" is 5 bytes but 4
    // characters, so a width of 20 adds 16 spaces.
    for (const char c : text) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    // Text as wide as its column or wider still gets one space, so neighbouring columns never run
    // together.
    return text + std::string(width > shown ? width - shown : 1, ' ');
}

void WriteTable(std::ostream& out, const SeriesResult& r) {
    out << Pad("#", 4) << Pad("V", 8) << Pad("L \u00b5H", 20) << Pad("R \u03a9", 20) << Pad("f kHz", 22)
        << Pad("shift %", 10) << Pad("zF", 8) << Pad("zR", 8) << Pad("EAR %", 8) << Pad("PD", 4) << "file\n";
    for (std::size_t k = 0; k < r.pulses.size(); ++k) {
        const Pulse& p = r.pulses[k];
        const PulseValues& v = p.values;
        // The scale applies to value and sigma alike: an L of 100e-6 with sigma 2e-8 and scale 1e6
        // reads 100 ± 0.02. A pulse without a fit shows a single dash.
        const auto withSigma = [&](double value, double sigma, double scale, const char* format) {
            if (!v.fitted) return std::string("\u2013");
            return Text(format, value * scale) + " \u00b1 " + Text("%.2g", sigma * scale);
        };
        // Rows count from 1, the same numbers WriteNotes uses. The file name comes last because it
        // is not padded and may have any length.
        out << Pad(std::to_string(k + 1), 4) << Pad(Text("%.5g", v.chargeVoltage), 8)
            << Pad(withSigma(v.L, v.sigmaL, 1e6, "%.7g"), 20) << Pad(withSigma(v.R, v.sigmaR, 1.0, "%.5g"), 20)
            << Pad(withSigma(v.frequency, v.sigmaFrequency, 1e-3, "%.7g"), 22)
            << Pad(Text("%+.4f", p.frequencyShiftPercent), 10) << Pad(Text("%+.2f", p.zFrequency), 8)
            << Pad(Text("%+.2f", p.zR), 8) << Pad(Text("%.3g", p.earPercent), 8)
            << Pad(std::to_string(p.discharges.events.size()), 4) << p.name << '\n';
    }
}

// What a pulse's circuit fit says when it is not a plain good fit.
void WriteNotes(std::ostream& out, const SeriesResult& r) {
    for (std::size_t k = 0; k < r.pulses.size(); ++k) {
        const Pulse& p = r.pulses[k];
        std::string note;
        // At most one of these three notes is taken, in this order: a missing fit hides the rest,
        // and a slow component hides the verdict on the fit.
        if (!p.values.fitted) {
            note = "no circuit fit: " + p.values.fitMessage;
        } else if (p.slowComponent.found) {
            note = "a slow exponential lies under the ringing (" + Text("%.3g", p.slowComponent.amplitude) +
                   " V over a period) that the lumped circuit does not describe: its L and R are not the coil's";
        } else if (!toolkit::IsGoodFit(p.record.physicalVerdict)) {
            note = p.record.physicalVerdict.text;
        }
        // A refit is reported in addition to the note above, joined by a semicolon, or alone when
        // the fit is otherwise good.
        if (p.refitted) {
            const std::size_t bursts = p.discharges.events.size();
            // One burst at 1.2e-5 s reads "fitted again without its 1 partial-discharge burst, 12
            // µs after the switch".
            note += std::string(note.empty() ? "" : "; ") + "fitted again without its " + std::to_string(bursts) +
                    (bursts == 1 ? " partial-discharge burst, " : " partial-discharge bursts, the first ") +
                    Text("%.3g", p.firstDischargeTime * 1e6) + " \u00b5s after the switch";
        }
        if (!note.empty()) out << "pulse " << k + 1 << ": " << note << '\n';
    }
}

}  // namespace

OrderedJson SeriesJson(const SeriesResult& r) {
    OrderedJson j;
    j["kind"] = SeriesKindCode(r.kind);
    j["pulses"] = OrderedJson::array();
    for (const Pulse& p : r.pulses) j["pulses"].push_back(PulseJson(p));
    // The index counts in series order, as r.pulses does. A negative one means no such pulse and
    // gives null; any other must be below the number of pulses, since the access is unchecked.
    const auto voltageOf = [&](int pulse) {
        return pulse >= 0 ? Number(r.pulses[static_cast<std::size_t>(pulse)].values.chargeVoltage) : OrderedJson(nullptr);
    };
    j["breakdown"] = {{"detected", r.breakdown.detected},
                      {"atVoltage", r.breakdown.detected ? voltageOf(r.breakdown.pulse) : OrderedJson(nullptr)},
                      {"lastGoodVoltage", r.breakdown.detected ? voltageOf(r.breakdown.lastGood) : OrderedJson(nullptr)},
                      {"reason", r.breakdown.reason}};
    j["partialDischarge"] = {{"detected", r.partialDischarge.detected},
                             {"inceptionVoltage", Number(r.partialDischarge.inceptionVoltage)}};
    if (r.repeatability) {
        const Repeatability& s = *r.repeatability;
        j["repeatability"] = {{"sdL", Number(s.sdL)},         {"sdR", Number(s.sdR)},
                              {"meanSigmaL", Number(s.meanSigmaL)}, {"meanSigmaR", Number(s.meanSigmaR)},
                              {"ratioL", Number(s.ratioL)},   {"ratioR", Number(s.ratioR)}};
    } else {
        j["repeatability"] = nullptr;
    }
    // Every pulse is fitted with the one set-up of the series; the standard
    // one goes without saying.
    if (!r.pulses.empty() && !toolkit::IsStandard(r.pulses.front().record.setup)) {
        // The key is absent, not null, for the standard set-up.
        j["setup"] = toolkit::SetupJson(r.pulses.front().record.setup);
    }
    return j;
}

void WriteSeriesText(std::ostream& out, const SeriesResult& r) {
    const std::size_t n = r.pulses.size();
    out << "series      " << (r.kind == SeriesKind::Ramp ? "a ramp of " : "a repeat series of ") << n
        << (r.kind == SeriesKind::Ramp ? " pulses, ordered by charging voltage" : " shots at one voltage, in the order given")
        << "\n";
    if (!r.pulses.empty() && !toolkit::IsStandard(r.pulses.front().record.setup)) {
        out << "set-up      " << toolkit::SetupText(r.pulses.front().record.setup) << '\n';
    }
    out << '\n';
    WriteTable(out, r);
    out << "(shift, zF and zR against pulse 1; EAR against the pulse before, per volt of the charge; PD: bursts)\n";
    WriteNotes(out, r);
    out << '\n';
    // The reason is printed in both cases, so it also has to explain why no breakdown was found.
    out << "breakdown   " << (r.breakdown.detected ? "detected " : "none: ") << r.breakdown.reason << '\n';
    out << "partial discharge   " << r.partialDischarge.conclusion << '\n';
    // The kind decides, not the optional, so a repeat series with too few fitted shots still gets
    // a line saying why there is no figure.
    if (r.kind == SeriesKind::Repeat) {
        out << "repeatability   " << (r.repeatability ? r.repeatability->conclusion : "fewer than 2 shots with a circuit fit")
            << '\n';
    }
}

}  // namespace coilfit::series
