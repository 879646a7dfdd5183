// The fit plot, drawn in the plotting module.
#include <plplot/plstream.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/plot_drawing.h"
#include "toolkit/atomic_file.h"
#include "toolkit/conditions.h"

namespace coilfit::cli {
namespace {

using namespace coilfit::toolkit;

// cmap0 slots; 0 is the background.
enum Colour : PLINT {
    Paper = 0,
    Ink,
    MeasuredGrey,
    AverageBlue,
    ExportedRed,
    CircuitBlue,
    WindowShade,
    LandmarkGreen,
    MaskPurple,
    ClipOrange,
    ZeroGrey,
    ZoomShade,
    UnusableShade,
};

struct Rgb {
    PLINT r, g, b;
};
constexpr std::array<Rgb, 13> Palette{{{255, 255, 255},
                                       {0, 0, 0},
                                       {60, 60, 60},
                                       {160, 200, 232},
                                       {214, 39, 40},
                                       {0, 90, 200},
                                       {255, 240, 190},
                                       {30, 120, 30},
                                       {148, 60, 189},
                                       {235, 140, 0},
                                       {205, 205, 205},
                                       {232, 232, 232},
                                       {250, 212, 212}}};

// PLplot's predefined line styles.
constexpr PLINT Solid = 1;
constexpr PLINT ShortDashes = 2;
constexpr PLINT LongDashes = 4;

constexpr PLINT PageWidth = 1400;  // pixels of the PNG; the SVG has the same shape
constexpr PLINT PageHeight = 1050;

// Viewports in normalised page coordinates.
struct Box {
    PLFLT left, right, bottom, top;
};
constexpr Box MainPanel{0.08, 0.74, 0.49, 0.765};  // below the title's seven lines and the time axis label
constexpr Box ResidualPanel{0.08, 0.74, 0.28, 0.39};
constexpr Box OverviewPanel{0.08, 0.74, 0.065, 0.165};
constexpr PLFLT TitleTop = 0.975;   // first title line, page fraction
constexpr PLFLT TitleStep = 0.022;  // between title lines

constexpr PLFLT CharacterScale = 0.7;
constexpr PLINT AxisDigits = 7;
constexpr PLFLT FileNameScale = 0.85;  // the title's first line
constexpr PLFLT TitleScale = 0.62;     // its other lines
constexpr double TitleLineCodePoints = 120.0;  // characters a line holds at that size
constexpr PLFLT LegendTextScale = 0.5;  // of the default character height
constexpr PLFLT LegendGap = 0.012;      // of the panel width, right of its edge
constexpr PLFLT LegendLineLength = 0.045;
constexpr PLFLT LegendTextOffset = 0.6;
constexpr PLFLT Margin = 0.04;  // of a data range, below and above

constexpr PLFLT AverageWidth = 5.0;  // a wide pale band under the thin traces, so all of them show
constexpr PLFLT MeasuredWidth = 0.6;
constexpr PLFLT FitWidth = 1.6;
constexpr PLFLT OverviewWidth = 0.8;
constexpr PLFLT ClippedWidth = 4.0;

// The zoom: from a quarter half-period before the switch to this many half
// periods after it, and at least the fit window with some room around it.
constexpr double ZoomHalfPeriods = 5.0;
constexpr double ZoomLead = 0.25;
constexpr int ZoomLeadSamples = 10;

// Landmark labels sit in rows above the data; these are in character heights.
constexpr int LabelRows = 3;
constexpr PLFLT LabelRowHeight = 1.7;
constexpr PLFLT LabelGap = 0.6;         // between a marker line and its text
constexpr PLFLT LabelSeparation = 2.0;  // between labels in one row
constexpr PLFLT CharacterWidth = 0.62;  // average advance of the plot font, generous

// Residuals: the scale ends at this multiple of the 98th percentile of their
// size, so that a few outliers cannot flatten the rest.
constexpr double ResidualPercentile = 0.98;
constexpr double ResidualClipFactor = 3.0;
constexpr double ResidualEndRoom = 0.01;  // of the span, either side

// Beyond any instrument; keeps every scale's arithmetic finite for any sample.
constexpr double MaxPlottedVolts = 1e30;

constexpr double MicroSecondPerSecond = 1e6;
constexpr double MicroHenryPerHenry = 1e6;
constexpr double PicoFaradPerFarad = 1e12;
constexpr double NanoFaradPerFarad = 1e9;
constexpr double MegaHertzPerHertz = 1e-6;

const char* const Diamond = "\u25c6";
const char* const Circle = "\u25cb";
const char* const UpTriangle = "\u25b2";
const char* const DownTriangle = "\u25bc";

// ---- data helpers ---------------------------------------------------------

struct Span {
    // Both ends are inclusive, so the default 0..-1 holds no sample and a single sample has first
    // equal to last. Loops of the form k = first; k <= last skip an empty span on their own.
    int first = 0;
    int last = -1;
    bool Empty() const { return last < first; }
    bool Contains(int k) const { return k >= first && k <= last; }
};

// Disjoint spans give last below first, which Empty recognises: 0..10 with 20..30 becomes 20..10.
// The ends of such a result mean nothing as positions, so test Empty or loop over it directly.
Span Intersect(Span a, Span b) { return {std::max(a.first, b.first), std::min(a.last, b.last)}; }

struct Range {
    PLFLT low = 0.0;
    PLFLT high = 0.0;
    bool seen = false;  // whether any value has been included
    void Include(double v) {
        // A NaN would upset the comparisons and an infinity would make the scale useless, so both
        // are dropped before the clamp. `seen` marks the first value; without it the initial zeros
        // would become part of the range.
        if (!std::isfinite(v)) return;
        v = std::clamp(v, -MaxPlottedVolts, MaxPlottedVolts);
        low = seen ? std::min(low, v) : v;
        high = seen ? std::max(high, v) : v;
        seen = true;
    }
};

Range Padded(Range r) {
    // The world needs some height, so nothing seen gives -1..1 and a single value 5 gives 4..6. An
    // ordinary range gets the margin: -10..10 gains 0.04 * 20 = 0.8 at either end and becomes
    // -10.8..10.8.
    if (!r.seen) return {-1.0, 1.0, true};
    if (!(r.high > r.low)) return {r.low - 1.0, r.low + 1.0, true};
    const double pad = (r.high - r.low) * Margin;
    return {r.low - pad, r.high + pad, true};
}

int Count(const std::vector<double>& v) { return static_cast<int>(v.size()); }

bool HasWindow(const RecordView& d) {
    return d.windowStart > 0 && d.windowStart < d.troughIndex && d.troughIndex < Count(d.samples);
}

// The exported residual exists where the fit window and both series do.
bool HasExportedResidual(const RecordView& d) {
    return HasWindow(d) && HasExportedFit(d) && d.troughIndex < Count(d.fitted) &&
           d.troughIndex < Count(d.smooth11);
}

bool HasCircuit(const RecordView& d) {
    return d.hasCircuit && d.circuit.fitted && !d.circuit.waveform.empty();
}

Span CircuitSpan(const RecordView& d) {
    if (!HasCircuit(d)) return {};
    const int n = std::min(Count(d.samples), Count(d.circuit.waveform));
    return Intersect({d.circuit.firstSample, d.circuit.lastSample}, {0, n - 1});
}

// A double that may be anything, as a sample index inside [low, high].
int ClampIndex(double value, int low, int high) {
    // The comparisons are negated so that a NaN fails the first one and returns `low`. Only values
    // strictly between the limits reach the cast, which matters because converting a double
    // outside the range of int is undefined behaviour.
    if (!(value > low)) return low;
    if (!(value < high)) return high;
    return static_cast<int>(value);
}

Span ZoomSpan(const RecordView& d) {
    const int n = Count(d.samples);
    const Span whole{0, n - 1};
    int anchor = -1;
    if (d.dischargeIndex >= 0 && d.dischargeIndex < n) {
        anchor = d.dischargeIndex;
    } else if (d.onsetIndex > 0 && d.onsetIndex < n) {
        anchor = d.onsetIndex;
    }
    if (anchor < 0) return whole;
    double halfPeriod = 0.0;
    if (HasCircuit(d) && d.circuit.ringingFrequency > 0.0 && d.sampleRate > 0.0) {
        halfPeriod = d.sampleRate / (2.0 * d.circuit.ringingFrequency);
    }
    if (!(halfPeriod >= 1.0) && d.troughIndex > anchor && d.troughIndex < n) halfPeriod = d.troughIndex - anchor;
    if (!(halfPeriod >= 1.0)) return whole;
    const double lead = std::max<double>(ZoomLeadSamples, ZoomLead * halfPeriod);
    double first = anchor - lead;
    double last = anchor + ZoomHalfPeriods * halfPeriod;
    if (HasWindow(d)) {
        first = std::min<double>(first, d.windowStart - lead);
        last = std::max<double>(last, d.troughIndex + lead);
    }
    return {ClampIndex(first, 0, n - 1), ClampIndex(last, 0, n - 1)};
}

// The spans the circuit fit left out for `reason`.
std::vector<Span> LeftOut(const RecordView& d, circuit::ExclusionReason reason) {
    std::vector<Span> spans;
    if (!d.hasCircuit) return spans;
    for (const circuit::ExcludedSpan& e : d.circuit.excludedSpans) {
        const Span span = Intersect({e.first, e.last}, {0, Count(d.samples) - 1});
        if (e.reason == reason && !span.Empty()) spans.push_back(span);
    }
    return spans;
}

std::vector<int> Within(const std::vector<int>& indices, Span span) {
    std::vector<int> kept;
    for (int k : indices) {
        if (span.Contains(k)) kept.push_back(k);
    }
    return kept;
}

// ---- text -----------------------------------------------------------------

std::string Significant(double value, int digits = 5) {
    if (std::isnan(value)) return "not a number";
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// "100.012 ± 0.021 µH": the uncertainty in two digits, the value to the same place.
std::string WithSigma(double value, double sigma, double scale, const char* unit) {
    const double v = value * scale;
    const double s = sigma * scale;
    // An uncertainty that is zero, negative or not finite gives no place to round to, so the value
    // stands alone with five significant digits.
    if (!(s > 0.0) || !std::isfinite(s) || !std::isfinite(v)) return Significant(v) + " " + unit;
    // The floor of log10 is the place of the uncertainty's first digit, and one more decimal keeps
    // the second. For 0.021 the floor is -2, so 1 + 2 = 3 decimals print 0.021; for 25 it is 1 and
    // no decimals are needed. The clamp keeps the precision from going negative for larger
    // uncertainties, which print whole.
    const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(s))), 0, 12);
    char text[96];
    std::snprintf(text, sizeof text, "%.*f \u00b1 %.*f %s", decimals, v, decimals, s, unit);
    return text;
}

