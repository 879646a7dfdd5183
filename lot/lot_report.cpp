/*
 * Turns the rows, limits and fit traces of a LotReport into one self-contained HTML page with
 * inline CSS, script and SVG. WriteLotReport tallies the rows, describes L, R and Cx as Quantity
 * records and lets each section builder append to one string, which goes to the stream at the end.
 * Values stay in SI units until a builder multiplies them by the quantity's scale for display.
 * NeedsAttention is the shared test behind the counts, the flagged dots and the flagged table
 * rows. The records travel as a JSON array that the embedded script filters, sorts and pages, so
 * the array's column order and the element ids must match that script.
 */
#include "lot/lot_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string_view>

#include "toolkit/html_text.h"

namespace coilfit::lot {
namespace {

using toolkit::EscapeHtml;
using toolkit::ReportNumber;
using toolkit::SvgCoordinate;

// Display units per SI unit: an L of 4.7e-5 H is shown as 47 µH, and a Cx of 1.2e-11 F as 12 pF.
constexpr double MicroPerUnit = 1e6;
constexpr double PicoPerUnit = 1e12;
// The bins split the padded plot range equally. On the 364 units between the histogram's margins
// (440 - 60 - 16) each bin is 9.1 units wide.
constexpr int HistogramBins = 40;
// The plotted range of a histogram and a run chart: the median within this
// many robust deviations, widened to every limit drawn.
constexpr double PlotSigmas = 8.0;
// The share of the span added at each end, so a plotted range ends up 1.1 times as wide as its
// data and the extremes do not sit on the frame.
constexpr double RangePadding = 0.05;
// Fills the preselected entry of the page-size list. The table script starts with its own size of
// 50, so the two must be changed together.
constexpr int RowsPerPage = 50;

// ---- text ------------------------------------------------------------------

// A JSON string that cannot end the script element holding it.
void JsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the test
        // for control characters below. Through unsigned char they compare as 0x80 and above and
        // are copied unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// JSON has no notation for infinity or not-a-number. They become null, which the table script
// shows as an empty cell and sorts last in either direction.
void JsonNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[48];
    // Seven significant digits leave a margin over the five that the table shows.
    std::snprintf(text, sizeof text, "%.7g", value);
    out += text;
}

// The separator goes in only once something has been joined, so {"L", "Cx"} with a space gives "L
// Cx", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& names, const char* separator) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : separator) + name;
    return joined;
}

// ---- the lot in numbers ----------------------------------------------------

struct Counts {
    // Every record falls into exactly one of goodFits, usableOutsideRange, poorFits, withoutResult
    // and unreadable, so these five add up to records.
    int records = 0, goodFits = 0, usableOutsideRange = 0, poorFits = 0, withoutResult = 0, unreadable = 0;
    // These overlap the classes above. Here checked equals passes plus fails, while one record can
    // count both as a fail and as an outlier and still adds one to attention.
    int checked = 0, passes = 0, fails = 0, outliers = 0, attention = 0;
};

// Verdicts of a fit that gave a result, though not a trustworthy one.
constexpr std::string_view PoorFitCodes[] = {"poor-fit", "imprecise", "outside-range"};
// Compared with a row's verdict as text, so it must stay equal to the code that the rows carry.
constexpr const char* InputErrorCode = "input-error";

// The order of the tests decides the class. A usable row whose verdict is "outside-range" is taken
// by the second test and does not reach the list of poor-fit codes; any verdict not recognised
// ends up as without a result.
Counts CountRows(const std::vector<ReportRow>& rows) {
    Counts c;
    for (const ReportRow& row : rows) {
        ++c.records;
        if (row.goodFit) {
            ++c.goodFits;
        } else if (row.usable) {
            ++c.usableOutsideRange;
        } else if (std::find(std::begin(PoorFitCodes), std::end(PoorFitCodes), row.verdict) != std::end(PoorFitCodes)) {
            ++c.poorFits;
        } else if (row.verdict == InputErrorCode) {
            ++c.unreadable;
        } else {
            ++c.withoutResult;
        }
        // A comparison made without limits is neither a pass nor a fail, so it is left out of all
        // three counts.
        if (row.comparison && row.comparison->limitsChecked) {
            ++c.checked;
            ++(row.comparison->Passed() ? c.passes : c.fails);
        }
        if (!row.outlying.empty()) ++c.outliers;
        if (NeedsAttention(row)) ++c.attention;
    }
    return c;
}

// One quantity of the rows as the charts show it.
struct Quantity {
    // The name and unit are written into the page without escaping, so they must be plain text
    // free of markup characters.
    const char* name;
    const char* unit;
    double scale;  // display units per SI unit
    // A pointer to member, so the same table and chart code reads L, R or Cx from a row.
    double ReportRow::*value;
    const PatLimits* lot;               // null without lot limits
    std::optional<double> masterValue;  // SI, with a master limit on this quantity
    std::optional<double> masterLimit;  // percent
};

// Returns SI values in row order. A good fit with a non-finite value is left out, so the result
// can be shorter than the number of good fits in the summary.
std::vector<double> GoodValues(const std::vector<ReportRow>& rows, double ReportRow::*value) {
    std::vector<double> values;
    for (const ReportRow& row : rows) {
        if (row.goodFit && std::isfinite(row.*value)) values.push_back(row.*value);
    }
    return values;
}

// Vertical lines drawn on a chart: value (display units), label, class.
struct Marker {
    // The style is a CSS class that the stylesheet below must define, as the SVG line carries no
    // stroke of its own.
    double value;
    std::string label;
    const char* style;
};

// Expects the spread in SI units, like the lot limits and the master value, because this function
// applies the scale to all of them. A spread already in display units would be scaled twice.
std::vector<Marker> Markers(const Quantity& q, const RobustSpread& spread) {
    std::vector<Marker> markers;
    if (spread.count > 0) markers.push_back({spread.median * q.scale, "median", "median"});
    // Limits that were not computed hold zeros. Drawing them would put false lines at zero and
    // stretch the plot range down to it.
    if (q.lot && q.lot->status == PatStatus::Computed) {
        markers.push_back({q.lot->lower * q.scale, q.lot->lowerClipped ? "lot (tolerance)" : "lot", "lot"});
        markers.push_back({q.lot->upper * q.scale, q.lot->upperClipped ? "lot (tolerance)" : "lot", "lot"});
    }
    // Needs both the value and its percentage. A master of 47 µH with a limit of 2 % gives lines
    // at 46.06 and 47.94.
    if (q.masterValue && q.masterLimit) {
        const double m = *q.masterValue * q.scale;
        markers.push_back({m * (1.0 - *q.masterLimit / 100.0), "master", "master"});
        markers.push_back({m * (1.0 + *q.masterLimit / 100.0), "master", "master"});
    }
    return markers;
}

// The default is a usable interval of non-zero width, because Axis divides by hi - lo.
struct Range {
    double lo = 0.0, hi = 1.0;
};

