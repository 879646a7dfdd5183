// The coilfit toolkit: one view of an analysed record, built once from the
// workspace and the circuit fit, that everything drawing or writing a record
// reads: the fit plot, the lot report's curves, the waveform CSV and the
// Python package. It is a copy, so it outlives the workspace, which goes on
// to the next record.
#pragma once

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "lot/lot_report.h"
#include "toolkit/analysis.h"

namespace coilfit::toolkit {

// The circuit fit as it is drawn.
struct CircuitCurve {
    bool fitted = false;  // a result with its waveform
    std::string verdict;  // "good fit", or why not, in words
    double L = 0.0, R = 0.0, sigmaL = 0.0, sigmaR = 0.0;  // H, ohm
    double residualRms = 0.0;       // V
    double fitQuality = 0.0;        // residualRms / noise rms
    double ringingFrequency = 0.0;  // Hz
    int firstSample = 0, lastSample = -1;  // span of `waveform` that the fit compared
    std::vector<double> waveform;          // one value per sample of the record, empty when not fitted
    // The samples the fit left out, with their reason: exactly those it did
    // not compare (the switch sample aside), fitted or not.
    std::vector<circuit::ExcludedSpan> excludedSpans;
};

struct RecordView {
    std::string recordName;
    std::string answer;   // L and R by the fit in force with its verdict, in one line (AnswerText)
    std::string verdict;  // the exported analysis' verdict, in words

    double sampleRate = 0.0;         // samples per second, 0 when unknown
    double chargeVoltage = 0.0;      // V
    double sourceCapacitance = 0.0;  // F
    int dischargeIndex = -1;

    std::vector<double> samples;
    std::vector<double> smooth11;    // the average the exported model is fitted to; empty when not computed
    std::vector<int> maskedSamples;  // steep samples left out of the exported fit

    // Landmarks; a negative index was not found.
    int onsetIndex = -1;
    int peakIndex = -1;  // of the 201-point average
    double peakValue = 0.0;
    int troughIndex = -1;  // of the 201-point average
    double troughValue = 0.0;
    int windowStart = -1;  // the fit window runs from here to the trough

    // The exported analysis' model as it left it: the search's best fit, or
    // an earlier estimate's waveform when the search took no step
    // (searchIterations 0); empty when it simulated none.
    std::vector<double> fitted;
    int searchIterations = 0;
    double L = 0.0, R = 0.0, V0 = 0.0, Cx = 0.0;
    double rmsResidual = 0.0;  // V, sqrt of the fit error

    bool hasCircuit = false;
    CircuitCurve circuit;
};

// The view of a record that AnalyseRecord has analysed into `workspace`:
// both fits, their verdicts as `record` gives them, the answer by `fit`.
RecordView ViewOf(const std::string& recordName, const AnalysisWorkspace& workspace, const AnalysedRecord& record,
                  JudgedFit fit = JudgedFit::Circuit);

// Whether the view has an exported fit to draw: a search that took a step.
bool HasExportedFit(const RecordView& view);

// `values` over every sample of the view, 0 where it has none (the
// workspace's value for what the analysis did not compute).
std::vector<double> OverRecord(const RecordView& view, const std::vector<double>& values);

// The curves of the lot report's fit plot of `view`: the record, the
// exported fit with its window and the circuit fit (each where there is one).
void AddCurves(lot::FitTrace& trace, const RecordView& view);

}  // namespace coilfit::toolkit