std::size_t CodePoints(std::string_view text) {
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, and leaving them
    // out counts characters instead of bytes. "µH" is three bytes long and counts as 2. Title
    // lines hold such signs, and their size is worked out from this count.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<std::string> TitleLines(const RecordView& d) {
    std::vector<std::string> lines{d.recordName};
    // The coil's answer before the details of either fit.
    if (!d.answer.empty()) lines.push_back(d.answer);
    std::string conditions = d.sampleRate > 0.0 ? Significant(d.sampleRate * MegaHertzPerHertz) + " MHz"
                                                : std::string("unknown sampling rate");
    conditions += d.chargeVoltage > 0.0 ? ",   charged to " + Significant(d.chargeVoltage) + " V"
                                        : std::string(",   no charging voltage");
    conditions += ",   " + Significant(d.sourceCapacitance * NanoFaradPerFarad) + " nF source capacitor";
    conditions += ",   discharge index " + std::to_string(d.dischargeIndex);
    conditions += ",   " + std::to_string(d.samples.size()) + " samples";
    lines.push_back(conditions);
    if (!HasExportedFit(d)) {
        lines.push_back("exported fit:   none");
    } else {
        std::string fit = "exported fit:   L = " + Significant(d.L * MicroHenryPerHenry) + " \u00b5H,   R = " +
                          Significant(d.R) + " \u03a9,   V0 = " + Significant(d.V0) + " V,   Cx = " +
                          Significant(d.Cx * PicoFaradPerFarad) + " pF,   rms residual " +
                          Significant(d.rmsResidual, 3) + " V";
        if (d.chargeVoltage > 0.0) {
            fit += " (" + Significant(100.0 * d.rmsResidual / d.chargeVoltage, 3) + " % of the charge)";
        }
        lines.push_back(fit);
    }
    lines.push_back("exported verdict:   " + d.verdict);
    if (d.hasCircuit) {
        const CircuitCurve& c = d.circuit;
        lines.push_back(c.fitted ? "circuit fit:   L = " + WithSigma(c.L, c.sigmaL, MicroHenryPerHenry, "\u00b5H") +
                                       ",   R = " + WithSigma(c.R, c.sigmaR, 1.0, "\u03a9") +
                                       ",   rms residual " + Significant(c.residualRms, 3) + " V (" +
                                       Significant(c.fitQuality, 3) + " \u00d7 the noise)"
                                 : std::string("circuit fit:   none"));
        lines.push_back("circuit verdict:   " + c.verdict);
    }
    return lines;
}