// Takes the extremes, cuts them to the median plus and minus PlotSigmas deviations, widens the
// result to the markers and pads it. Values from 46 to 90 with median 47 and sigma 0.5 are cut to
// 46..51; a marker at 53 makes it 46..53, and padding gives 45.65..53.35. The value 90 is then
// beyond the range and left to the charts to place at the edge.
Range PlotRange(const std::vector<double>& values, const RobustSpread& spread, const std::vector<Marker>& markers) {
    Range r;
    // Must come before minmax_element, whose iterators could not be dereferenced for an empty
    // list.
    if (values.empty()) return r;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    r.lo = *lo, r.hi = *hi;
    // With a zero sigma, as when most values are equal, the cut would collapse the range onto the
    // median, so the full range is kept instead.
    if (spread.sigma > 0.0) {
        r.lo = std::max(r.lo, spread.median - PlotSigmas * spread.sigma);
        r.hi = std::min(r.hi, spread.median + PlotSigmas * spread.sigma);
    }
    // Runs after the cut, so that a limit far from the bulk of the values is still on the chart.
    for (const Marker& m : markers) {
        if (std::isfinite(m.value)) r.lo = std::min(r.lo, m.value), r.hi = std::max(r.hi, m.value);
    }
    double span = r.hi - r.lo;
    // Equal values and no wider marker leave no span. One percent of the value stands in, so 47 is
    // plotted from 46.9765 to 47.0235; the tiny floor keeps the span positive when the value is
    // zero.
    if (!(span > 0.0)) span = std::max(std::fabs(r.hi) * 0.01, 1e-300);
    r.lo -= RangePadding * span;
    r.hi += RangePadding * span;
    return r;
}

// About five round tick values over [lo, hi].
std::vector<double> Ticks(double lo, double hi) {
    std::vector<double> ticks;
    const double span = hi - lo;
    // An empty, reversed or non-finite interval gives no ticks, which also keeps log10 away from
    // zero and negative arguments.
    if (!(span > 0.0) || !std::isfinite(span)) return ticks;
    const double raw = span / 5.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    // Ends at the smallest of 1, 2, 5 and 10 times the magnitude that is not below the raw step.
    // For 45.65..53.35 the raw step is 1.54 and the magnitude 1, so the step becomes 2 and the
    // ticks are 46, 48, 50 and 52.
    for (double factor : {2.0, 5.0, 10.0}) {
        if (step < raw) step = magnitude * factor;
    }
    // The small tolerance keeps a last tick that rounding has pushed just past hi. The cap of 20
    // ends the loop even if the step is too small to change t.
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9 && ticks.size() < 20; t += step) {
        // Repeated addition can leave a residue near zero, which would be labelled as something
        // like 1e-17 instead of 0.
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    }
    return ticks;
}

// Linear map of [lo, hi] onto [a, b].
struct Axis {
    // The bounds lo and hi must differ. As SVG y grows downwards, vertical axes are given with a
    // as the lower edge: {0, 10, 224, 24} maps 5 to 124. Nothing is clamped here, so callers clamp
    // values that may lie outside.
    double lo, hi, a, b;
    double operator()(double v) const { return a + (v - lo) * (b - a) / (hi - lo); }
};

// ---- charts ----------------------------------------------------------------

constexpr double ChartLeft = 60, ChartRight = 16, ChartTop = 24, ChartBottom = 36;

// Draws a line from the top margin down to y for each tick and puts its label 14 units below. In
// the fit plot, y is the bottom of the residual panel, so the lines cross both panels.
void XAxisTicks(std::string& svg, const Axis& x, double y, const std::vector<double>& ticks) {
    for (double t : ticks) {
        svg += "<line class=\"grid\" x1=\"" + SvgCoordinate(x(t)) + "\" x2=\"" + SvgCoordinate(x(t)) + "\" y1=\"" +
               SvgCoordinate(ChartTop) + "\" y2=\"" + SvgCoordinate(y) + "\"/><text class=\"tick\" x=\"" +
               SvgCoordinate(x(t)) + "\" y=\"" + SvgCoordinate(y + 14) + "\" text-anchor=\"middle\">" +
               ReportNumber(t, 6) + "</text>";
    }
}

// SVG text is placed by its baseline, so the label is lowered by 4 units to look centred on its
// line. It ends 4 units left of x0, within the left margin.
void YAxisTicks(std::string& svg, const Axis& y, double x0, double x1, const std::vector<double>& ticks) {
    for (double t : ticks) {
        svg += "<line class=\"grid\" x1=\"" + SvgCoordinate(x0) + "\" x2=\"" + SvgCoordinate(x1) + "\" y1=\"" +
               SvgCoordinate(y(t)) + "\" y2=\"" + SvgCoordinate(y(t)) + "\"/><text class=\"tick\" x=\"" +
               SvgCoordinate(x0 - 4) + "\" y=\"" + SvgCoordinate(y(t) + 4) + "\" text-anchor=\"end\">" +
               ReportNumber(t, 6) + "</text>";
    }
}

// The values, the range and the markers must all be in the quantity's display units.
std::string Histogram(const Quantity& q, const std::vector<double>& display, const Range& range,
                      const std::vector<Marker>& markers) {
    constexpr double Width = 440, Height = 260;
    const double x0 = ChartLeft, x1 = Width - ChartRight, yBase = Height - ChartBottom;
    std::vector<int> bins(HistogramBins, 0);
    int below = 0, above = 0;
    for (double v : display) {
        // The range is half open: lo belongs to the first bin and hi counts as above. The padding
        // from PlotRange keeps the extremes that set the range clear of both ends.
        if (v < range.lo) {
            ++below;
        } else if (v >= range.hi) {
            ++above;
        } else {
            // For the range 45.65..53.35 a bin covers 0.1925, so 47 gives 7.01 and lands in bin 7.
            // The clamp below catches a value just under hi whose quotient rounds up to 40.
            const int b = static_cast<int>((v - range.lo) / (range.hi - range.lo) * HistogramBins);
            ++bins[static_cast<std::size_t>(std::clamp(b, 0, HistogramBins - 1))];
        }
    }
    // Includes the two edge counts so that their bars fit as well, and is at least 1 so that the
    // vertical axis has a span even without values.
    const int tallest = std::max({1, below, above, *std::max_element(bins.begin(), bins.end())});
    const Axis x{range.lo, range.hi, x0, x1};
    // The base line comes first because counts grow upwards while SVG y grows downwards.
    const Axis y{0.0, static_cast<double>(tallest), yBase, ChartTop};
    std::string svg = "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + SvgCoordinate(Width) + " " +
                      SvgCoordinate(Height) + "\" width=\"" + SvgCoordinate(Width) + "\" height=\"" +
                      SvgCoordinate(Height) + "\"><title>Histogram of " + q.name + "</title>";
    XAxisTicks(svg, x, yBase, Ticks(range.lo, range.hi));
    YAxisTicks(svg, y, x0, x1, Ticks(0.0, tallest));
    const double binWidth = (x1 - x0) / HistogramBins;
    for (int b = 0; b < HistogramBins; ++b) {
        if (bins[static_cast<std::size_t>(b)] == 0) continue;
        const double top = y(bins[static_cast<std::size_t>(b)]);
        // A bar hangs from its top edge down to the base line, and one unit less than the bin
        // width leaves a gap to its neighbour.
        svg += "<rect class=\"bar\" x=\"" + SvgCoordinate(x0 + b * binWidth) + "\" y=\"" + SvgCoordinate(top) +
               "\" width=\"" + SvgCoordinate(binWidth - 1) + "\" height=\"" + SvgCoordinate(yBase - top) + "\"/>";
    }
    // Values beyond the plotted range stand at its edges, in the outlier colour.
    const auto overflow = [&](int count, double left, const char* side) {
        // No bar and no tooltip when nothing lies beyond that edge.
        if (count == 0) return;
        const double top = y(count);
        svg += "<rect class=\"overflow\" x=\"" + SvgCoordinate(left) + "\" y=\"" + SvgCoordinate(top) + "\" width=\"" +
               SvgCoordinate(binWidth - 1) + "\" height=\"" + SvgCoordinate(yBase - top) + "\"><title>" +
               std::to_string(count) + " " + side + " the plotted range</title></rect>";
    };
    // The bars stand outside the plot area, one bin width left of x0 and directly right of x1. At
    // 9.1 units a bin fits into the right margin of 16; more margin or fewer bins need a look at
    // this.
    overflow(below, x0 - binWidth, "below");
    overflow(above, x1, "above");
    // PlotRange has widened the range to every finite marker, so these lines fall inside the plot.
    // They begin 6 units above it to stand out from the bars.
    for (const Marker& m : markers) {
        svg += "<line class=\"" + std::string(m.style) + "\" x1=\"" + SvgCoordinate(x(m.value)) + "\" x2=\"" +
               SvgCoordinate(x(m.value)) + "\" y1=\"" + SvgCoordinate(ChartTop - 6) + "\" y2=\"" +
               SvgCoordinate(yBase) + "\"><title>" + EscapeHtml(m.label) + " " + ReportNumber(m.value, 6) + " " +
               q.unit + "</title></line>";
    }
    // Drawn after the bars and markers so that the base line stays visible on top of them.
    svg += "<line class=\"axis\" x1=\"" + SvgCoordinate(x0) + "\" x2=\"" + SvgCoordinate(x1) + "\" y1=\"" +
           SvgCoordinate(yBase) + "\" y2=\"" + SvgCoordinate(yBase) + "\"/><text class=\"label\" x=\"" +
           SvgCoordinate((x0 + x1) / 2) + "\" y=\"" + SvgCoordinate(Height - 4) + "\" text-anchor=\"middle\">" +
           q.name + " (" + q.unit + ")</text><text class=\"label\" x=\"" + SvgCoordinate(x0) +
           "\" y=\"14\">records</text></svg>";
    return svg;
}

