// The coilfit tool: a picture of one analysis, for an engineer to read at a glance.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/atomic_file.h"
#include "toolkit/record_view.h"

namespace coilfit::cli {
using namespace coilfit::toolkit;

// Throws InputError unless `path` names a format the plot can write.
void CheckPlotName(const std::string& path);

// Draws the fit: a main panel zoomed on the ringing (the record, its 11-point
// average, the exported fit and the circuit fit, the landmarks, the fit
// window and the samples the circuit fit left out, clipped ones in orange), the residuals over the span they exist for, on a scale that
// outliers do not set, and the whole record below. The title gives the file,
// the test conditions, L and R of each fit with its rms residual and verdict.
// The format follows the extension, .svg or .png; an SVG also carries the
// title and the names of what is drawn as text. The picture is drawn in
// memory, checked whole, and written atomically (WriteFileAtomically).
// Throws OutputError when the file cannot be written. PLplot is not
// thread-safe: one thread at a time.
void WriteFitPlot(const std::string& path, const RecordView& data);

// The picture a PLplot driver draws, kept in memory: the library is handed
// the stream (plstream::sfile) and never a file name, which it would read
// as a pattern ("%n" is a page number); it closes the stream as the plot
// ends, and Bytes() then holds the picture.
class PlotMemory {
public:
    PlotMemory();
    ~PlotMemory();
    PlotMemory(const PlotMemory&) = delete;
    PlotMemory& operator=(const PlotMemory&) = delete;

    std::FILE* HandOver();
    std::string Bytes() const;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
    bool handedOver_ = false;
};

// Writes a finished picture to `path` (WriteFileAtomically), once it is
// whole: a PNG up to its end chunk (IsCompletePng), an SVG to its closing
// tag. Throws OutputError otherwise, or when the file cannot be written.
void WritePlotBytes(const std::string& path, std::string_view bytes, bool svg);

// Loads the font configuration on the calling thread. The plot's text
// renderer would otherwise load it on a thread of its own when the first plot
// is drawn, while that plot goes on using it; done once before the plot
// thread starts, the renderer's own thread finds it loaded. Throws
// OutputError when no font configuration can be loaded.
void PrepareFonts();

// Whether `png` is a whole PNG file: the signature, a header chunk first
// and chunks that end with the end chunk exactly at the last byte.
bool IsCompletePng(std::string_view png);

}  // namespace coilfit::cli