// ---- PLplot ---------------------------------------------------------------

void SetPalette(plstream& pls) {
    for (std::size_t k = 0; k < Palette.size(); ++k) {
        pls.scol0(static_cast<PLINT>(k), Palette[k].r, Palette[k].g, Palette[k].b);
    }
}


// Size of the current viewport in millimetres.
std::pair<PLFLT, PLFLT> ViewportMillimetres(plstream& pls, const Box& box) {
    PLFLT xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    // gspa gives the subpage's bounds in millimetres and the box holds fractions of it, so the
    // product is the panel's size. LayOutMain needs this to convert character heights, which
    // PLplot also gives in millimetres, to world units.
    pls.gspa(xmin, xmax, ymin, ymax);
    return {(box.right - box.left) * (xmax - xmin), (box.top - box.bottom) * (ymax - ymin)};
}

PLFLT CharacterHeight(plstream& pls) {
    PLFLT def = 0, ht = 0;
    pls.gchr(def, ht);
    return ht;
}

void Shade(plstream& pls, double first, double last, Range y, Colour colour) {
    const std::array<PLFLT, 4> xs{first, last, last, first};
    const std::array<PLFLT, 4> ys{y.low, y.low, y.high, y.high};
    pls.col0(colour);
    pls.fill(4, xs.data(), ys.data());
}

// values[first..last] against their index, in runs of finite values, held
// inside a band around `y` so that wild values cannot upset the renderer
// (the viewport clips them anyway).
void DrawSeries(plstream& pls, const std::vector<double>& values, Span span, Range y, Colour colour, PLFLT width,
                PLINT style = Solid) {
    // Callers may pass a span that reaches beyond the series, such as the whole zoom for a shorter
    // fit; the part without values is cut off here.
    span = Intersect(span, {0, Count(values) - 1});
    if (span.Empty()) return;
    const double reach = y.high - y.low;
    pls.col0(colour);
    pls.width(width);
    pls.lsty(style);
    std::vector<PLFLT> xs;
    std::vector<PLFLT> ys;
    const auto flush = [&] {
        // A line needs two points, so a lone finite sample between non-finite ones leaves no mark.
        if (xs.size() >= 2) pls.line(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        xs.clear();
        ys.clear();
    };
    for (int k = span.first; k <= span.last; ++k) {
        const double v = values[static_cast<std::size_t>(k)];
        if (!std::isfinite(v)) {
            flush();
            continue;
        }
        xs.push_back(k);
        // With y from -1 to 1 the reach is 2 and values are held to -3..3. That band is wider than
        // the viewport, so a held value still lies outside it and the line leaves the panel
        // instead of running along its edge.
        ys.push_back(std::clamp(v, y.low - reach, y.high + reach));
    }
    flush();
    // Style and width stay in force on the stream, so both go back to their defaults for the axes
    // and lines that come next.
    pls.lsty(Solid);
    pls.width(1.0);
}

void DrawSymbols(plstream& pls, const std::vector<int>& indices, const std::vector<double>& values, Colour colour,
                 const char* symbol) {
    std::vector<PLFLT> xs;
    std::vector<PLFLT> ys;
    for (int k : indices) {
        if (k < 0 || k >= Count(values) || !std::isfinite(values[static_cast<std::size_t>(k)])) continue;
        xs.push_back(k);
        ys.push_back(values[static_cast<std::size_t>(k)]);
    }
    if (xs.empty()) return;
    pls.col0(colour);
    pls.string(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), symbol);
}

void DrawZeroLine(plstream& pls, Span span) {
    pls.col0(ZeroGrey);
    pls.join(span.first, 0.0, span.last, 0.0);
}

// Sets the world of the current viewport to `span` by `y`; a one-sample span still gets width.
void World(plstream& pls, Span span, Range y) {
    pls.wind(span.first, std::max(span.last, span.first + 1), y.low, y.high);
}