// The horizontal position is the row's index in the lot, so rows without a good fit keep their
// place and show as missing dots.
std::string RunChart(const Quantity& q, const std::vector<ReportRow>& rows, const Range& range,
                     const std::vector<Marker>& markers) {
    constexpr double Width = 720, Height = 260;
    const double x0 = ChartLeft, x1 = Width - ChartRight, yBase = Height - ChartBottom;
    // At least 1, as an axis from 0 to 0 would divide by zero for a single row. The size is
    // converted to double before the subtraction, so an empty lot gives -1 and not a huge unsigned
    // number.
    const double last = std::max<double>(1.0, static_cast<double>(rows.size()) - 1.0);
    const Axis x{0.0, last, x0, x1};
    const Axis y{range.lo, range.hi, yBase, ChartTop};
    std::string svg = "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + SvgCoordinate(Width) + " " +
                      SvgCoordinate(Height) + "\" width=\"" + SvgCoordinate(Width) + "\" height=\"" +
                      SvgCoordinate(Height) + "\"><title>Run chart of " + q.name + "</title>";
    XAxisTicks(svg, x, yBase, Ticks(0.0, last));
    YAxisTicks(svg, y, x0, x1, Ticks(range.lo, range.hi));
    for (const Marker& m : markers) {
        svg += "<line class=\"" + std::string(m.style) + "\" x1=\"" + SvgCoordinate(x0) + "\" x2=\"" +
               SvgCoordinate(x1) + "\" y1=\"" + SvgCoordinate(y(m.value)) + "\" y2=\"" + SvgCoordinate(y(m.value)) +
               "\"><title>" + EscapeHtml(m.label) + " " + ReportNumber(m.value, 6) + " " + q.unit + "</title></line>";
    }
    // Every point as a zero-length segment with round caps: one element per
    // series, however long the lot.
    std::string trace, good, flagged;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const ReportRow& row = rows[k];
        // Only good fits have a dot, so a flagged dot here means a lot outlier or a failed limit,
        // not a bad fit. The connecting line joins the points on either side of a skipped row.
        if (!row.goodFit || !std::isfinite(row.*q.value)) continue;
        const double v = row.*q.value * q.scale;
        // A value beyond the range is held at the edge of the chart at its own position, where the
        // histogram would count it in an overflow bar.
        const std::string point =
            SvgCoordinate(x(static_cast<double>(k))) + "," + SvgCoordinate(y(std::clamp(v, range.lo, range.hi)));
        // The first point moves the pen and later ones draw to it, so the trace is one connected
        // path.
        trace += (trace.empty() ? "M" : "L") + point;
        (NeedsAttention(row) ? flagged : good) += "M" + point + "h0";
    }
    // The connecting line is left out for lots of more than 2000 rows; the dots are drawn for any
    // size.
    if (rows.size() <= 2000) svg += "<path class=\"runline\" d=\"" + trace + "\"/>";
    // The flagged dots come second so that they cover good ones at the same place. Both paths rely
    // on the round line caps set in the stylesheet, without which a zero-length segment shows
    // nothing.
    svg += "<path class=\"dots\" d=\"" + good + "\"/><path class=\"dots flagged\" d=\"" + flagged + "\"/>";
    svg += "<text class=\"label\" x=\"" + SvgCoordinate((x0 + x1) / 2) + "\" y=\"" + SvgCoordinate(Height - 4) +
           "\" text-anchor=\"middle\">record in lot order</text><text class=\"label\" x=\"" + SvgCoordinate(x0) +
           "\" y=\"14\">" + q.name + " (" + q.unit + ")</text></svg>";
    return svg;
}

// ---- summary ---------------------------------------------------------------

void SummaryTable(std::string& html, const Counts& c, const LotReport& report) {
    // Opens the summary section and leaves it open: SpreadTable and LimitsTables add to it, and
    // WriteLotReport closes it.
    html += "<section id=\"summary\"><h2>Summary</h2><table class=\"facts\"><tbody>";
    const auto fact = [&](const char* label, const std::string& value, const char* id) {
        // The value goes in as markup, which lets the master's name carry its own tags. Callers
        // therefore escape any text that comes from the report.
        html += "<tr><th>" + std::string(label) + "</th><td id=\"" + id + "\">" + value + "</td></tr>";
    };
    if (!report.fit.empty()) fact("judged by", EscapeHtml(report.fit), "judged-by");
    if (!report.setup.empty()) fact("set-up", EscapeHtml(report.setup), "setup");
    fact("records", std::to_string(c.records), "count-records");
    fact("good fits", std::to_string(c.goodFits), "count-good");
    // Shown only when it occurs, so that the usual lot does not carry a row of zero.
    if (c.usableOutsideRange > 0) {
        fact("usable outside the range", std::to_string(c.usableOutsideRange), "count-usable-outside-range");
    }
    fact("poor fits", std::to_string(c.poorFits), "count-poor");
    fact("without a result", std::to_string(c.withoutResult), "count-without");
    fact("unreadable", std::to_string(c.unreadable), "count-unreadable");
    if (report.master) {
        // Names isolated from the text around them: a right-to-left mark in a
        // file name cannot turn the rest of the line around.
        fact("master",
             "<bdi>" + EscapeHtml(report.master->name) + "</bdi> (" + EscapeHtml(report.master->verdict) + ")",
             "master-name");
    }
    // Without any judged record, zeros for passed and failed would read like a result, so both
    // rows are left out.
    if (c.checked > 0) {
        fact("limits passed", std::to_string(c.passes), "count-passes");
        fact("limits failed", std::to_string(c.fails), "count-fails");
    }
    // Depends on the limits being present and not on the count, since zero outliers is a result
    // worth showing.
    if (report.lotLimits) fact("lot outliers", std::to_string(c.outliers), "count-outliers");
    fact("need attention", std::to_string(c.attention), "count-attention");
    html += "</tbody></table>";
}

