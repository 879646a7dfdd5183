#include "cli/fit_plot.h"

#include <plplot/plstream.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/atomic_file.h"
#include "toolkit/conditions.h"

namespace coilfit::cli {
namespace {

static_assert(std::is_same_v<PLFLT, double>, "the plot hands the workspace's doubles to PLplot as they are");

// cmap0 slots; 0 is the background.
enum Colour : PLINT { Paper = 0, Ink, RecordGrey, SmoothBlue, FitRed, WindowShade, MarkerGreen, MaskPurple, ZeroGrey };

struct Rgb {
    PLINT r, g, b;
};
constexpr std::array<Rgb, 9> Palette{{{255, 255, 255},
                                      {0, 0, 0},
                                      {175, 175, 175},
                                      {31, 119, 180},
                                      {214, 39, 40},
                                      {255, 240, 190},
                                      {44, 140, 44},
                                      {148, 60, 189},
                                      {205, 205, 205}}};

constexpr PLINT PageWidth = 1400;  // pixels of the PNG; the SVG has the same shape
constexpr PLINT PageHeight = 900;

// Viewports in normalised page coordinates: left, right, bottom, top.
constexpr std::array<PLFLT, 4> TopPanel{0.075, 0.80, 0.40, 0.84};
constexpr std::array<PLFLT, 4> ResidualPanel{0.075, 0.80, 0.08, 0.29};

constexpr PLFLT CharacterScale = 0.7;
constexpr PLFLT Margin = 0.05;       // of the data range, below and above
constexpr PLFLT LabelHeadroom = 0.22;  // of the data range, above the record panel's data, for marker labels
constexpr PLFLT LabelInset = 0.02;
constexpr PLFLT LegendGap = 0.015;        // of the panel width, right of its edge
constexpr PLFLT LegendLineLength = 0.04;  // of the panel width
constexpr PLFLT LegendTextOffset = 0.6;  // character widths between line and text
constexpr PLFLT LegendTextScale = 0.62;  // of the default character height, not the current one
constexpr PLFLT SmoothWidth = 3.0;  // drawn under the thinner fitted line, so both show
constexpr PLFLT FitWidth = 1.5;
constexpr double MicroSecondPerSecond = 1e6;
constexpr int SmoothWindow = 11;  // samples of the average that the model is fitted to

struct Range {
    PLFLT low;
    PLFLT high;
};

Range Padded(double low, double high, double headroom = Margin) {
    if (!(high > low)) return {low - 1.0, low + 1.0};
    return {low - (high - low) * Margin, high + (high - low) * headroom};
}

const char* DeviceFor(const std::string& path) {
    const auto endsWith = [&](std::string_view suffix) {
        if (path.size() < suffix.size()) return false;
        return std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(),
                          [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
    };
    if (endsWith(".svg")) return "svgcairo";
    if (endsWith(".png")) return "pngcairo";
    throw InputError("--plot '" + path + "': give a file name ending in .svg or .png");
}

// PLplot ends the process when it cannot open its file or finds no driver,
// so both are checked before it is asked to draw.
void CheckCanDraw(plstream& pls, const std::string& path, const char* device) {
    const char** menus = nullptr;
    const char** names = nullptr;
    int count = 0;
    std::array<const char*, 128> menuSlots{};
    std::array<const char*, 128> nameSlots{};
    menus = menuSlots.data();
    names = nameSlots.data();
    count = static_cast<int>(nameSlots.size());
    pls.gFileDevs(&menus, &names, &count);
    bool found = false;
    for (int k = 0; k < count; ++k) found = found || std::strcmp(names[k], device) == 0;
    if (!found) throw InputError(path + ": PLplot has no " + device + " driver; install plplot-driver-cairo");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw OutputError(path + ": cannot write: " + std::strerror(errno));
    std::fclose(file);
}

void SetUp(plstream& pls, const std::string& path, const char* device) {
    pls.sdev(device);
    pls.sfnam(path.c_str());
    pls.spage(0.0, 0.0, PageWidth, PageHeight, 0, 0);
    for (std::size_t k = 0; k < Palette.size(); ++k) {
        pls.scol0(static_cast<PLINT>(k), Palette[k].r, Palette[k].g, Palette[k].b);
    }
    pls.init();
    pls.schr(0.0, CharacterScale);
    pls.adv(0);
}

void ShadeWindow(plstream& pls, double first, double last, Range y) {
    const std::array<PLFLT, 4> xs{first, last, last, first};
    const std::array<PLFLT, 4> ys{y.low, y.low, y.high, y.high};
    pls.col0(WindowShade);
    pls.fill(4, xs.data(), ys.data());
}

void DrawSeries(plstream& pls, const std::vector<PLFLT>& x, const double* y, int first, int last, Colour colour,
                PLFLT width) {
    if (last < first) return;
    pls.col0(colour);
    pls.width(width);
    pls.line(last - first + 1, x.data() + first, y + first);
    pls.width(1.0);
}

void DrawMarker(plstream& pls, double x, Range y, const char* label) {
    pls.col0(MarkerGreen);
    pls.lsty(2);
    pls.join(x, y.low, x, y.high);
    pls.lsty(1);
    pls.ptex(x, y.high - (y.high - y.low) * LabelInset, 0.0, 1.0, 1.0, label);
}

// Onset, peak, trough and discharge index; landmarks on the same sample
// share one line and one label.
void DrawLandmarks(plstream& pls, const AnalysisWorkspace& w, Range y) {
    const ConditioningBlock& c = w.conditioning;
    std::vector<std::pair<int, std::string>> marks;
    if (c.onsetIndex > 0) marks.emplace_back(c.onsetIndex, "onset");
    if (c.peakIndex > 0) marks.emplace_back(c.peakIndex, "peak");
    if (c.troughIndex > 0) marks.emplace_back(c.troughIndex, "trough");
    if (w.settings.dischargeIndex >= 0 && w.settings.dischargeIndex < w.settings.sampleCount) {
        marks.emplace_back(w.settings.dischargeIndex, "discharge");
    }
    std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < marks.size();) {
        std::string label = marks[k].second;
        std::size_t j = k + 1;
        for (; j < marks.size() && marks[j].first == marks[k].first; ++j) label += " = " + marks[j].second;
        DrawMarker(pls, marks[k].first, y, label.c_str());
        k = j;
    }
}

std::vector<int> MaskedIndices(const WeightBlock& weight) {
    std::vector<int> masked;
    for (int k = 0; k < weight.quietMaskCount; ++k) {
        if (weight.quietMask[k] == 0) masked.push_back(k);
    }
    return masked;
}

void DrawMasked(plstream& pls, const AnalysisWorkspace& w) {
    std::vector<PLFLT> xs;
    std::vector<PLFLT> ys;
    for (int k : MaskedIndices(w.weight)) {
        xs.push_back(k);
        ys.push_back(w.settings.samples[k]);
    }
    if (xs.empty()) return;
    pls.col0(MaskPurple);
    pls.string(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), "\u00d7");
}

void DrawLegend(plstream& pls) {
    constexpr PLINT Entries = 5;
    const std::array<PLINT, Entries> kinds{PL_LEGEND_LINE, PL_LEGEND_LINE, PL_LEGEND_LINE, PL_LEGEND_COLOR_BOX,
                                           PL_LEGEND_SYMBOL};
    const std::array<const char*, Entries> texts{"record", "11-point average", "fitted model", "fit window",
                                                 "masked steep"};
    const std::array<PLINT, Entries> inks{Ink, Ink, Ink, Ink, Ink};
    const std::array<PLINT, Entries> colours{RecordGrey, SmoothBlue, FitRed, WindowShade, MaskPurple};
    const std::array<PLINT, Entries> patterns{0, 0, 0, 0, 0};
    const std::array<PLFLT, Entries> scales{1.0, 1.0, 1.0, 1.0, 1.0};
    const std::array<PLFLT, Entries> widths{1.0, SmoothWidth, FitWidth, 1.0, 1.0};
    const std::array<PLINT, Entries> styles{1, 1, 1, 1, 1};
    const std::array<PLINT, Entries> symbolCounts{1, 1, 1, 1, 3};
    const std::array<const char*, Entries> symbols{"", "", "", "", "\u00d7"};
    PLFLT legendWidth = 0.0;
    PLFLT legendHeight = 0.0;
    // A column right of the record panel, clear of the data.
    pls.legend(&legendWidth, &legendHeight, 0, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_VIEWPORT,
               LegendGap, 0.0, LegendLineLength, Paper, Ink, 1, Entries, 1, Entries, kinds.data(), LegendTextOffset,
               LegendTextScale, 2.0, 0.0, inks.data(), texts.data(),
               colours.data(), patterns.data(), scales.data(), widths.data(), colours.data(), styles.data(),
               widths.data(), colours.data(), scales.data(), symbolCounts.data(), symbols.data());
}

bool WindowValid(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    return c.windowStart >= 0 && c.windowStart <= c.troughIndex && c.troughIndex < w.settings.sampleCount;
}

std::string Value(double value, double scale, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.5g %s", value * scale, unit);
    return text;
}

std::string Title(const std::string& recordName, const AnalysisWorkspace& w) {
    const MultiStartBlock& m = w.multiStart;
    if (m.bestIterations <= 0) return recordName;
    return recordName + ":   L = " + Value(m.bestL, 1e6, "\u00b5H") + ",  R = " + Value(m.bestR, 1.0, "\u03a9") +
           ",  V0 = " + Value(m.bestV0, 1.0, "V") + ",  Cx = " + Value(m.bestCx, 1e12, "pF");
}

// Record and fitted model together, with room above for the marker labels.
Range RecordRange(const AnalysisWorkspace& w) {
    const AnalysisSettings& s = w.settings;
    const MultiStartBlock& m = w.multiStart;
    const int n = s.sampleCount;
    double low = *std::min_element(s.samples, s.samples + n);
    double high = *std::max_element(s.samples, s.samples + n);
    for (int k = 0; k < std::min(m.bestWaveformCount, n); ++k) {
        low = std::min(low, m.bestWaveform[k]);
        high = std::max(high, m.bestWaveform[k]);
    }
    return Padded(low, high, LabelHeadroom);
}

// The sample-index span in microseconds on the top axis, when the rate is known.
void DrawTimeAxis(plstream& pls, const std::vector<PLFLT>& x, Range y, double sampleRate) {
    if (!(sampleRate > 0.0)) {
        pls.box("c", 0.0, 0, "", 0.0, 0);
        return;
    }
    pls.wind(x.front() / sampleRate * MicroSecondPerSecond,
             std::max(x.back(), x.front() + 1.0) / sampleRate * MicroSecondPerSecond, y.low, y.high);
    pls.box("cmst", 0.0, 0, "", 0.0, 0);
    pls.mtex("t", 2.6, 0.5, 0.5, "time (\u00b5s)");
}

void DrawRecordPanel(plstream& pls, const std::vector<PLFLT>& x, const AnalysisWorkspace& w,
                     const std::string& recordName, const Verdict& verdict) {
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    const MultiStartBlock& m = w.multiStart;
    const int n = s.sampleCount;
    const int fitted = std::min(m.bestWaveformCount, n);
    const Range y = RecordRange(w);
    pls.vpor(TopPanel[0], TopPanel[1], TopPanel[2], TopPanel[3]);
    pls.wind(x.front(), std::max(x.back(), x.front() + 1.0), y.low, y.high);
    if (WindowValid(w)) ShadeWindow(pls, c.windowStart, c.troughIndex, y);
    pls.col0(ZeroGrey);
    pls.join(x.front(), 0.0, x.back(), 0.0);
    DrawSeries(pls, x, s.samples, 0, n - 1, RecordGrey, 1.0);
    // A record shorter than the average's window has no average, and a
    // refused search no model: their buffers only hold zeros.
    if (n >= SmoothWindow) DrawSeries(pls, x, c.smooth11, 0, std::min(c.smooth11Count, n) - 1, SmoothBlue, SmoothWidth);
    if (m.bestIterations > 0) DrawSeries(pls, x, m.bestWaveform, 0, fitted - 1, FitRed, FitWidth);
    DrawMasked(pls, w);
    DrawLandmarks(pls, w, y);
    pls.col0(Ink);
    pls.box("bnst", 0.0, 0, "bcnstv", 0.0, 0);
    pls.mtex("l", 5.0, 0.5, 0.5, "voltage (V)");
    DrawLegend(pls);
    DrawTimeAxis(pls, x, y, s.sampleRate);
    pls.mtex("t", 6.6, 0.5, 0.5, Title(recordName, w).c_str());
    pls.mtex("t", 5.0, 0.5, 0.5, verdict.text.c_str());
}

void DrawResidualPanel(plstream& pls, const std::vector<PLFLT>& x, const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    const MultiStartBlock& m = w.multiStart;
    const bool drawable = WindowValid(w) && m.bestIterations > 0 && c.troughIndex < m.bestWaveformCount;
    std::vector<PLFLT> residual(x.size(), 0.0);
    double largest = 0.0;
    if (drawable) {
        for (int k = c.windowStart; k <= c.troughIndex; ++k) {
            residual[static_cast<std::size_t>(k)] = c.smooth11[k] - m.bestWaveform[k];
            largest = std::max(largest, std::fabs(residual[static_cast<std::size_t>(k)]));
        }
    }
    const Range y = Padded(-largest, largest);
    pls.vpor(ResidualPanel[0], ResidualPanel[1], ResidualPanel[2], ResidualPanel[3]);
    pls.wind(x.front(), std::max(x.back(), x.front() + 1.0), y.low, y.high);
    if (drawable) {
        ShadeWindow(pls, c.windowStart, c.troughIndex, y);
        pls.col0(ZeroGrey);
        pls.join(x.front(), 0.0, x.back(), 0.0);
        DrawSeries(pls, x, residual.data(), c.windowStart, c.troughIndex, FitRed, 1.5);
    } else {
        pls.col0(Ink);
        pls.ptex(0.5 * (x.front() + x.back()), 0.0, 1.0, 0.0, 0.5, "no fit, no residual");
    }
    pls.col0(Ink);
    pls.box("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    pls.mtex("b", 3.0, 0.5, 0.5, "sample index");
    pls.mtex("l", 5.0, 0.5, 0.5, "residual (V)");
    pls.mtex("t", 1.0, 0.0, 0.0, "11-point average minus fitted model, over the fit window");
}

}  // namespace

void CheckPlotName(const std::string& path) { DeviceFor(path); }

void WriteFitPlot(const std::string& path, const std::string& recordName, const AnalysisWorkspace& workspace,
                  const Verdict& verdict) {
    const char* device = DeviceFor(path);
    plstream pls;
    CheckCanDraw(pls, path, device);
    SetUp(pls, path, device);
    const int n = std::max(workspace.settings.sampleCount, 1);
    std::vector<PLFLT> x(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] = k;
    DrawRecordPanel(pls, x, workspace, recordName, verdict);
    DrawResidualPanel(pls, x, workspace);
}

}  // namespace coilfit::cli