// The sample span in microseconds on the top axis, when the rate is known.
void DrawTimeAxis(plstream& pls, Span span, Range y, double sampleRate) {
    if (!(sampleRate > 0.0)) {
        pls.box("c", 0.0, 0, "", 0.0, 0);
        return;
    }
    // Replaces the world of the viewport with microseconds, so whatever is drawn in sample
    // coordinates has to come before this call; DrawMainPanel makes it last. At 100 MHz the
    // samples 1000 to 1600 become 10 to 16 µs.
    pls.wind(span.first / sampleRate * MicroSecondPerSecond,
             std::max(span.last, span.first + 1) / sampleRate * MicroSecondPerSecond, y.low, y.high);
    pls.box("cmst", 0.0, 0, "", 0.0, 0);
    pls.mtex("t", 2.4, 0.5, 0.5, "time (\u00b5s)");
}

// A round tick interval that gives the small panels three to five labels.
PLFLT TickStep(Range y) {
    constexpr double Ticks = 2.0;
    // Half the range is the largest step that still fits twice. For 0 to 7, raw is 3.5 and the
    // decade 1, so the loop settles on 2 and the labels are 0, 2, 4 and 6.
    const double raw = (y.high - y.low) / Ticks;
    // An interval of zero makes PLplot choose one itself, and the test keeps log10 away from zero
    // and non-finite input.
    if (!(raw > 0.0) || !std::isfinite(raw)) return 0.0;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    double chosen = decade;  // the largest round step within raw, so at least three labels
    for (const double step : {2.0, 5.0}) {
        if (step * decade <= raw) chosen = step * decade;
    }
    return chosen;
}

// ---- legend ---------------------------------------------------------------

struct LegendEntry {
    std::string text;
    PLINT kind = PL_LEGEND_LINE;
    Colour colour = Ink;
    PLFLT width = 1.0;
    PLINT style = Solid;
    const char* symbol = "";
};

void DrawLegend(plstream& pls, const std::vector<LegendEntry>& entries) {
    if (entries.empty()) return;
    const PLINT n = static_cast<PLINT>(entries.size());
    std::vector<PLINT> kinds, inks, colours, patterns, styles, symbolCounts;
    std::vector<PLFLT> scales, widths;
    std::vector<const char*> texts, symbols;
    for (const LegendEntry& e : entries) {
        kinds.push_back(e.kind);
        inks.push_back(Ink);
        colours.push_back(e.colour);
        patterns.push_back(0);
        styles.push_back(e.style);
        symbolCounts.push_back(1);
        scales.push_back(1.0);
        widths.push_back(e.width);
        // These pointers refer to the strings inside `entries`, which stay in place until the
        // legend has been drawn. Iterating over copies of the entries would leave them dangling.
        texts.push_back(e.text.c_str());
        symbols.push_back(e.symbol);
    }
    PLFLT legendWidth = 0.0;
    PLFLT legendHeight = 0.0;
    // A column right of the panel, clear of the data.
    pls.legend(&legendWidth, &legendHeight, 0, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_VIEWPORT,
               LegendGap, 0.0, LegendLineLength, Paper, Ink, 1, n, 1, n, kinds.data(), LegendTextOffset,
               LegendTextScale, 2.0, 0.0, inks.data(), texts.data(), colours.data(), patterns.data(), scales.data(),
               widths.data(), colours.data(), styles.data(), widths.data(), colours.data(), scales.data(),
               symbolCounts.data(), symbols.data());
}

// ---- landmarks ------------------------------------------------------------

struct Landmark {
    int index = 0;
    std::string names;
    bool hasPoint = false;  // the value of the 201-point average, marked on the line
    double value = 0.0;
    std::string text;
    int row = 0;
    bool leftOfLine = false;
};

// Discharge index, onset, peak and trough in the zoom; landmarks on one
// sample share a line and a label.
std::vector<Landmark> CollectLandmarks(const RecordView& d, Span zoom) {
    std::vector<Landmark> marks;
    const auto add = [&](int index, const char* name, std::optional<double> value) {
        if (!zoom.Contains(index)) return;
        for (Landmark& m : marks) {
            if (m.index != index) continue;
            m.names += std::string(" = ") + name;
            if (value && !m.hasPoint) {
                m.hasPoint = true;
                m.value = *value;
            }
            return;
        }
        marks.push_back({index, name, value.has_value(), value.value_or(0.0), "", 0, false});
    };
    add(d.dischargeIndex, "discharge index", std::nullopt);
    if (d.onsetIndex > 0) add(d.onsetIndex, "onset", std::nullopt);
    if (d.peakIndex > 0) add(d.peakIndex, "peak of the 201-point average", d.peakValue);
    if (d.troughIndex > d.peakIndex && d.troughIndex > 0) {
        add(d.troughIndex, "trough of the 201-point average", d.troughValue);
    }
    std::sort(marks.begin(), marks.end(), [](const Landmark& a, const Landmark& b) { return a.index < b.index; });
    for (Landmark& m : marks) {
        m.text = m.names + " (" + std::to_string(m.index) +
                 (m.hasPoint ? ", " + Significant(m.value, 4) + " V)" : std::string(")"));
    }
    return marks;
}

// Rows for the labels, lowest first, so that no two in a row overlap; a
// label that would run past the right edge is set to the left of its line.
int PlaceLabels(std::vector<Landmark>& marks, Span zoom, double samplesPerCharacterHeight) {
    std::array<double, LabelRows> rowEnd;
    rowEnd.fill(-1e300);
    int rows = 0;
    const double gap = LabelGap * samplesPerCharacterHeight;
    const double separation = LabelSeparation * samplesPerCharacterHeight;
    for (Landmark& m : marks) {
        // At 10 samples per character height, "onset (1200)" is 12 * 0.62 * 10 = 74.4 samples
        // wide. Right of its line it covers 1206 to 1280.4, and with a separation of 20 a label
        // that starts at 1256 finds row 0 taken and goes to row 1.
        const double width = static_cast<double>(CodePoints(m.text)) * CharacterWidth * samplesPerCharacterHeight;
        m.leftOfLine = m.index + gap + width > zoom.last;
        const double start = m.leftOfLine ? m.index - gap - width : m.index + gap;
        const double end = m.leftOfLine ? m.index : m.index + gap + width;
        int row = 0;
        while (row < LabelRows && rowEnd[static_cast<std::size_t>(row)] + separation > start) ++row;
        if (row == LabelRows) {
            // With the rows full, the label goes to the row whose latest label ends furthest left,
            // which keeps the overlap smallest.
            row = static_cast<int>(std::min_element(rowEnd.begin(), rowEnd.end()) - rowEnd.begin());
        }
        rowEnd[static_cast<std::size_t>(row)] = end;
        m.row = row;
        rows = std::max(rows, row + 1);
    }
    return rows;
}