// Uses the interquartile method whatever method the lot limits use. The deviation shown here can
// therefore differ from the one in the lot limits table.
void SpreadTable(std::string& html, const std::vector<Quantity>& quantities, const std::vector<ReportRow>& rows) {
    html +=
        "<table class=\"grid\"><thead><tr><th></th><th>good fits</th><th>median</th><th>robust &#963;</th>"
        "<th>&#963; / median</th><th>minimum</th><th>maximum</th></tr></thead><tbody>";
    for (const Quantity& q : quantities) {
        const std::vector<double> values = GoodValues(rows, q.value);
        const RobustSpread s = RobustSpreadOf(values, RobustMethod::InterquartileRange);
        html += "<tr><th>" + std::string(q.name) + " (" + q.unit + ")</th><td>" + std::to_string(s.count) + "</td>";
        // Ends the row before the extremes are read, as there is no element to dereference for an
        // empty list.
        if (s.count == 0) {
            html += "<td colspan=\"5\">no good fit</td></tr>";
            continue;
        }
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        // The statistics are in SI units and scaled only as they are written. The ratio needs no
        // scale: a deviation of 0.47 µH at a median of 47 µH is 1 %.
        html += "<td>" + ReportNumber(s.median * q.scale, 6) + "</td><td>" + ReportNumber(s.sigma * q.scale, 3) +
                "</td><td>" + ReportNumber(100.0 * s.sigma / s.median, 3) + " %</td><td>" +
                ReportNumber(*lo * q.scale, 6) + "</td><td>" + ReportNumber(*hi * q.scale, 6) + "</td></tr>";
    }
    html += "</tbody></table>";
}

void LimitsTables(std::string& html, const LotReport& report, const std::vector<Quantity>& quantities) {
    html += "<h3>Limits in force</h3>";
    // A master may be there for comparison alone, so its presence does not mean that one of its
    // limits is in force.
    const bool masterLimits = report.master && report.master->options.limits.Any();
    // With neither kind of limit, the sentence depends on whether a master exists, so that a
    // reader can tell compared records from ones not compared at all.
    if (!masterLimits && !report.lotLimits) {
        html += report.master ? "<p id=\"no-limits\">No limits are in force: the records are compared with the master "
                                "but judged against no limit.</p>"
                              : "<p id=\"no-limits\">No limits are in force: the records are judged against no limit."
                                "</p>";
    }
    // Covers the mixed case of lot limits beside a master without limits. Without lot limits the
    // paragraph above has already said it.
    if (report.master && !masterLimits && report.lotLimits) {
        html += "<p id=\"no-master-limits\">The records are compared with the master but judged against no limit of "
                "it.</p>";
    }
    if (masterLimits) {
        const MasterSummary& m = *report.master;
        const ComparisonLimits& l = m.options.limits;
        // Escaped once here and appended to both the L and the R row, with its comma, or nothing
        // when there is no reference.
        const std::string by = m.reference.empty() ? "" : ", " + EscapeHtml(m.reference);
        // Only the limits given: one not in force is not listed.
        const auto row = [&](const std::string& name, const std::string& limit) {
            // Both parts are inserted as markup because they hold entities such as the delta sign,
            // so text from the report must be escaped beforehand.
            html += "<tr><th>" + name + "</th><td>" + limit + "</td></tr>";
        };
        const auto plusMinus = [](double v) { return "&#177;" + ReportNumber(v, 4) + " %"; };
        html +=
            "<table class=\"grid\" id=\"master-limits\"><thead><tr><th>against the master</th><th>limit</th>"
            "</tr></thead><tbody>";
        // The error-area ratio has a one-sided limit; the other three are allowed to deviate in
        // both directions.
        if (l.ear) {
            row("error-area ratio over " + ReportNumber(m.options.windowPeriods, 3) + " periods",
                "&#8804; " + ReportNumber(*l.ear, 4) + " %");
        }
        if (l.period) row("period offset", plusMinus(*l.period));
        // The table quotes the master's L and R, whereas the lines in the charts are centred on
        // its chartL and chartR.
        if (l.L) row("&#916;L (master " + ReportNumber(m.L * MicroPerUnit, 6) + " &#181;H" + by + ")", plusMinus(*l.L));
        if (l.R) row("&#916;R (master " + ReportNumber(m.R, 6) + " &#937;" + by + ")", plusMinus(*l.R));
        html += "</tbody></table>";
    }
    if (report.lotLimits) {
        const PatOptions& pat = report.lotLimits->pat;
        html += "<table class=\"grid\" id=\"lot-limits\"><thead><tr><th>from the lot: median &#177; " +
                ReportNumber(pat.sigmas, 3) + " robust &#963; (" + RobustMethodCode(pat.method) +
                ")</th><th>median</th><th>robust &#963;</th><th>lower</th><th>upper</th></tr></thead><tbody>";
        for (const Quantity& q : quantities) {
            // The pointer is null for a quantity without lot limits and must be tested before it
            // is followed.
            if (!q.lot) continue;
            const PatLimits& p = *q.lot;
            html += "<tr><th>" + std::string(q.name) + " (" + q.unit + ")</th>";
            // The bounds hold no result in this state, so the row gives the reason instead, for
            // example 7 good fits with at least 10 needed.
            if (p.status != PatStatus::Computed) {
                html += "<td colspan=\"4\">not computed: " + std::to_string(p.spread.count) + " good fits, at least " +
                        std::to_string(pat.minimumValues) + " needed</td></tr>";
                continue;
            }
            // The note "(tolerance)" marks a bound that comes from the tolerance limit and not
            // from the median and deviation beside it.
            html += "<td>" + ReportNumber(p.spread.median * q.scale, 6) + "</td><td>" +
                    ReportNumber(p.spread.sigma * q.scale, 3) + "</td><td>" + ReportNumber(p.lower * q.scale, 6) +
                    (p.lowerClipped ? " (tolerance)" : "") + "</td><td>" + ReportNumber(p.upper * q.scale, 6) +
                    (p.upperClipped ? " (tolerance)" : "") + "</td></tr>";
        }
        html += "</tbody></table>";
    }
}

// ---- the table of records --------------------------------------------------

