// One pulse of a series: the exported analysis and the circuit fit as any
// record gets them, partial-discharge bursts found in the fit's residual and
// left out of a second fit, and the values the series compares.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "lot/comparison.h"
#include "series/breakdown.h"
#include "series/partial_discharge.h"
#include "toolkit/analysis.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::series {

struct PulseInput {
    std::string name;  // the file, for people
    toolkit::AnalysisCall call;
};

struct PulseOptions {
    circuit::CircuitOptions circuit;
    toolkit::Setup setup;  // of every circuit fit
    DischargeOptions discharge;
    SlowComponentOptions slowComponent;
};

struct Pulse {
    std::string name;
    double sourceCapacitance = 0.0;  // F
    double sampleRate = 0.0;         // Hz
    toolkit::AnalysedRecord record;  // the fit with the bursts left out, where there were any
    DischargeScan discharges;        // the bursts in the first fit's residual
    bool refitted = false;
    double firstDischargeTime = std::numeric_limits<double>::quiet_NaN();  // s after the switch instant
    SlowComponent slowComponent;
    PulseValues values;
    // The record as the area comparison sees it; its samples are record.call.samples.
    lot::Waveform waveform;

    // Relative to the series: filled in when the series is put together; not
    // a number where there is nothing to compare.
    double frequencyShiftPercent = std::numeric_limits<double>::quiet_NaN();  // against the first pulse
    double zFrequency = std::numeric_limits<double>::quiet_NaN();
    double zR = std::numeric_limits<double>::quiet_NaN();
    double earPercent = std::numeric_limits<double>::quiet_NaN();  // against the previous pulse

    // `waveform` pointing into this pulse's own samples.
    lot::Waveform Waveform() const;
};

// Analyses one pulse in `workspace`, which then holds its exported analysis.
Pulse AnalysePulse(AnalysisWorkspace& workspace, PulseInput input, const PulseOptions& options = {});

}  // namespace coilfit::series