// ---- the panels -----------------------------------------------------------

struct MainLayout {
    Span zoom;
    Range y;  // the world, label rows included
    double labelBase = 0.0;   // world y of the first label row's centre
    double labelStep = 0.0;   // world y between label rows
    double characterHeight = 0.0;  // in world y
    double samplesPerCharacterHeight = 0.0;  // the same height along x
    double dataHigh = 0.0;  // world y where the data end and the label rows begin
};

Range DataRange(const RecordView& d, Span zoom) {
    Range measured;
    for (int k = zoom.first; k <= zoom.last; ++k) measured.Include(d.samples[static_cast<std::size_t>(k)]);
    for (int k = zoom.first; k <= std::min(zoom.last, Count(d.smooth11) - 1); ++k) {
        measured.Include(d.smooth11[static_cast<std::size_t>(k)]);
    }
    measured.Include(0.0);
    // A fit may stretch the scale to half again the record's, no more: a
    // failed fit that runs away must not shrink the record to a line.
    const Range bounds = Padded(measured);
    const double reach = 0.5 * (bounds.high - bounds.low);
    Range all = measured;
    const auto include = [&](const std::vector<double>& v, Span span) {
        span = Intersect(span, {0, Count(v) - 1});
        for (int k = span.first; k <= span.last; ++k) {
            const double value = v[static_cast<std::size_t>(k)];
            if (value >= bounds.low - reach && value <= bounds.high + reach) all.Include(value);
        }
    };
    if (HasExportedFit(d)) include(d.fitted, zoom);
    if (HasCircuit(d)) include(d.circuit.waveform, Intersect(zoom, CircuitSpan(d)));
    return Padded(all);
}

MainLayout LayOutMain(plstream& pls, const RecordView& d, std::vector<Landmark>& marks) {
    MainLayout layout;
    layout.zoom = ZoomSpan(d);
    const Range data = DataRange(d, layout.zoom);
    const auto [widthMm, heightMm] = ViewportMillimetres(pls, MainPanel);
    const PLFLT ht = CharacterHeight(pls);
    const double zoomWidth = std::max(layout.zoom.last - layout.zoom.first, 1);
    layout.samplesPerCharacterHeight = ht * zoomWidth / widthMm;
    const int rows = PlaceLabels(marks, layout.zoom, layout.samplesPerCharacterHeight);
    const double bandMm = rows > 0 ? (rows * LabelRowHeight + 0.4) * ht : 0.0;
    const double perMm = (data.high - data.low) / std::max(heightMm - bandMm, 0.3 * heightMm);
    layout.y = {data.low, data.high + bandMm * perMm, true};
    layout.dataHigh = data.high;
    layout.characterHeight = ht * perMm;
    layout.labelStep = LabelRowHeight * ht * perMm;
    layout.labelBase = data.high + 0.5 * layout.labelStep + 0.2 * ht * perMm;
    return layout;
}

void DrawLandmarks(plstream& pls, const std::vector<Landmark>& marks, const MainLayout& layout) {
    for (const Landmark& m : marks) {
        const double rowY = layout.labelBase + m.row * layout.labelStep;
        pls.col0(LandmarkGreen);
        pls.lsty(ShortDashes);
        pls.join(m.index, layout.y.low, m.index, rowY + 0.4 * layout.characterHeight);
        pls.lsty(Solid);
        const double offset = LabelGap * layout.samplesPerCharacterHeight;
        // The argument before the text is its justification: 0 starts the text at the given point
        // and 1 ends it there, matching the side that PlaceLabels chose.
        pls.ptex(m.leftOfLine ? m.index - offset : m.index + offset, rowY, 1.0, 0.0, m.leftOfLine ? 1.0 : 0.0,
                 m.text.c_str());
        if (m.hasPoint) {
            const PLFLT x = m.index;
            const PLFLT y = m.value;
            pls.string(1, &x, &y, Diamond);
        }
    }
}

struct Drawn {
    std::vector<std::string> series;  // names of what was drawn, for the SVG's description
    std::vector<std::string> labels;
};

// Bands over the samples the circuit fit left out for `reason`: not usable
// (not a number, or far off any scale: there is nothing to draw at them) or
// at the caller's request. Returns how many lie in the zoom.
int ShadeLeftOut(plstream& pls, const RecordView& d, Span zoom, Range y, circuit::ExclusionReason reason) {
    int shown = 0;
    for (const Span& span : LeftOut(d, reason)) {
        const Span inside = Intersect(span, zoom);
        if (inside.Empty()) continue;
        shown += inside.last - inside.first + 1;
        Shade(pls, inside.first - 0.5, inside.last + 0.5, y, UnusableShade);
    }
    return shown;
}