std::string TableData(const std::vector<ReportRow>& rows, const std::vector<bool>& plotted) {
    // Writes one array per row, and the table script reads it by position: 0 number, 1 name, 2
    // verdict, 3 to 11 numbers, 12 limits, 13 failed limits, 14 lot outlier, 15 attention, 16
    // plotted, 17 message. A field added in the middle shifts the indexes used in the script. The
    // plotted list must have an entry for each row.
    std::string data = "[";
    // An estimate of 200 bytes a row that saves repeated growth; a longer text is still stored
    // correctly.
    data.reserve(rows.size() * 200);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const ReportRow& row = rows[k];
        // Stands for a number that does not apply, such as L of a failed fit or an offset without
        // a comparison. JsonNumber turns it into null.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const ComparisonResult* c = row.comparison ? &*row.comparison : nullptr;
        data += k == 0 ? "[" : ",\n[";
        // Counted from 1, and the same number that FitPlots puts into a figure's id, so the script
        // can build the link from it.
        data += std::to_string(k + 1) + ",";
        JsonString(data, row.name);
        data += ",";
        JsonString(data, row.verdict);
        for (double v : {row.goodFit ? row.L * MicroPerUnit : nan, row.goodFit ? row.R : nan,
                         row.goodFit ? row.Cx * PicoPerUnit : nan, c ? c->earPercent : nan,
                         c ? c->periodOffsetPercent : nan, c ? c->deltaLPercent : nan, c ? c->sigmaDeltaLPercent : nan,
                         c ? c->deltaRPercent : nan, c ? c->sigmaDeltaRPercent : nan}) {
            data += ",";
            JsonNumber(data, v);
        }
        data += ",";
        // Three states: "pass", "fail", or empty when there was no comparison or no limit to judge
        // by.
        JsonString(data, c && c->limitsChecked ? (c->Passed() ? "pass" : "fail") : "");
        data += ",";
        JsonString(data, c ? Join(c->failedLimits, " ") : "");
        data += ",";
        // Also three states: empty for a row not judged against the lot, "no" for one within its
        // limits, otherwise the names of the outlying quantities. The script marks any text other
        // than "" and "no" as a failure.
        JsonString(data, row.lotJudged ? (row.outlying.empty() ? "no" : Join(row.outlying, " ")) : "");
        data += NeedsAttention(row) ? ",1," : ",0,";
        data += plotted[k] ? "1," : "0,";
        JsonString(data, row.message);
        data += "]";
    }
    return data + "]";
}

// Each entry of columns holds a heading, an index into the row array and a type. A change of
// filter or sorting runs select, which filters, sorts and limits the page number, and then render;
// paging runs render alone. Ties sort by record number, and empty values stay last in both
// directions. Cells are filled through textContent, so names are not parsed as markup. The last
// statement sets data-report-ready, which marks that the whole script ran.
constexpr std::string_view TableScript = R"JS(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("lot-data").textContent);
  var columns = [
    ["#", 0, "n"], ["record", 1, "s"], ["verdict", 2, "s"], ["L (\u00b5H)", 3, "n"], ["R (\u03a9)", 4, "n"],
    ["Cx (pF)", 5, "n"], ["EAR (%)", 6, "n"], ["period (%)", 7, "n"], ["\u0394L (%)", 8, "n"], ["\u00b1", 9, "n"],
    ["\u0394R (%)", 10, "n"], ["\u00b1", 11, "n"], ["limits", 12, "s"], ["failed limits", 13, "s"],
    ["lot outlier", 14, "s"]
  ];
  var state = { sort: 0, direction: 1, page: 0, size: 50, flaggedOnly: false, query: "" };
  var table = document.getElementById("records");
  var body = table.querySelector("tbody");
  var status = document.getElementById("table-status");
  var shown = [];

  function format(value, type, column) {
    if (value === null || value === undefined) return "";
    if (type === "s") return value;
    if (column === 0) return String(value);
    return Number(value).toPrecision(column === 9 || column === 11 ? 2 : 5).replace(/\.?0+e/, "e");
  }
  function compare(a, b) {
    var c = columns[state.sort][1], x = a[c], y = b[c];
    if (x === y) return a[0] - b[0];
    if (x === null || x === "") return 1;
    if (y === null || y === "") return -1;
    return (x < y ? -1 : 1) * state.direction;
  }
  function select() {
    var query = state.query.toLowerCase();
    shown = data.filter(function (row) {
      if (state.flaggedOnly && !row[15]) return false;
      return !query || row[1].toLowerCase().indexOf(query) >= 0 || row[2].indexOf(query) >= 0 ||
        row[13].toLowerCase().indexOf(query) >= 0;
    });
    shown.sort(compare);
    state.page = Math.min(state.page, Math.max(0, Math.ceil(shown.length / state.size) - 1));
  }
  function cell(text, className) {
    var td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }
  function render() {
    var first = state.page * state.size, rows = shown.slice(first, first + state.size);
    var fragment = document.createDocumentFragment();
    rows.forEach(function (row) {
      var tr = document.createElement("tr");
      if (row[15]) tr.className = "attention";
      columns.forEach(function (column, k) {
        var td = cell(format(row[column[1]], column[2], column[1]), column[2] === "n" ? "num" : "");
        if (k === 1 && row[16]) {
          td.textContent = "";
          var link = document.createElement("a");
          link.href = "#plot-" + row[0];
          link.textContent = row[1];
          link.className = "record-name";
          td.appendChild(link);
        }
        if (k === 2) td.title = row[17];
        if (k === 12 && row[12] === "fail") td.className = "fail";
        if (k === 14 && row[14] && row[14] !== "no") td.className = "fail";
        tr.appendChild(td);
      });
      fragment.appendChild(tr);
    });
    body.replaceChildren(fragment);
    var pages = Math.max(1, Math.ceil(shown.length / state.size));
    status.textContent = shown.length ? "records " + (first + 1) + " to " + (first + rows.length) + " of " +
      shown.length + ", page " + (state.page + 1) + " of " + pages : "no record matches";
    table.querySelectorAll("th").forEach(function (th, k) {
      th.setAttribute("aria-sort", k === state.sort ? (state.direction > 0 ? "ascending" : "descending") : "none");
    });
  }
  function update() { select(); render(); }

  var head = document.createElement("tr");
  columns.forEach(function (column, k) {
    var th = document.createElement("th");
    th.textContent = column[0];
    th.addEventListener("click", function () {
      state.direction = state.sort === k ? -state.direction : 1;
      state.sort = k;
      update();
    });
    head.appendChild(th);
  });
  table.querySelector("thead").appendChild(head);
  document.getElementById("page-first").addEventListener("click", function () { state.page = 0; render(); });
  document.getElementById("page-previous").addEventListener("click", function () {
    state.page = Math.max(0, state.page - 1); render();
  });
  document.getElementById("page-next").addEventListener("click", function () {
    state.page = Math.min(Math.ceil(shown.length / state.size) - 1, state.page + 1); render();
  });
  document.getElementById("page-last").addEventListener("click", function () {
    state.page = Math.max(0, Math.ceil(shown.length / state.size) - 1); render();
  });
  document.getElementById("page-size").addEventListener("change", function (e) {
    state.size = Number(e.target.value); state.page = 0; render();
  });
  document.getElementById("flagged-only").addEventListener("change", function (e) {
    state.flaggedOnly = e.target.checked; state.page = 0; update();
  });
  document.getElementById("search").addEventListener("input", function (e) {
    state.query = e.target.value; state.page = 0; update();
  });
  update();
  document.documentElement.setAttribute("data-report-ready", "true");
})();
)JS";

