/*
 * Gathers the two fits of one analysed record into a single RecordView, then turns that view into
 * series as long as the record. ViewOf comes first and needs a workspace and an AnalysedRecord of
 * the same record, since it takes the exported fit from the one and the circuit fit from the
 * other. OverRecord and AddCurves read only the view; where a series is shorter than the record,
 * the first fills up with zeros and the second with NaN.
 */
#include "toolkit/record_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

CircuitCurve CurveOf(const AnalysedRecord& record) {
    const circuit::CircuitResult& circuit = record.physical;
    CircuitCurve o;
    o.fitted = !circuit.waveform.empty();
    o.verdict = record.physicalVerdict.text;
    o.L = circuit.L;
    o.R = circuit.R;
    o.sigmaL = circuit.sigmaL;
    o.sigmaR = circuit.sigmaR;
    o.fitQuality = circuit.fitQuality;
    o.residualRms = circuit.residualRms;
    o.ringingFrequency = circuit.ringingFrequency;
    o.firstSample = circuit.firstSample;
    o.lastSample = circuit.lastSample;
    o.waveform = circuit.waveform;
    o.excludedSpans = circuit.excludedSpans;
    return o;
}

}  // namespace

RecordView ViewOf(const std::string& recordName, const AnalysisWorkspace& w, const AnalysedRecord& record,
                  JudgedFit fit) {
    const AnalysisSettings& s = w.settings;
    const ConditioningBlock& c = w.conditioning;
    const MultiStartBlock& m = w.multiStart;
    // Bounds every range copied below; a negative count becomes 0 and leaves the series empty.
    const int n = std::clamp(s.sampleCount, 0, MaxSamples);
    RecordView d;
    d.recordName = recordName;
    d.answer = AnswerText(AnswerOf(record, fit));
    d.verdict = record.verdict.text;
    d.sampleRate = s.sampleRate;
    d.chargeVoltage = s.chargeVoltage;
    d.sourceCapacitance = s.sourceCapacitance;
    d.dischargeIndex = s.dischargeIndex;
    d.samples.assign(s.samples, s.samples + n);
    // Too short a record has no average: its buffer holds only zeros then.
    if (c.smooth11Count >= n && n > 0) d.smooth11.assign(c.smooth11, c.smooth11 + n);
    // A mask value of 0 marks a sample left out; samples beyond the end of the mask are not
    // listed.
    for (int k = 0; k < std::min(w.weight.quietMaskCount, n); ++k) {
        if (w.weight.quietMask[k] == 0) d.maskedSamples.push_back(k);
    }
    d.onsetIndex = c.onsetIndex;
    d.peakIndex = c.peakIndex;
    d.peakValue = c.peakValue;
    d.troughIndex = c.troughIndex;
    d.troughValue = c.troughValue;
    d.windowStart = c.windowStart;
    d.fitted.assign(m.bestWaveform, m.bestWaveform + std::clamp(m.bestWaveformCount, 0, n));
    d.searchIterations = m.bestIterations;
    d.L = m.bestL;
    d.R = m.bestR;
    d.V0 = m.bestV0;
    d.Cx = m.bestCx;
    // A negative error has no root and becomes NaN; an error of 0.25 gives 0.5 V.
    d.rmsResidual = m.bestError >= 0.0 ? std::sqrt(m.bestError) : std::nan("");
    d.hasCircuit = true;
    d.circuit = CurveOf(record);
    return d;
}

bool HasExportedFit(const RecordView& view) { return view.searchIterations > 0 && !view.fitted.empty(); }

std::vector<double> OverRecord(const RecordView& view, const std::vector<double>& values) {
    // With five samples, three values come out followed by two zeros; seven values lose their last
    // two.
    std::vector<double> whole(view.samples.size(), 0.0);
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), whole.size())),
              whole.begin());
    return whole;
}

void AddCurves(lot::FitTrace& trace, const RecordView& view) {
    trace.sampleRate = view.sampleRate;
    trace.record = view.samples;
    if (HasExportedFit(view)) {
        // The fitted series may stop short of the record; the rest is not drawn.
        trace.exportedFit.assign(trace.record.size(), std::numeric_limits<double>::quiet_NaN());
        const std::size_t count = std::min(view.fitted.size(), trace.record.size());
        std::copy(view.fitted.begin(), view.fitted.begin() + static_cast<std::ptrdiff_t>(count),
                  trace.exportedFit.begin());
        trace.windowFirst = view.windowStart;
        trace.windowLast = view.troughIndex;
    }
    // Needs trace.record set above: a waveform of another length would not line up with the
    // samples, so it is not taken.
    if (view.circuit.waveform.size() == trace.record.size()) trace.circuitFit = view.circuit.waveform;
}

}  // namespace coilfit::toolkit