void DrawMainPanel(plstream& pls, const RecordView& d, Drawn& drawn) {
    std::vector<Landmark> marks = CollectLandmarks(d, ZoomSpan(d));
    pls.vpor(MainPanel.left, MainPanel.right, MainPanel.bottom, MainPanel.top);
    const MainLayout layout = LayOutMain(pls, d, marks);
    const Span zoom = layout.zoom;
    const Range y = layout.y;
    World(pls, zoom, y);
    std::vector<LegendEntry> legend;

    const Span window = HasWindow(d) ? Span{d.windowStart, d.troughIndex} : Span{};
    if (!Intersect(window, zoom).Empty()) {
        Shade(pls, std::max(window.first, zoom.first), std::min(window.last, zoom.last), y, WindowShade);
    }
    const int unusable = ShadeLeftOut(pls, d, zoom, y, circuit::ExclusionReason::NotUsable);
    const int requested = ShadeLeftOut(pls, d, zoom, y, circuit::ExclusionReason::Requested);
    DrawZeroLine(pls, zoom);

    legend.push_back({"record", PL_LEGEND_LINE, MeasuredGrey, 1.2});
    drawn.series.push_back("record");
    if (!d.smooth11.empty()) {
        DrawSeries(pls, d.smooth11, zoom, y, AverageBlue, AverageWidth);
        legend.push_back({"11-point average (what is fitted)", PL_LEGEND_LINE, AverageBlue, AverageWidth});
        drawn.series.push_back("11-point average");
    }
    DrawSeries(pls, d.samples, zoom, y, MeasuredGrey, MeasuredWidth);

    if (HasExportedFit(d)) {
        // The model is fitted over the window; elsewhere it is extrapolated.
        const Span inside = Intersect(zoom, window);
        if (!inside.Empty()) {
            DrawSeries(pls, d.fitted, inside, y, ExportedRed, FitWidth);
            DrawSeries(pls, d.fitted, {zoom.first, inside.first}, y, ExportedRed, FitWidth, ShortDashes);
            DrawSeries(pls, d.fitted, {inside.last, zoom.last}, y, ExportedRed, FitWidth, ShortDashes);
            legend.push_back({"exported fit, in the window", PL_LEGEND_LINE, ExportedRed, FitWidth});
            legend.push_back({"exported fit, extrapolated", PL_LEGEND_LINE, ExportedRed, FitWidth, ShortDashes});
        } else {
            DrawSeries(pls, d.fitted, zoom, y, ExportedRed, FitWidth, ShortDashes);
            legend.push_back({"exported fit (no fit window)", PL_LEGEND_LINE, ExportedRed, FitWidth, ShortDashes});
        }
        drawn.series.push_back("exported fit");
    }
    if (HasCircuit(d)) {
        DrawSeries(pls, d.circuit.waveform, Intersect(zoom, CircuitSpan(d)), y, CircuitBlue, FitWidth, LongDashes);
        legend.push_back({"circuit fit", PL_LEGEND_LINE, CircuitBlue, FitWidth, LongDashes});
        drawn.series.push_back("circuit fit");
    }
    if (!window.Empty()) {
        legend.push_back({"fit window, " + std::to_string(window.first) + " to " + std::to_string(window.last),
                          PL_LEGEND_COLOR_BOX, WindowShade});
    }

    const std::vector<int> masked = Within(d.maskedSamples, zoom);
    if (!masked.empty()) {
        DrawSymbols(pls, masked, d.samples, MaskPurple, Circle);
        legend.push_back({std::to_string(masked.size()) + " steep samples left out", PL_LEGEND_SYMBOL, MaskPurple,
                          1.0, Solid, Circle});
        drawn.series.push_back("steep samples left out");
    }
    const std::vector<Span> clipped = LeftOut(d, circuit::ExclusionReason::Saturated);
    int clippedInZoom = 0;
    for (const Span& run : clipped) {
        const Span shown = Intersect(run, zoom);
        if (shown.Empty()) continue;
        clippedInZoom += shown.last - shown.first + 1;
        // With a neighbour either side, so that the stroke covers the ends of the run.
        DrawSeries(pls, d.samples, {std::max(shown.first - 1, zoom.first), std::min(shown.last + 1, zoom.last)}, y,
                   ClipOrange, ClippedWidth);
    }
    if (unusable > 0) {
        legend.push_back({std::to_string(unusable) + " samples not usable, left out", PL_LEGEND_COLOR_BOX,
                          UnusableShade});
        drawn.series.push_back("samples not usable");
    }
    if (requested > 0) {
        legend.push_back({std::to_string(requested) + " samples left out on request", PL_LEGEND_COLOR_BOX,
                          UnusableShade});
        drawn.series.push_back("samples left out on request");
    }
    if (clippedInZoom > 0) {
        legend.push_back(
            {std::to_string(clippedInZoom) + " samples clipped", PL_LEGEND_LINE, ClipOrange, ClippedWidth});
        drawn.series.push_back("clipped samples");
    }

    DrawLandmarks(pls, marks, layout);
    for (const Landmark& m : marks) drawn.labels.push_back(m.text);
    if (std::any_of(marks.begin(), marks.end(), [](const Landmark& m) { return m.hasPoint; })) {
        legend.push_back({"201-point average at peak, trough", PL_LEGEND_SYMBOL, LandmarkGreen, 1.0, Solid,
                          Diamond});
    }

    pls.col0(Ink);
    pls.box("bnst", 0.0, 0, "bc", 0.0, 0);
    pls.mtex("b", 2.6, 0.5, 0.5, "sample index");
    // The voltage scale beside the data only, not beside the label rows.
    const PLFLT dataTop = MainPanel.bottom + (MainPanel.top - MainPanel.bottom) * (layout.dataHigh - y.low) /
                                                 (y.high - y.low);
    pls.vpor(MainPanel.left, MainPanel.right, MainPanel.bottom, dataTop);
    World(pls, zoom, {y.low, layout.dataHigh, true});
    pls.box("", 0.0, 0, "bcnstv", 0.0, 0);
    pls.mtex("l", 5.0, 0.5, 0.5, "voltage (V)");
    pls.vpor(MainPanel.left, MainPanel.right, MainPanel.bottom, MainPanel.top);
    World(pls, zoom, y);
    DrawLegend(pls, legend);
    DrawTimeAxis(pls, zoom, y, d.sampleRate);
}