// The ids written here are looked up by the table script, which also fills the empty table head
// and body, so renaming one means changing both.
void RecordsTable(std::string& html, const std::vector<ReportRow>& rows, const std::vector<bool>& plotted) {
    html +=
        "<section id=\"table\"><h2>Records</h2><div class=\"controls\"><label><input type=\"checkbox\" "
        "id=\"flagged-only\"> only records that need attention</label> <input type=\"search\" id=\"search\" "
        "placeholder=\"file, verdict or limit\"> <button id=\"page-first\">&#171;</button><button "
        "id=\"page-previous\">&#8249;</button><button id=\"page-next\">&#8250;</button><button "
        "id=\"page-last\">&#187;</button> <select id=\"page-size\"><option>25</option><option selected>" +
        std::to_string(RowsPerPage) +
        "</option><option>100</option><option>500</option></select> rows a page "
        "<span id=\"table-status\"></span></div><noscript><p>The table needs script to be enabled.</p></noscript>"
        "<table class=\"grid records\" id=\"records\"><thead></thead><tbody></tbody></table>"
        "<script type=\"application/json\" id=\"lot-data\">";
    // Must not be passed through EscapeHtml: a browser does not decode entities inside a script
    // element, and JSON.parse would see them literally. JsonString does the escaping that this
    // place needs.
    html += TableData(rows, plotted);
    html += "</script><script>";
    // Placed after the table, the controls and the data, because it runs as soon as it is parsed
    // and looks all of them up at once.
    html += TableScript;
    html += "</script></section>";
}

// ---- fit plots -------------------------------------------------------------

// The extremes of equal spans of samples, in order: at most MaxPlotPoints
// points whatever the record's length.
std::vector<std::pair<double, double>> Reduce(const std::vector<double>& curve) {
    // A long curve is cut into MaxPlotPoints / 2 spans that give up to two points each, their
    // minimum and maximum. Narrow peaks thus survive, where taking every n-th sample could miss
    // them.
    std::vector<std::pair<double, double>> points;
    const std::size_t n = curve.size();
    const std::size_t spans = static_cast<std::size_t>(MaxPlotPoints / 2);
    // A short curve keeps all its finite samples. Past this point n exceeds the number of spans,
    // so no span is empty.
    if (n <= static_cast<std::size_t>(MaxPlotPoints)) {
        for (std::size_t k = 0; k < n; ++k) {
            if (std::isfinite(curve[k])) points.emplace_back(static_cast<double>(k), curve[k]);
        }
        return points;
    }
    for (std::size_t s = 0; s < spans; ++s) {
        // Multiplying before dividing makes the spans meet without gap or overlap and cover the
        // whole curve. With 10000 samples and 500 spans, span 3 holds samples 60 to 79.
        const std::size_t first = s * n / spans, last = (s + 1) * n / spans;
        // The value n is no valid index and means that no finite sample has been found yet.
        std::size_t lo = n, hi = n;
        for (std::size_t k = first; k < last; ++k) {
            if (!std::isfinite(curve[k])) continue;
            if (lo == n || curve[k] < curve[lo]) lo = k;
            if (hi == n || curve[k] > curve[hi]) hi = k;
        }
        // A span without a finite sample adds no point, so the line runs straight across it.
        if (lo == n) continue;
        // The two extremes go out in sample order, or the line would run backwards. When all
        // finite samples of a span are equal, both indexes are the same and one point is enough.
        const std::size_t a = std::min(lo, hi), b = std::max(lo, hi);
        points.emplace_back(static_cast<double>(a), curve[a]);
        if (b != a) points.emplace_back(static_cast<double>(b), curve[b]);
    }
    return points;
}

// Returns an empty string for a curve that is missing or has no finite sample, so the caller can
// join the results without testing each curve.
std::string Polyline(const std::vector<double>& curve, const Axis& x, const Axis& y, const char* style) {
    if (curve.empty()) return "";
    std::string d;
    // Values beyond the panel run along its edge.
    const double lo = std::min(y.lo, y.hi), hi = std::max(y.lo, y.hi);
    for (const auto& [k, v] : Reduce(curve)) {
        // The clamp needs its bounds in ascending order, which is why they are sorted first and
        // not taken from the axis as they stand.
        d += (d.empty() ? "M" : "L") + SvgCoordinate(x(k)) + "," + SvgCoordinate(y(std::clamp(v, lo, hi)));
    }
    return d.empty() ? "" : "<path class=\"" + std::string(style) + "\" d=\"" + d + "\"/>";
}

// Gives an empty curve when either input is missing or the lengths differ, and the residual is
// then simply not drawn. Non-finite differences stay in and are filtered by the functions that use
// them.
std::vector<double> Difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.size() != a.size()) return {};
    std::vector<double> d(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) d[k] = a[k] - b[k];
    return d;
}

Range CurvesRange(std::initializer_list<const std::vector<double>*> curves) {
    // Starts as an inverted interval, so that the first finite value sets both ends. If none turns
    // up, lo is still above hi and the fallback of -1..1 applies.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const std::vector<double>* c : curves) {
        for (double v : *c) {
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
    if (!(lo <= hi)) return Range{-1.0, 1.0};
    double span = hi - lo;
    // A flat curve gets a span of its own magnitude but at least 1, so a constant 3 is plotted
    // from 2.85 to 3.15.
    if (!(span > 0.0)) span = std::max(std::fabs(hi), 1.0);
    return Range{lo - RangePadding * span, hi + RangePadding * span};
}

// The residual panel: symmetric about zero, scaled to the bulk of the
// residual so that a few samples at the switch, where a model's step is
// sharper than the instrument's, do not flatten the rest.
constexpr double ResidualQuantile = 0.99;
// Space above the quantile, so that samples slightly larger than it still show their true height.
constexpr double ResidualHeadroom = 1.5;

// Pools the magnitudes of all curves given, so both residuals share one scale. Of 201 magnitudes,
// k is 198 and the bound is 1.5 times the 199th smallest; anything larger than that is held at the
// panel's edge by Polyline.
Range ResidualRange(std::initializer_list<const std::vector<double>*> curves) {
    std::vector<double> magnitudes;
    for (const std::vector<double>* c : curves) {
        for (double v : *c) {
            if (std::isfinite(v)) magnitudes.push_back(std::fabs(v));
        }
    }
    if (magnitudes.empty()) return Range{-1.0, 1.0};
    const std::size_t k = static_cast<std::size_t>(ResidualQuantile * static_cast<double>(magnitudes.size() - 1));
    // Puts the k-th smallest magnitude in its place without sorting the rest. It reorders the
    // list, which is a local copy.
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(k), magnitudes.end());
    double bound = ResidualHeadroom * magnitudes[k];
    // A quantile of zero means that nearly all residuals vanish. The largest one then sets the
    // bound, and 1e-12 keeps the axis from having no span if that is zero too.
    if (!(bound > 0.0)) bound = std::max(*std::max_element(magnitudes.begin(), magnitudes.end()), 1e-12);
    return Range{-bound, bound};
}

