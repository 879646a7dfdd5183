/*
 * Turns a HistoryResult into one HTML page, written to `out` from top to bottom with no state kept
 * between calls. WriteHistoryReport sets the order: header, a section for each quantity, the
 * violations, the breakdowns and the runs. A chart is built in two steps: ScaleOf derives a Scale
 * from the values and their limits, then Chart draws points, limit lines and marks through it.
 * Violations and set-up changes count points of their chart, and QuantityChart::records turns such
 * a point into an index into the selection's results. Values are multiplied by the quantity's
 * displayScale for drawing and printing, while the EWMA is compared with its limits unscaled.
 */
#include "history/history_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "toolkit/html_text.h"
#include "toolkit/setup_file.h"

namespace coilfit::history {
namespace {

using toolkit::EscapeHtml;
using toolkit::IsolatedName;
using toolkit::ReportNumber;
using toolkit::SvgCoordinate;

// The plot area left inside the margins is 1100 - 70 - 20 = 1010 wide and 200 - 10 - 20 = 170
// high. The left margin holds the labels of the limit lines.
constexpr double ChartWidth = 1100.0, ChartHeight = 200.0;
constexpr double MarginLeft = 70.0, MarginRight = 20.0, MarginTop = 10.0, MarginBottom = 20.0;

// The set-up of a result as people read it, and whether two results' are the same.
std::string SetupLabel(const StoredResult& r) { return r.setup ? toolkit::SetupText(*r.setup) : "not recorded"; }

// The file and the four numbers are compared exactly, without a tolerance.
bool SameSetup(const StoredResult& a, const StoredResult& b) {
    // Two results without a set-up count as the same, and one with against one without as
    // different, so a change is also found where set-ups begin to be recorded.
    if (!a.setup || !b.setup) return !a.setup && !b.setup;
    const circuit::CircuitSetup &x = a.setup->values, &y = b.setup->values;
    return a.setup->file == b.setup->file && x.sourceResistance == y.sourceResistance && x.gain == y.gain &&
           x.sigmaSourceResistance == y.sigmaSourceResistance && x.sigmaGain == y.sigmaGain;
}

// The points of a chart at which the set-up differs from the point before.
std::vector<std::size_t> SetupChanges(const HistoryResult& h, const QuantityChart& q) {
    // Positions in the chart, ascending and never 0: set-ups A A B B A give 2 and 4. The
    // neighbours compared are those of the chart, so a result that the chart leaves out cannot add
    // a change.
    std::vector<std::size_t> changes;
    for (std::size_t p = 1; p < q.records.size(); ++p) {
        if (!SameSetup(h.selection.results[q.records[p]], h.selection.results[q.records[p - 1]])) changes.push_back(p);
    }
    return changes;
}

// Maps a point's index and value to SVG coordinates. `count` is the number of points across the
// full width; it may exceed the length of the series drawn, as it does for the moving ranges.
struct Scale {
    double lo, hi;
    std::size_t count;
    double X(double index) const {
        // A single point would divide by zero, so its span is 1 and index 0 lands on the left
        // edge. With 101 points a step is 1010 / 100 = 10.1 units.
        const double span = count > 1 ? static_cast<double>(count - 1) : 1.0;
        return MarginLeft + (ChartWidth - MarginLeft - MarginRight) * index / span;
    }
    double Y(double value) const {
        // SVG's y grows downwards, hence 1 - t: on a scale from 0 to 10 the value 10 is drawn at y
        // 10, 5 at 95 and 0 at 180. An empty range puts the value in the middle rather than
        // dividing by zero.
        const double t = hi > lo ? (value - lo) / (hi - lo) : 0.5;
        return MarginTop + (ChartHeight - MarginTop - MarginBottom) * (1.0 - t);
    }
};

// The range takes in the limits as well as the points, so a limit line stays within the plot even
// when no point comes near it. Values that are not finite are ignored, which lets callers pass NAN
// for a limit they do not have.
Scale ScaleOf(const std::vector<double>& series, std::initializer_list<double> lines) {
    double lo = INFINITY, hi = -INFINITY;
    for (double v : series) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    for (double v : lines) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // `lo` is still infinite when nothing finite was seen; 0 to 1 then gives the empty chart a
    // usable axis.
    if (!std::isfinite(lo)) lo = 0.0, hi = 1.0;
    // Widens the range by 5 % at both ends. A constant series gets 1 % of its value instead, so
    // all points at 5 give 4.95 to 5.05, and the floor of 1e-12 keeps the range open when they are
    // all 0.
    const double pad = hi > lo ? 0.05 * (hi - lo) : std::max(std::fabs(hi) * 0.01, 1e-12);
    return {lo - pad, hi + pad, series.size()};
}

// The series as one path: each point, or each column's range when there are many.
std::string SeriesPath(const std::vector<double>& series, const Scale& s, std::size_t offset) {
    std::string d;
    const std::size_t n = series.size();
    if (n <= MaxDrawnPoints) {
        for (std::size_t k = 0; k < n; ++k) {
            d.append(k == 0 ? "M" : "L").append(SvgCoordinate(s.X(static_cast<double>(k + offset)))).append(",");
            d.append(SvgCoordinate(s.Y(series[k])));
        }
        return d;
    }
    for (std::size_t c = 0; c < MaxDrawnPoints; ++c) {
        // The columns meet without a gap or an overlap, so each point falls in one of them: 4000
        // points give the columns 0 to 1, 2 to 4, 5 to 7 and so on.
        const std::size_t from = c * n / MaxDrawnPoints, to = std::max(from + 1, (c + 1) * n / MaxDrawnPoints);
        // Drawing both the highest and the lowest value of a column keeps a lone spike visible,
        // where taking one point in so many could miss it.
        const auto [lo, hi] = std::minmax_element(series.begin() + static_cast<std::ptrdiff_t>(from),
                                                  series.begin() + static_cast<std::ptrdiff_t>(to));
        const double x = s.X(static_cast<double>(from + offset));
        d.append(c == 0 ? "M" : "L").append(SvgCoordinate(x)).append(",").append(SvgCoordinate(s.Y(*hi)));
        d.append("L").append(SvgCoordinate(x)).append(",").append(SvgCoordinate(s.Y(*lo)));
    }
    return d;
}

// A horizontal line of a chart, its value already in display units. Chart leaves out a line whose
// value is not finite.
struct Line {
    double value;
    const char* label;
    const char* colour;
};

// `offset` is the chart position of series[0], and `marked` holds chart positions in ascending
// order, not indices into `series`. The title, the labels and `extra` go into the markup as they
// are, so a caller passes text that needs no escaping.
std::string Chart(const std::string& title, const std::vector<double>& series, std::size_t offset,
                  const std::vector<Line>& lines, const std::vector<std::size_t>& marked, const Scale& s,
                  const std::string& extra = "") {
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" << ChartWidth << "\" height=\""
        << ChartHeight << "\" viewBox=\"0 0 " << ChartWidth << ' ' << ChartHeight << "\"><title>" << title
        << "</title><rect x=\"" << MarginLeft << "\" y=\"" << MarginTop << "\" width=\""
        << ChartWidth - MarginLeft - MarginRight << "\" height=\"" << ChartHeight - MarginTop - MarginBottom
        << "\" fill=\"#fafafa\" stroke=\"#ccc\"/>";
    for (const Line& l : lines) {
        if (!std::isfinite(l.value)) continue;
        const std::string y = SvgCoordinate(s.Y(l.value));
        svg << "<line x1=\"" << MarginLeft << "\" x2=\"" << ChartWidth - MarginRight << "\" y1=\"" << y << "\" y2=\""
            << y << "\" stroke=\"" << l.colour << "\" stroke-dasharray=\"4 3\"/><text x=\"" << MarginLeft - 4
            << "\" y=\"" << y << "\" text-anchor=\"end\" font-size=\"10\" dominant-baseline=\"middle\">" << l.label
            << "</text>";
    }
    // SVG paints in document order: `extra` and the limit lines come first, so the series lies
    // over them and the marks over the series.
    svg << extra << "<path d=\"" << SeriesPath(series, s, offset)
        << "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1\"/>";
    // One mark per point, or per column of a long chart: however many the
    // violations, the page stays small.
    const std::size_t n = series.size();
    // A column number that no chart reaches, so the first mark is never taken for a repeat.
    std::size_t lastColumn = static_cast<std::size_t>(-1);
    for (std::size_t k : marked) {
        // Drops positions outside the series. The offset is compared first because k - offset is
        // unsigned and would wrap round for a smaller k.
        if (k < offset || k - offset >= n) continue;
        std::size_t at = k;
        if (n > MaxDrawnPoints) {
            // Of 4000 points, the marked points 3 and 4 both give column 1, drawn at point 2, so
            // the second is skipped. Comparing with the last column alone is enough because the
            // marks ascend.
            const std::size_t column = (k - offset) * MaxDrawnPoints / n;
            if (column == lastColumn) continue;
            lastColumn = column;
            at = column * n / MaxDrawnPoints + offset;  // where the column is drawn
        }
        // In a long chart the mark takes its x from the column but its height from the first
        // marked point in it.
        svg << "<circle class=\"violation\" cx=\"" << SvgCoordinate(s.X(static_cast<double>(at))) << "\" cy=\""
            << SvgCoordinate(s.Y(series[k - offset])) << "\" r=\"3\" fill=\"#c0392b\"/>";
    }
    svg << "</svg>";
    return svg.str();
}

// A vertical line where the set-up changes; one per column of a long chart.
std::string SetupChangeLines(const std::vector<std::size_t>& changes, const Scale& s) {
    std::string lines;
    std::size_t lastColumn = static_cast<std::size_t>(-1);
    for (std::size_t p : changes) {
        std::size_t at = p;
        if (s.count > MaxDrawnPoints) {
            // The same thinning as for the marks in Chart, again relying on ascending positions,
            // so the number of lines cannot exceed the number of columns.
            const std::size_t column = p * MaxDrawnPoints / s.count;
            if (column == lastColumn) continue;
            lastColumn = column;
            at = column * s.count / MaxDrawnPoints;
        }
        const std::string x = SvgCoordinate(s.X(static_cast<double>(at)));
        lines.append("<line class=\"setup-change\" x1=\"").append(x).append("\" x2=\"").append(x);
        lines.append("\" y1=\"").append(SvgCoordinate(MarginTop)).append("\" y2=\"");
        lines.append(SvgCoordinate(ChartHeight - MarginBottom))
            .append("\" stroke=\"#8e44ad\" stroke-dasharray=\"2 2\"/>");
    }
    return lines;
}

// Where the chart's points were fitted with more than one set-up: which,
// from which point on. A change of set-up is a reason for a shift.
void WriteSetupChanges(std::ostream& out, const HistoryResult& h, const QuantityChart& q,
                       const std::vector<std::size_t>& changes) {
    if (changes.empty()) return;
    const std::vector<StoredResult>& results = h.selection.results;
    // A change needs two points, so once `changes` is not empty the chart has a records[0] to
    // describe the starting set-up.
    out << "<p class=\"setups\">The set-up changes " << changes.size() << (changes.size() == 1 ? " time" : " times")
        << " within this chart (dotted lines), a reason for a shift: from point 0, "
        << IsolatedName(SetupLabel(results[q.records[0]]));
    for (std::size_t k = 0; k < std::min(changes.size(), MaxListedSetupChanges); ++k) {
        const StoredResult& r = results[q.records[changes[k]]];
        out << "; from point " << changes[k] << " (" << IsolatedName(r.time) << ", " << IsolatedName(r.file) << "), "
            << IsolatedName(SetupLabel(r));
    }
    if (changes.size() > MaxListedSetupChanges) out << "; the first " << MaxListedSetupChanges << " changes listed";
    out << ".</p>";
}

void WriteQuantity(std::ostream& out, const HistoryResult& h, const QuantityChart& q) {
    const ControlChart& c = q.chart;
    // The limits and sigma are scaled along with the values. Cpk is a ratio without a unit and is
    // printed as it is.
    const double k = q.displayScale;
    const auto scaled = [k](const std::vector<double>& v) {
        std::vector<double> s(v);
        for (double& x : s) x *= k;
        return s;
    };
    out << "<section><h2>" << q.name << " (" << q.unit << ")</h2><p>" << c.values.size() << " good units; centre "
        << ReportNumber(c.centre * k, 6) << ", \u03c3 " << ReportNumber(c.sigma * k, 4) << ", UCL "
        << ReportNumber(c.ucl * k, 6) << ", LCL " << ReportNumber(c.lcl * k, 6) << " " << q.unit << " ("
        << (c.phase == ChartPhase::Reference ? "from the frozen limits' reference lot"
                                             : "from this selection itself: no frozen limits given")
        << "); Cpk " << ReportNumber(q.cpk, 3) << "; " << c.violations.size() << " violations.</p>";
    const std::vector<std::size_t> changes = SetupChanges(h, q);
    WriteSetupChanges(out, h, q, changes);
    std::vector<std::size_t> marked;
    for (const Violation& v : c.violations) marked.push_back(v.index);
    // A point that breaks several rules has several violations but needs one mark. std::unique
    // drops equal neighbours, so the violations of a point must stand together.
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    const std::vector<double> values = scaled(c.values);
    std::vector<Line> lines = {{c.centre * k, "CL", "#333"}, {c.ucl * k, "UCL", "#c0392b"}, {c.lcl * k, "LCL", "#c0392b"}};
    static constexpr struct {
        int sigmas;
        const char* label;
    } zones[] = {{-2, "\u22122\u03c3"}, {-1, "\u22121\u03c3"}, {1, "+1\u03c3"}, {2, "+2\u03c3"}};
    // The zone lines are computed in stored units and scaled afterwards, like the centre: -2 gives
    // (centre - 2 sigma) * k.
    for (const auto& zone : zones) lines.push_back({(c.centre + zone.sigmas * c.sigma) * k, zone.label, "#bbb"});
    const Scale individuals = ScaleOf(values, {c.ucl * k, c.lcl * k});
    out << Chart(std::string("Individuals chart of ") + q.name, values, 0, lines, marked, individuals,
                 SetupChangeLines(changes, individuals));
    const std::vector<double> ranges = scaled(c.movingRanges);
    // Zero is included so that the height of a moving range can be read from the base of the
    // chart.
    Scale mr = ScaleOf(ranges, {0.0, c.movingRangeUcl * k});
    mr.count = values.size();  // the ranges stand under the second point onwards
    out << Chart(std::string("Moving-range chart of ") + q.name, ranges, 1,
                 {{c.movingRangeCentre * k, "MR\u0305", "#333"}, {c.movingRangeUcl * k, "UCL", "#c0392b"}}, {}, mr);
    const std::vector<double> ewma = scaled(c.ewma);
    std::vector<std::size_t> outside;
    // The EWMA limits are held point by point, so a point is judged against the limits at its own
    // index.
    for (std::size_t i = 0; i < c.ewma.size(); ++i) {
        if (c.ewma[i] > c.ewmaUcl[i] || c.ewma[i] < c.ewmaLcl[i]) outside.push_back(i);
    }
    // The last limits stand for the whole curve in the scale. An empty chart has no last element,
    // so NAN is passed and ScaleOf skips it.
    const Scale e = ScaleOf(ewma, {c.ewmaUcl.empty() ? NAN : c.ewmaUcl.back() * k,
                                   c.ewmaLcl.empty() ? NAN : c.ewmaLcl.back() * k});
    std::string limits = SetupChangeLines(changes, e);
    // Both limit curves go through SeriesPath with the same Scale as the EWMA, so their points
    // line up with it. They travel in `extra` and thus lie beneath the series.
    for (const std::vector<double>* bound : {&c.ewmaUcl, &c.ewmaLcl}) {
        limits.append("<path d=\"").append(SeriesPath(scaled(*bound), e, 0));
        limits.append("\" fill=\"none\" stroke=\"#c0392b\" stroke-dasharray=\"4 3\"/>");
    }
    // The 0.2 and 3 here are fixed text, not read from the chart, so they must be kept in step
    // with the code that computes the EWMA.
    out << Chart(std::string("EWMA chart of ") + q.name + " (\u03bb 0.2, L 3)", ewma, 0, {{c.centre * k, "CL", "#333"}},
                 outside, e, limits);
    out << "</section>\n";
}

// Totals for one row of a breakdown. `L` keeps the inductances in selection order, which the
// moving-range sigma depends on.
struct Group {
    int records = 0, good = 0, violations = 0;
    std::vector<double> L;
};

// `key` names the group of a result; the map then sorts the rows by that name. It is a plain
// function pointer, so a lambda passed here cannot capture.
void WriteBreakdown(std::ostream& out, const HistoryResult& h, const char* heading,
                    std::string (*key)(const StoredResult&)) {
    std::map<std::string, Group> groups;
    // The first chart is taken to be that of L: its tolerance is used for the Cpk column, which
    // stays NAN without a chart.
    const QuantityChart* L = h.charts.empty() ? nullptr : &h.charts[0];
    // Counts violations by result over all the quantities, so a unit that breaks one rule in two
    // charts adds 2 to its group.
    std::vector<int> violations(h.selection.results.size(), 0);
    for (const QuantityChart& q : h.charts) {
        for (const Violation& v : q.chart.violations) ++violations[q.records[v.index]];
    }
    for (std::size_t i = 0; i < h.selection.results.size(); ++i) {
        const StoredResult& r = h.selection.results[i];
        Group& g = groups[key(r)];
        ++g.records;
        g.good += r.GoodFit() ? 1 : 0;
        g.violations += violations[i];
        if (r.GoodFit() && std::isfinite(r.L)) g.L.push_back(r.L);
    }
    out << "<h2>By " << heading << "</h2><table><tr><th>" << heading
        << "</th><th>records</th><th>good units</th><th>mean L (\u00b5H)</th><th>\u03c3 L (\u00b5H, moving "
           "range)</th><th>Cpk L</th><th>violations</th></tr>";
    for (const auto& [name, g] : groups) {
        double sum = 0.0;
        for (double v : g.L) sum += v;
        const double mean = g.L.empty() ? NAN : sum / static_cast<double>(g.L.size());
        // Sigma comes from the differences between successive units of this group, which need not
        // be neighbours in the whole selection. A slow drift therefore widens it less than it
        // would a standard deviation about the mean.
        const double sigma = MovingRangeSigma(g.L);
        const double cpk = L ? Cpk(mean, sigma, L->tolerance.lower, L->tolerance.upper) : NAN;
        // Results without a station or lot share the empty name, which sorts first and is shown as
        // a dash. The factor 1e6 turns henries into microhenries.
        out << "<tr><td>" << (name.empty() ? "\u2013" : IsolatedName(name)) << "</td><td>" << g.records << "</td><td>"
            << g.good << "</td><td>" << ReportNumber(mean * 1e6, 6) << "</td><td>" << ReportNumber(sigma * 1e6, 4)
            << "</td><td>" << ReportNumber(cpk, 3) << "</td><td>" << g.violations << "</td></tr>";
    }
    out << "</table>\n";
}

void WriteViolations(std::ostream& out, const HistoryResult& h) {
    struct Listed {
        std::size_t record;
        const QuantityChart* chart;
        Violation violation;
    };
    std::vector<Listed> all;
    for (const QuantityChart& q : h.charts) {
        for (const Violation& v : q.chart.violations) all.push_back({q.records[v.index], &q, v});
    }
    // The stable sort brings the violations of a unit together while keeping the order of the
    // charts, and of the rules within a chart, for the same record.
    std::stable_sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.record < b.record; });
    out << "<h2>Violations</h2><p>" << all.size() << " violations of the run rules";
    if (all.size() > MaxListedViolations) out << "; the first " << MaxListedViolations << " listed, every one marked";
    out << ".</p><table><tr><th>#</th><th>time</th><th>file</th><th>lot</th><th>station</th><th>quantity</th><th>"
           "value</th><th>rule</th></tr>";
    // The cut comes after the sort, so the rows listed are those of the earliest records in test
    // order, whichever quantity they belong to.
    for (std::size_t k = 0; k < std::min(all.size(), MaxListedViolations); ++k) {
        const Listed& l = all[k];
        const StoredResult& r = h.selection.results[l.record];
        out << "<tr><td>" << l.record << "</td><td>" << IsolatedName(r.time) << "</td><td>" << IsolatedName(r.file)
            << "</td><td>" << IsolatedName(r.lot) << "</td><td>" << IsolatedName(r.station) << "</td><td>"
            << l.chart->name << "</td><td>"
            << ReportNumber(l.chart->chart.values[l.violation.index] * l.chart->displayScale, 6) << ' ' << l.chart->unit
            << "</td><td class=\"rule\">" << RunRuleCode(l.violation.rule) << "</td></tr>";
    }
    out << "</table>\n";
}

}  // namespace

