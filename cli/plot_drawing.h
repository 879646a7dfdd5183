// The plotting module's own header, not for the tool: the drawing code,
// built into the module that the tool loads only when it draws (the tool
// reaches it through cli/plot_module.h), and linked directly by its tests and
// benchmarks. PLplot keeps global state: one thread of a process draws.
#pragma once

#include <plplot/plstream.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plot_format.h"
#include "series/series_analysis.h"
#include "toolkit/record_view.h"

namespace coilfit::cli {

// Draws the fit of `data` and writes it to `path` (see WriteFitPlot in
// cli/fit_plot.h). Throws InputError for a name of no known format,
// OutputError when the file cannot be written.
void DrawFitPlot(const std::string& path, const toolkit::RecordView& data);

// What every plot sets on its first page before drawing: the character
// scale and plain numbers on the axes (no shared exponent).
void SetUpPlot(plstream& pls);

// Draws the series `result` to `path` (see WriteSeriesPlot in cli/series_plot.h).
void DrawSeriesPlot(const std::string& path, const series::SeriesResult& result);

// A page of `width` by `height` pixels drawn by PLplot in `format`: `prepare`
// sets what must precede plinit (the colour map), `draw` the picture. Returns
// the file's bytes: an SVG as the driver writes it, a PNG encoded by
// EncodePng from the driver's pixels on paper of colour 0. `path` only names
// the plot in messages. Throws InputError when PLplot lacks the driver.
std::string DrawPage(PlotFormat format, const std::string& path, int width, int height,
                     const std::function<void(plstream&)>& prepare, const std::function<void(plstream&)>& draw);

// 8-bit RGB pixels, row after row, as a PNG file. Compressed for speed: no
// row filter and zlib level 3 encode a fit plot about five times as fast as
// the library defaults (level 6, adaptive filters), in a file of about the
// same size. Throws std::bad_alloc.
std::string EncodePng(const std::uint8_t* rgb, int width, int height);

// Writes a finished picture to `path` (WriteFileAtomically), once it is
// whole: a PNG up to its end chunk (IsCompletePng), an SVG to its closing
// tag. Throws OutputError otherwise, or when the file cannot be written.
void WritePlotBytes(const std::string& path, std::string_view bytes, PlotFormat format);

// Loads the font configuration on the calling thread. The plot's text
// renderer would otherwise load it on a thread of its own when the first plot
// is drawn, while that plot goes on using it; done once before the first
// plot, the renderer's own thread finds it loaded. Throws OutputError when no
// font configuration can be loaded.
void PrepareFonts();

// Whether `png` is a whole PNG file: the signature, a header chunk first
// and chunks that end with the end chunk exactly at the last byte.
bool IsCompletePng(std::string_view png);

}  // namespace coilfit::cli