// Two panels share one sample axis: the curves between y 24 and 230, the residuals between 256 and
// 324.
std::string FitPlot(const FitTrace& t) {
    constexpr double Width = 580, Height = 360, Split = 230, ResidualTop = 256;
    const double x0 = ChartLeft, x1 = Width - ChartRight, yBase = Height - ChartBottom;
    const double last = std::max<double>(1.0, static_cast<double>(t.record.size()) - 1.0);
    const Axis x{0.0, last, x0, x1};
    // Covers all four curves, so no finite sample is clamped in the upper panel. Missing curves
    // add nothing.
    const Range top = CurvesRange({&t.record, &t.exportedFit, &t.circuitFit, &t.master});
    const Axis y{top.lo, top.hi, Split, ChartTop};
    // Record minus fit, so a positive residual means that the record lies above the fit.
    const std::vector<double> exportedResidual = Difference(t.record, t.exportedFit);
    const std::vector<double> circuitResidual = Difference(t.record, t.circuitFit);
    const Range bottom = ResidualRange({&exportedResidual, &circuitResidual});
    const Axis r{bottom.lo, bottom.hi, yBase, ResidualTop};
    std::string svg = "<svg class=\"fit\" role=\"img\" viewBox=\"0 0 " + SvgCoordinate(Width) + " " +
                      SvgCoordinate(Height) + "\" width=\"" + SvgCoordinate(Width) + "\" height=\"" +
                      SvgCoordinate(Height) + "\"><title>Fit of " + EscapeHtml(t.name) + "</title>";
    // A last sample before the first means that there is no window. The rectangle is drawn before
    // the curves so that it stays behind them.
    if (t.windowLast >= t.windowFirst) {
        svg += "<rect class=\"window\" x=\"" + SvgCoordinate(x(t.windowFirst)) + "\" y=\"" + SvgCoordinate(ChartTop) +
               "\" width=\"" + SvgCoordinate(x(t.windowLast) - x(t.windowFirst)) + "\" height=\"" +
               SvgCoordinate(Split - ChartTop) + "\"/>";
    }
    YAxisTicks(svg, y, x0, x1, Ticks(top.lo, top.hi));
    YAxisTicks(svg, r, x0, x1, Ticks(bottom.lo, bottom.hi));
    XAxisTicks(svg, x, yBase, Ticks(0.0, last));
    // Later curves cover earlier ones: the master lies at the back, then the record, then the
    // fits. Each residual has the style of its fit, so one legend serves both panels.
    svg += Polyline(t.master, x, y, "master-curve") + Polyline(t.record, x, y, "record-curve") +
           Polyline(t.exportedFit, x, y, "exported-curve") + Polyline(t.circuitFit, x, y, "circuit-curve") +
           Polyline(exportedResidual, x, r, "exported-curve") + Polyline(circuitResidual, x, r, "circuit-curve");
    // The sample rate is added to the axis label only if it is positive, in MHz: 2.5e7 becomes 25
    // MHz.
    svg += "<text class=\"label\" x=\"" + SvgCoordinate(x0) + "\" y=\"14\">V</text><text class=\"label\" x=\"" +
           SvgCoordinate(x0) + "\" y=\"" + SvgCoordinate(ResidualTop - 6) +
           "\">residual (V)</text><text class=\"label\" x=\"" + SvgCoordinate((x0 + x1) / 2) + "\" y=\"" +
           SvgCoordinate(Height - 4) + "\" text-anchor=\"middle\">sample" +
           (t.sampleRate > 0.0 ? " (" + ReportNumber(t.sampleRate / 1e6, 4) + " MHz)" : std::string()) +
           "</text></svg>";
    return svg;
}

void FitPlots(std::string& html, const LotReport& report) {
    html += "<section id=\"plots\"><h2>Records that need attention</h2>";
    if (report.traces.empty()) html += "<p>Every record passed.</p>";
    html +=
        "<p class=\"legend\"><span class=\"key record-curve\"></span>record <span class=\"key exported-curve\">"
        "</span>exported fit <span class=\"key circuit-curve\"></span>circuit fit <span class=\"key "
        "master-curve\"></span>master <span class=\"key window\"></span>fit window</p>";
    // The id is the trace's row index plus 1, which equals the first column of the table and is
    // the target of the links there.
    for (const FitTrace& t : report.traces) {
        html += "<figure id=\"plot-" + std::to_string(t.row + 1) + "\"><figcaption><strong class=\"record-name\">" +
                EscapeHtml(t.name) + "</strong> " + EscapeHtml(t.caption) + "</figcaption>" + FitPlot(t) + "</figure>";
    }
    // The number comes from the report, and the readers are sent to the table, which holds every
    // row whether plotted or not.
    if (report.tracesLeftOut > 0) {
        html += "<p>" + std::to_string(report.tracesLeftOut) +
                " further records need attention; the table lists them (tick &#8220;only records that need "
                "attention&#8221;).</p>";
    }
    html += "</section>";
}