void WriteHistoryReport(std::ostream& out, const HistoryResult& h, const std::string& title) {
    // A title element can hold text but no markup, so the title is just escaped here.
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" << EscapeHtml(title)
        << "</title><style>body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;"
           "margin:.5em 0}td,th{border:1px solid #ccc;padding:2px 6px;font-size:13px;text-align:left}"
           "svg{display:block;margin:.3em 0}h2{margin-top:1.2em}</style></head><body>\n<h1>"
        << IsolatedName(title) << "</h1><p>" << h.selection.results.size() << " records from "
        << h.selection.runs.size() << " complete runs, in test order. ";
    if (h.limits) {
        out << "Charts about the frozen limits " << IsolatedName(h.limits->version) << " (reference lot "
            << IsolatedName(h.limits->lot) << " of " << IsolatedName(h.limits->product) << ", " << h.limits->units
            << " good units" << (h.limits->provisional ? ", provisional" : "") << ").";
    } else {
        out << "No frozen limits given: centres and sigmas from this selection itself.";
    }
    out << " \u03c3 is the mean moving range over 1.128.</p>\n";
    for (const QuantityChart& q : h.charts) WriteQuantity(out, h, q);
    WriteViolations(out, h);
    WriteBreakdown(out, h, "station", [](const StoredResult& r) { return r.station; });
    WriteBreakdown(out, h, "lot", [](const StoredResult& r) { return r.lot; });
    const std::vector<StoredResult>& results = h.selection.results;
    // Comparing neighbours is enough: if no result differs from the one before it, they all share
    // one set-up and the table would have a single row.
    if (std::adjacent_find(results.begin(), results.end(), [](const StoredResult& a, const StoredResult& b) {
            return !SameSetup(a, b);
        }) != results.end()) {
        WriteBreakdown(out, h, "set-up", SetupLabel);
    }
    out << "<h2>Runs</h2><table><tr><th>run</th><th>started</th><th>product</th><th>lot</th><th>station</th><th>"
           "operator</th><th>records</th><th>limits version</th></tr>";
    for (const StoredRun& r : h.selection.runs) {
        out << "<tr><td>" << r.id << "</td><td>" << IsolatedName(r.started) << "</td><td>" << IsolatedName(r.product)
            << "</td><td>" << IsolatedName(r.lot) << "</td><td>" << IsolatedName(r.station) << "</td><td>"
            << IsolatedName(r.operatorName) << "</td><td>" << r.records << "</td><td>" << IsolatedName(r.limitsVersion)
            << "</td></tr>";
    }
    out << "</table>\n</body></html>\n";
}

}  // namespace coilfit::history