struct Residual {
    std::string name;
    Colour colour;
    Span span;
    std::vector<double> values;  // one per sample of the record, read over `span`
};

std::vector<Residual> Residuals(const RecordView& d, Span zoom) {
    std::vector<Residual> residuals;
    const std::size_t n = d.samples.size();
    if (HasExportedResidual(d)) {
        Residual r{"11-point average \u2212 exported fit", ExportedRed, {d.windowStart, d.troughIndex},
                   std::vector<double>(n, 0.0)};
        for (int k = r.span.first; k <= r.span.last; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            r.values[i] = d.smooth11[i] - d.fitted[i];
        }
        residuals.push_back(std::move(r));
    }
    if (HasCircuit(d)) {
        Residual r{"record \u2212 circuit fit", CircuitBlue, Intersect(zoom, CircuitSpan(d)),
                   std::vector<double>(n, 0.0)};
        for (int k = r.span.first; k <= r.span.last; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            r.values[i] = d.samples[i] - d.circuit.waveform[i];
        }
        // The circuit fit left these samples out; their residual means nothing.
        for (const circuit::ExcludedSpan& e : d.circuit.excludedSpans) {
            for (int k = std::max(e.first, r.span.first); k <= std::min(e.last, r.span.last); ++k) {
                r.values[static_cast<std::size_t>(k)] = std::nan("");
            }
        }
        if (!r.span.Empty()) residuals.push_back(std::move(r));
    }
    return residuals;
}

// The end of the residual scale: the largest residual, unless a few
// outliers are far larger than the rest.
double ResidualLimit(const std::vector<Residual>& residuals) {
    std::vector<double> sizes;
    for (const Residual& r : residuals) {
        for (int k = r.span.first; k <= r.span.last; ++k) {
            const double v = std::fabs(r.values[static_cast<std::size_t>(k)]);
            if (std::isfinite(v)) sizes.push_back(v);
        }
    }
    if (sizes.empty()) return 0.0;
    std::sort(sizes.begin(), sizes.end());
    const double largest = std::min(sizes.back(), MaxPlottedVolts);
    // The size at 98 % of the sorted list. If it is 0.02 V and the largest is 0.5 V, the scale
    // ends at 0.06 V and what lies beyond is marked at the edge; with a largest of 0.05 V, which
    // is within three times, the scale ends there and nothing is cut.
    const double typical = sizes[static_cast<std::size_t>(ResidualPercentile * static_cast<double>(sizes.size() - 1))];
    // A typical size of zero means that nearly all residuals vanish; three times it would be a
    // scale without height, so the largest is used.
    if (!(typical > 0.0) || largest <= ResidualClipFactor * typical) return largest;
    return ResidualClipFactor * typical;
}

void DrawResidualPanel(plstream& pls, const RecordView& d, Drawn& drawn) {
    const Span zoom = ZoomSpan(d);
    std::vector<Residual> residuals = Residuals(d, zoom);
    pls.vpor(ResidualPanel.left, ResidualPanel.right, ResidualPanel.bottom, ResidualPanel.top);
    if (residuals.empty()) {
        World(pls, zoom, {-1.0, 1.0, true});
        pls.col0(Ink);
        pls.box("bc", 0.0, 0, "bc", 0.0, 0);
        pls.ptex(0.5 * (zoom.first + zoom.last), 0.0, 1.0, 0.0, 0.5, "no fit, no residual");
        drawn.labels.push_back("no fit, no residual");
        return;
    }
    Span span = residuals.front().span;
    for (const Residual& r : residuals) span = {std::min(span.first, r.span.first), std::max(span.last, r.span.last)};
    const double limit = ResidualLimit(residuals);
    const Range y = Padded(Range{-limit, limit, true});
    // A little room left and right, so that marks at the ends show whole.
    const double room = ResidualEndRoom * std::max(span.last - span.first, 1);
    pls.wind(span.first - room, span.last + room, y.low, y.high);
    // Shaded only where it marks a part of the span.
    if (HasWindow(d) && (span.first < d.windowStart || span.last > d.troughIndex)) {
        Shade(pls, d.windowStart, d.troughIndex, y, WindowShade);
    }
    DrawZeroLine(pls, span);

    std::vector<LegendEntry> legend;
    std::vector<PLFLT> upX, upY, downX, downY;
    double worst = 0.0;
    for (Residual& r : residuals) {
        for (int k = r.span.first; k <= r.span.last; ++k) {
            double& v = r.values[static_cast<std::size_t>(k)];
            if (!std::isfinite(v) || std::fabs(v) <= limit) continue;
            if (!(std::fabs(v) <= std::fabs(worst))) worst = v;
            (v > 0.0 ? upX : downX).push_back(k);
            (v > 0.0 ? upY : downY).push_back(v > 0.0 ? limit : -limit);
            v = std::clamp(v, -limit, limit);  // NaN stays and breaks the line there
        }
        legend.push_back({r.name, PL_LEGEND_LINE, r.colour, 1.2});
        drawn.series.push_back(r.name);
    }
    // The exported fit's residual on top: the shorter one, and the one the verdict reads.
    for (auto r = residuals.rbegin(); r != residuals.rend(); ++r) {
        DrawSeries(pls, r->values, r->span, y, r->colour, 1.0);
    }
    std::string caption = "residuals over samples " + std::to_string(span.first) + " to " + std::to_string(span.last);
    const std::size_t beyond = upX.size() + downX.size();
    if (beyond > 0) {
        pls.col0(Ink);
        if (!upX.empty()) pls.string(static_cast<PLINT>(upX.size()), upX.data(), upY.data(), UpTriangle);
        if (!downX.empty()) pls.string(static_cast<PLINT>(downX.size()), downX.data(), downY.data(), DownTriangle);
        const std::string note = std::to_string(beyond) + " beyond \u00b1" + Significant(limit, 3) +
                                 " V, marked at the edge (largest " + Significant(worst, 4) + " V)";
        caption += ";   " + note;
        legend.push_back({"beyond the scale", PL_LEGEND_SYMBOL, Ink, 1.0, Solid, UpTriangle});
        drawn.labels.push_back(note);
    }
    pls.col0(Ink);
    pls.box("bcnst", 0.0, 0, "bcnstv", TickStep(y), 0);
    pls.mtex("l", 5.0, 0.5, 0.5, "residual (V)");
    pls.mtex("t", 0.8, 0.0, 0.0, caption.c_str());
    DrawLegend(pls, legend);
}

