// The series plot, drawn in the plotting module.
#include <plplot/plstream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/plot_drawing.h"

namespace coilfit::cli {
namespace {

constexpr int PageWidth = 1200, PageHeight = 700;
constexpr double MicroSecondPerSecond = 1e6;
// The overlay shows this many periods of the first pulse after the switch.
constexpr double ShownPeriods = 3.0;

struct Colour {
    int r, g, b;
};
// The values are the colour numbers that DrawSeriesPlot sets from Palette, so both lists must keep
// one order. Paper has to stay 0, which PLplot uses as the background. A pen added at the end
// without its colour would compile and draw in black.
enum Pen : PLINT { Paper, Ink, Quiet, LastGood, Broken, Burst, ZeroGrey, PenCount };
constexpr std::array<Colour, PenCount> Palette{{{255, 255, 255},
                                                {0, 0, 0},
                                                {160, 160, 170},
                                                {31, 119, 180},
                                                {214, 39, 40},
                                                {255, 127, 14},
                                                {205, 205, 205}}};

// One pulse per volt against microseconds after its switch instant.
struct Curve {
    std::vector<PLFLT> t, v;
    std::vector<PLFLT> burstT, burstV;
};

// Sample 500 at 100 MHz with the switch at 400 lies at (500 - 400) / 1e8 s, drawn at 1 µs; a value
// of 650 over a baseline of 50 at a scale of 1000 is drawn at 0.6.
Curve CurveOf(const series::Pulse& p, double shownSeconds) {
    Curve c;
    const lot::Waveform w = p.Waveform();
    // Written as negations so that a NaN is refused too. The empty curve still takes its place in
    // the list, which keeps curve and pulse indices equal for the pens.
    if (!(w.sampleRate > 0.0) || !(w.voltageScale > 0.0)) return c;
    for (std::size_t k = 0; k < w.samples.size(); ++k) {
        const double t = (static_cast<double>(k) - w.switchInstant) / w.sampleRate;
        // With 60 µs shown this keeps -3 to 60 µs, the same limits as the horizontal axis in
        // DrawSeries.
        if (t < -0.05 * shownSeconds || t > shownSeconds) continue;
        c.t.push_back(t * MicroSecondPerSecond);
        c.v.push_back((w.samples[k] - w.baseline) / w.voltageScale);
    }
    for (const series::DischargeEvent& e : p.discharges.events) {
        const std::size_t k = static_cast<std::size_t>(e.first);
        if (k >= w.samples.size()) continue;
        const double t = (static_cast<double>(k) - w.switchInstant) / w.sampleRate;
        if (t > shownSeconds) continue;
        c.burstT.push_back(t * MicroSecondPerSecond);
        c.burstV.push_back((w.samples[k] - w.baseline) / w.voltageScale);
    }
    return c;
}

// ShownPeriods of the first fitted pulse, or less where no record is that long.
double ShownSeconds(const series::SeriesResult& r) {
    double held = 0.0;
    for (const series::Pulse& p : r.pulses) {
        const lot::Waveform w = p.Waveform();
        if (w.sampleRate > 0.0) held = std::max(held, (static_cast<double>(w.samples.size()) - w.switchInstant) / w.sampleRate);
    }
    for (const series::Pulse& p : r.pulses) {
        if (p.values.fitted && p.values.frequency > 0.0) {
            // With a switch at 400, 8192 samples at 100 MHz hold 77.92 µs after it. Three periods
            // at 50 kHz take 60 µs and are shown whole; at 20 kHz they would take 150 µs, so the
            // 77.92 µs are shown.
            return held > 0.0 ? std::min(ShownPeriods / p.values.frequency, held) : ShownPeriods / p.values.frequency;
        }
    }
    // Without a fitted frequency the longest record sets the span, and 1 s stands in when no
    // record gives one, so that the axis does not shrink to zero width.
    return held > 0.0 ? held : 1.0;
}

std::string Title(const series::SeriesResult& r) {
    std::string title = std::string(r.kind == series::SeriesKind::Ramp ? "ramp of " : "repeat series of ") +
                        std::to_string(r.pulses.size()) + " pulses, per volt of the charge";
    if (r.breakdown.detected) {
        title += ";  breakdown at pulse " + std::to_string(r.breakdown.pulse + 1) + " (red), last good " +
                 std::to_string(r.breakdown.lastGood + 1) + " (blue)";
    }
    if (r.partialDischarge.detected) {
        title += ";  partial discharge from pulse " + std::to_string(r.partialDischarge.pulse + 1) + " (bursts in orange)";
    }
    return title;
}

}  // namespace

namespace {

void DrawSeries(plstream& pls, const series::SeriesResult& r) {
    if (r.pulses.empty()) return;
    const double shown = ShownSeconds(r);
    std::vector<Curve> curves;
    // Starting from -0.1 to 0.1 keeps zero in view and gives flat or empty curves an axis of some
    // height.
    double low = -0.1, high = 0.1;
    for (const series::Pulse& p : r.pulses) {
        curves.push_back(CurveOf(p, shown));
        for (const PLFLT v : curves.back().v) {
            if (std::isfinite(v)) low = std::min<double>(low, v), high = std::max<double>(high, v);
        }
    }
    const double margin = 0.05 * (high - low);
    const double first = -0.05 * shown * MicroSecondPerSecond, last = shown * MicroSecondPerSecond;
    pls.vpor(0.08, 0.97, 0.1, 0.88);
    // For data from -0.7 to 0.9 the margin is 0.08 and the axis runs from -0.78 to 0.98. The
    // limits of -2 and 2 keep a wild sample from flattening the other pulses.
    pls.wind(first, last, std::max(low - margin, -2.0), std::min(high + margin, 2.0));
    // As in the fit plot: a zero line under the data, the axes drawn over it.
    pls.col0(ZeroGrey);
    pls.join(first, 0.0, last, 0.0);
    const auto pen = [&](std::size_t k) {
        if (r.breakdown.detected && static_cast<int>(k) == r.breakdown.pulse) return Broken;
        if (r.breakdown.detected && static_cast<int>(k) == r.breakdown.lastGood) return LastGood;
        return Quiet;
    };
    // The quiet pulses first, so that the highlighted ones lie on top.
    for (const bool highlighted : {false, true}) {
        for (std::size_t k = 0; k < curves.size(); ++k) {
            const Pen colour = pen(k);
            // The first pass takes the quiet pulses and the second the others. A curve of fewer
            // than two points has no line to draw.
            if ((colour != Quiet) != highlighted || curves[k].t.size() < 2) continue;
            pls.col0(colour);
            pls.width(highlighted ? 2.5 : 1.0);
            pls.line(static_cast<PLINT>(curves[k].t.size()), curves[k].t.data(), curves[k].v.data());
        }
    }
    // PLplot keeps the width until it is changed, so a heavy line would otherwise pass its width
    // on to the markers and axes.
    pls.width(1.0);
    pls.col0(Burst);
    for (const Curve& c : curves) {
        if (!c.burstT.empty()) pls.string(static_cast<PLINT>(c.burstT.size()), c.burstT.data(), c.burstV.data(), "\u25c6");
    }
    pls.col0(Ink);
    // An interval of 0 leaves the tick spacing to PLplot.
    pls.box("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    pls.mtex("b", 2.6, 0.5, 0.5, "time after the switch (\u00b5s)");
    pls.mtex("l", 5.0, 0.5, 0.5, "voltage / charging voltage");
    pls.mtex("t", 1.5, 0.5, 0.5, Title(r).c_str());
}

}  // namespace

// Drawn in memory, written whole or not at all, as the fit plot is.
void DrawSeriesPlot(const std::string& path, const series::SeriesResult& r) {
    const PlotFormat format = PlotFormatOf(path);
    const auto palette = [](plstream& pls) {
        for (std::size_t k = 0; k < Palette.size(); ++k) pls.scol0(static_cast<PLINT>(k), Palette[k].r, Palette[k].g, Palette[k].b);
    };
    const std::string bytes = DrawPage(format, path, PageWidth, PageHeight, palette, [&](plstream& pls) {
        SetUpPlot(pls);
        DrawSeries(pls, r);
    });
    WritePlotBytes(path, bytes, format);
}

}  // namespace coilfit::cli
