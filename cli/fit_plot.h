// The coilfit tool: a picture of one analysis, for an engineer to read at a glance.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/circuit_fit.h"
#include "toolkit/analysis.h"
#include "toolkit/atomic_file.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::cli {
using namespace coilfit::toolkit;

// The circuit fit as the plot shows it.
struct CircuitOverlay {
    bool fitted = false;  // a result with its waveform
    std::string verdict;  // "good fit", or why not, in words
    double L = 0.0, R = 0.0, sigmaL = 0.0, sigmaR = 0.0;  // H, ohm
    double residualRms = 0.0;  // V
    double fitQuality = 0.0;   // residualRms / noise rms
    double ringingFrequency = 0.0;  // Hz
    int firstSample = 0, lastSample = -1;  // span of `waveform` that the fit compared
    std::vector<double> waveform;          // one value per sample of the record
};

// Everything the plot draws, copied out of a workspace, so that it can be
// drawn after the workspace has gone on to the next record.
struct FitPlotData {
    std::string recordName;
    std::string verdict;

    double sampleRate = 0.0;         // samples per second, 0 when unknown
    double chargeVoltage = 0.0;      // V
    double sourceCapacitance = 0.0;  // F
    int dischargeIndex = -1;

    std::vector<double> samples;
    std::vector<double> smooth11;  // the average the exported model is fitted to; empty when not computed
    std::vector<int> maskedSamples;  // steep samples left out of the fit

    // Landmarks; a negative index was not found.
    int onsetIndex = -1;
    int peakIndex = -1;  // of the 201-point average
    double peakValue = 0.0;
    int troughIndex = -1;  // of the 201-point average
    double troughValue = 0.0;
    int windowStart = -1;  // the fit window runs from here to the trough

    // The exported fit; `fitted` is empty when the search took no step.
    std::vector<double> fitted;
    double L = 0.0, R = 0.0, V0 = 0.0, Cx = 0.0;
    double rmsResidual = 0.0;  // V, sqrt of the fit error

    bool hasCircuit = false;
    CircuitOverlay circuit;
};

// The plot data of a record that AnalyseRecord has analysed into
// `workspace`: both fits, their verdicts as `record` gives them.
FitPlotData PlotData(const std::string& recordName, const AnalysisWorkspace& workspace, const AnalysedRecord& record);

// Throws InputError unless `path` names a format the plot can write.
void CheckPlotName(const std::string& path);

// Draws the fit: a main panel zoomed on the ringing (the record, its 11-point
// average, the exported fit and the circuit fit, the landmarks and the fit
// window), the residuals over the span they exist for, on a scale that
// outliers do not set, and the whole record below. The title gives the file,
// the test conditions, L and R of each fit with its rms residual and verdict.
// The format follows the extension, .svg or .png; an SVG also carries the
// title and the names of what is drawn as text. The picture is drawn in
// memory, checked whole, and written atomically (WriteFileAtomically).
// Throws OutputError when the file cannot be written. PLplot is not
// thread-safe: one thread at a time.
void WriteFitPlot(const std::string& path, const FitPlotData& data);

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