void DrawOverviewPanel(plstream& pls, const RecordView& d) {
    const int n = Count(d.samples);
    const Span whole{0, std::max(n - 1, 0)};
    const Span zoom = ZoomSpan(d);
    Range measured;
    for (double v : d.samples) measured.Include(v);
    measured.Include(0.0);
    const Range y = Padded(measured);
    pls.vpor(OverviewPanel.left, OverviewPanel.right, OverviewPanel.bottom, OverviewPanel.top);
    World(pls, whole, y);
    const bool zoomed = zoom.first > whole.first || zoom.last < whole.last;
    if (zoomed) Shade(pls, zoom.first, zoom.last, y, ZoomShade);
    if (HasWindow(d)) Shade(pls, d.windowStart, d.troughIndex, y, WindowShade);
    DrawZeroLine(pls, whole);
    DrawSeries(pls, d.samples, whole, y, MeasuredGrey, OverviewWidth);
    pls.col0(Ink);
    pls.box("bcnst", 0.0, 0, "bcnstv", TickStep(y), 0);
    pls.mtex("l", 5.0, 0.5, 0.5, "voltage (V)");
    pls.mtex("b", 2.6, 0.5, 0.5, "sample index");
    pls.mtex("t", 0.8, 0.0, 0.0,
             ("whole record, samples 0 to " + std::to_string(whole.last) +
              (zoomed ? "; the span above shaded grey" : ""))
                 .c_str());
}

void DrawTitle(plstream& pls, const std::vector<std::string>& lines) {
    pls.vpor(0.0, 1.0, 0.0, 1.0);
    pls.wind(0.0, 1.0, 0.0, 1.0);
    pls.col0(Ink);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // A line longer than the page holds at its size is set smaller.
        const double scale = k == 0 ? FileNameScale : TitleScale;
        // The capacity is known for TitleScale and falls as the characters grow: the file name at
        // 0.85 holds 120 * 0.62 / 0.85 = 87.5 code points. Another line with 150 of them gets the
        // factor 120 / 150 = 0.8, while shorter lines keep their size through std::min.
        const double holds = TitleLineCodePoints * TitleScale / scale;
        const double length = static_cast<double>(std::max<std::size_t>(CodePoints(lines[k]), 1));
        pls.schr(0.0, scale * std::min(1.0, holds / length));
        pls.ptex(0.5, TitleTop - static_cast<double>(k) * TitleStep, 1.0, 0.0, 0.5, lines[k].c_str());
    }
    // LayOutMain measures the character height in force, so the size has to be back at
    // CharacterScale before the panels are drawn.
    pls.schr(0.0, CharacterScale);
}

// ---- the SVG's text ---------------------------------------------------------

std::string Escaped(const std::string& text) {
    std::string out;
    // Replacing these three is enough for text between tags; quotes would need it inside
    // attributes, where this is not used. Working byte by byte leaves UTF-8 sequences whole, since
    // their bytes lie outside ASCII.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The renderer draws text as outlines; a title and a description keep the
// words searchable and readable to screen readers.
void AddSvgText(std::string& svg, const std::string& path, const std::vector<std::string>& title, const Drawn& drawn) {
    const std::size_t open = svg.find("<svg");
    const std::size_t end = open == std::string::npos ? open : svg.find('>', open);
    if (end == std::string::npos) throw OutputError(path + ": cannot write: the plot driver wrote no SVG");
    std::string text = "\n<title>" + Escaped(title.front()) + "</title>\n<desc>";
    for (const std::string& line : title) text += Escaped(line) + "\n";
    const auto list = [&](const char* what, const std::vector<std::string>& items) {
        text += what;
        for (std::size_t k = 0; k < items.size(); ++k) text += (k == 0 ? "" : "; ") + Escaped(items[k]);
        text += "\n";
    };
    list("series: ", drawn.series);
    list("labels: ", drawn.labels);
    text += "</desc>";
    svg.insert(end + 1, text);
}

}  // namespace

void SetUpPlot(plstream& pls) {
    pls.schr(0.0, CharacterScale);
    // Plain numbers on the voltage scales: a shared exponent would sit on the captions.
    pls.syax(AxisDigits, 0);
    pls.adv(0);
}

void DrawFitPlot(const std::string& path, const RecordView& data) {
    const PlotFormat format = PlotFormatOf(path);
    const std::vector<std::string> title = TitleLines(data);
    Drawn drawn;
    std::string bytes = DrawPage(format, path, PageWidth, PageHeight, SetPalette, [&](plstream& pls) {
        SetUpPlot(pls);
        DrawTitle(pls, title);
        if (!data.samples.empty()) {
            DrawMainPanel(pls, data, drawn);
            DrawResidualPanel(pls, data, drawn);
            DrawOverviewPanel(pls, data);
        }
    });
    if (format == PlotFormat::Svg) AddSvgText(bytes, path, title, drawn);
    WritePlotBytes(path, bytes, format);
}

}  // namespace coilfit::cli