// The class names are those written by the builders above, so the two change together. The class
// grid serves twice, as table.grid for tables and as a stroke for chart lines. In the raw string,
// \25b2 and \25bc reach the browser as CSS escapes for the sort arrows.
constexpr std::string_view Style = R"CSS(
body { font: 14px/1.4 "DejaVu Sans", Arial, sans-serif; margin: 16px 24px; color: #222; background: #fff; }
h1 { font-size: 22px; margin: 0 0 8px; } h2 { font-size: 18px; margin: 24px 0 8px; border-bottom: 1px solid #ccc; }
h3 { font-size: 15px; margin: 16px 0 6px; }
table.grid, table.facts { border-collapse: collapse; margin: 4px 0 12px; }
table.grid th, table.grid td, table.facts th, table.facts td {
    border: 1px solid #ddd; padding: 2px 8px; text-align: left; }
table.facts th { background: #f4f4f4; font-weight: normal; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.records th { cursor: pointer; background: #f0f3f7; position: sticky; top: 0; user-select: none; }
table.records th[aria-sort=ascending]::after { content: " \25b2"; }
table.records th[aria-sort=descending]::after { content: " \25bc"; }
tr.attention { background: #fff3f0; } td.fail { color: #b3261e; font-weight: bold; }
.controls { margin: 6px 0; } .controls button { min-width: 28px; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; }
svg { background: #fff; border: 1px solid #e4e4e4; display: block; }
.grid { stroke: #eee; }
.axis { stroke: #555; }
.tick { font-size: 10px; fill: #555; }
.label { font-size: 12px; fill: #333; }
.bar { fill: #5b8fc9; } .overflow { fill: #d9534f; }
.median { stroke: #555; stroke-dasharray: 2 3; } .lot { stroke: #d9534f; stroke-width: 2; stroke-dasharray: 6 3; }
.master { stroke: #8e44ad; stroke-width: 2; stroke-dasharray: 2 2; }
.runline { fill: none; stroke: #b9cde6; stroke-width: 1; }
.dots { fill: none; stroke: #2f6db3; stroke-width: 3; stroke-linecap: round; }
.dots.flagged { stroke: #d9534f; stroke-width: 5; }
.record-curve { fill: none; stroke: #777; stroke-width: 1; }
.exported-curve { fill: none; stroke: #1f77b4; stroke-width: 1.5; }
.circuit-curve { fill: none; stroke: #2ca02c; stroke-width: 1.5; stroke-dasharray: 5 2; }
.master-curve { fill: none; stroke: #ff7f0e; stroke-width: 1.5; stroke-dasharray: 2 2; } .window { fill: #f6f1d8; }
figure { margin: 12px 12px 12px 0; display: inline-block; vertical-align: top; width: 582px; }
figcaption { margin-bottom: 4px; overflow-wrap: anywhere; }
.record-name { unicode-bidi: isolate; }
.legend .key { display: inline-block; width: 24px; height: 0; border-top: 3px solid; margin: 0 4px 3px 12px; }
.legend .key.record-curve { border-color: #777; } .legend .key.exported-curve { border-color: #1f77b4; }
.legend .key.circuit-curve { border-color: #2ca02c; border-top-style: dashed; }
.legend .key.master-curve { border-color: #ff7f0e; border-top-style: dotted; }
.legend .key.median { border-color: #555; border-top-style: dotted; }
.legend .key.lot { border-color: #d9534f; border-top-style: dashed; }
.legend .key.master { border-color: #8e44ad; border-top-style: dotted; }
.legend .key.dot {
    width: 6px; height: 6px; border: 0; border-radius: 3px; background: #2f6db3; vertical-align: middle; }
.legend .key.dot.flagged { width: 9px; height: 9px; border-radius: 5px; background: #d9534f; }
.legend .key.overflow { width: 8px; height: 10px; border: 0; background: #d9534f; vertical-align: middle; }
.legend .key.window { border: 0; height: 12px; background: #f6f1d8; vertical-align: middle; }
)CSS";

// The legend's keys of the limits that the charts draw, and of no other.
std::string Legend(const std::vector<Quantity>& quantities) {
    // Looks at the first two quantities because WriteLotReport draws charts for those two alone.
    // The conditions repeat those in Markers, so a key appears exactly when its lines are drawn.
    bool lot = false, master = false;
    for (std::size_t k = 0; k < 2 && k < quantities.size(); ++k) {
        const Quantity& q = quantities[k];
        lot = lot || (q.lot && q.lot->status == PatStatus::Computed);
        master = master || (q.masterValue && q.masterLimit);
    }
    std::string keys;
    if (lot) keys += "<span class=\"key lot\"></span>lot limits ";
    if (master) keys += "<span class=\"key master\"></span>the master's limits ";
    return keys;
}

}  // namespace

// True for any row without a good fit, even a usable one, for a lot outlier, and for a failed
// comparison. A comparison without checked limits does not count against the row.
bool NeedsAttention(const ReportRow& row) {
    return !row.goodFit || !row.outlying.empty() ||
           (row.comparison && row.comparison->limitsChecked && !row.comparison->Passed());
}

// Builds the whole page in memory and writes it once. The result of the write stays in the
// stream's state for the caller to examine.
void WriteLotReport(std::ostream& out, const LotReport& report) {
    const Counts counts = CountRows(report.rows);
    // Picks one limit through a pointer to member, and gives none when there is no master.
    const auto limitOf = [&](const std::optional<double> ComparisonLimits::*limit) -> std::optional<double> {
        return report.master ? report.master->options.limits.*limit : std::nullopt;
    };
    // Points into the report, as do the limits in the quantities below, so these must not outlive
    // it.
    const LotLimits* lot = report.lotLimits ? &*report.lotLimits : nullptr;
    // The order matters: the charts and the legend use the first two entries, while the tables go
    // through all of them. Cx has no master value or limit here, so no master lines could be drawn
    // for it.
    std::vector<Quantity> quantities = {
        {"L", "\u00b5H", MicroPerUnit, &ReportRow::L, lot ? &lot->L : nullptr,
         report.master ? std::optional<double>(report.master->chartL) : std::nullopt, limitOf(&ComparisonLimits::L)},
        {"R", "\u03a9", 1.0, &ReportRow::R, lot ? &lot->R : nullptr,
         report.master ? std::optional<double>(report.master->chartR) : std::nullopt, limitOf(&ComparisonLimits::R)},
        {"Cx", "pF", PicoPerUnit, &ReportRow::Cx, lot ? &lot->Cx : nullptr, std::nullopt, std::nullopt},
    };
    std::vector<bool> plotted(report.rows.size(), false);
    for (const FitTrace& t : report.traces) {
        // A trace whose row index lies beyond the rows is ignored here; without the test it would
        // write outside the list.
        if (t.row < plotted.size()) plotted[t.row] = true;
    }

    std::string html;
    // A size estimate to avoid repeated copying of a growing string: 1000 rows and 20 traces
    // reserve about 1.1 million bytes.
    html.reserve(4096 + report.rows.size() * 300 + report.traces.size() * 40000);
    html +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>" +
        EscapeHtml(report.title) + "</title><style>";
    html += Style;
    // Set first, so that an error anywhere in the page's script shows on the page.
    html +=
        "</style><script>window.addEventListener(\"error\", function (e) { document.documentElement.setAttribute("
        "\"data-report-error\", String(e.message)); });</script></head><body><h1>" +
        EscapeHtml(report.title) + "</h1>";
    // These three calls belong together in this order: the first opens the summary section, the
    // next two fill it, and the markup after them closes it.
    SummaryTable(html, counts, report);
    SpreadTable(html, quantities, report.rows);
    LimitsTables(html, report, quantities);
    html += "</section><section id=\"charts\"><h2>L and R over the lot" +
            (report.fit.empty() ? std::string() : " (" + EscapeHtml(report.fit) + ")") +
            "</h2><p class=\"legend\"><span class=\"key dot\"></span>good fit "
            "<span class=\"key dot flagged\"></span>needs attention <span class=\"key median\"></span>median " +
            Legend(quantities) + "<span class=\"key overflow\"></span>beyond the plotted range</p>";
    // Only L and R are charted, in keeping with the heading above and with Legend.
    for (std::size_t k = 0; k < 2; ++k) {
        const Quantity& q = quantities[k];
        const std::vector<double> values = GoodValues(report.rows, q.value);
        std::vector<double> display(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) display[i] = values[i] * q.scale;
        RobustSpread spread = RobustSpreadOf(display, RobustMethod::InterquartileRange);
        // The markers are built from the SI values because Markers scales them itself, while
        // PlotRange works with the spread in display units. Swapping the two would put the median
        // of a 47 µH lot at 47 million.
        const std::vector<Marker> markers = Markers(q, RobustSpreadOf(values, RobustMethod::InterquartileRange));
        // One range and one set of markers serve both charts, so a limit in the histogram has the
        // same value in the run chart beside it.
        const Range range = PlotRange(display, spread, markers);
        html += "<h3>" + std::string(q.name) + "</h3><div class=\"charts\">" + Histogram(q, display, range, markers) +
                RunChart(q, report.rows, range, markers) + "</div>";
    }
    html += "</section>";
    RecordsTable(html, report.rows, plotted);
    FitPlots(html, report);
    html += "</body></html>\n";
    out << html;
}

}  // namespace coilfit::lot
