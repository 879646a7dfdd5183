/*
 * Takes one pulse from its raw call to the values a series compares. AnalysePulse runs the common
 * record analysis, searches the circuit fit's residual for bursts, fits once more without them if
 * there are any, and then looks for a slow component against whichever fit stands. ValuesOf
 * condenses the outcome, so it has to run after these steps. The workspace passes through all of
 * them and supplies the settings.
 */
#include "series/pulse_analysis.h"

#include <cmath>
#include <utility>

#include "toolkit/master.h"
#include "toolkit/verdict.h"

namespace coilfit::series {
namespace {

// The switch instant the circuit fit found, as a sample index.
int SwitchIndexOf(const toolkit::AnalysedRecord& record) {
    return record.call.dischargeIndex + static_cast<int>(std::lround(record.physical.switchDelay));
}

// A fit that stopped without converging still counts, as long as it left a waveform to take
// residuals against.
bool HasResult(const circuit::CircuitResult& r) {
    return (r.status == circuit::CircuitStatus::Fitted || r.status == circuit::CircuitStatus::NoConvergence) &&
           !r.waveform.empty();
}

PulseValues ValuesOf(const Pulse& p, const AnalysisWorkspace& workspace) {
    const circuit::CircuitResult& c = p.record.physical;
    PulseValues v;
    v.chargeVoltage = workspace.settings.chargeVoltage;
    v.fitted = HasResult(c);
    v.fitMessage = v.fitted ? std::string() : c.message.empty() ? circuit::CircuitStatusCode(c.status) : c.message;
    v.L = c.L, v.sigmaL = c.sigmaL;
    v.R = c.R, v.sigmaR = c.sigmaR;
    v.correlationLR = c.correlationLR;
    v.frequency = c.ringingFrequency;
    const LoopUncertainty u = LoopUncertaintyOf(c.L, c.sigmaL, c.R, c.sigmaR, c.correlationLR, c.ringingFrequency,
                                                workspace.settings.sourceCapacitance, c.setup.sourceResistance);
    v.sigmaFrequency = u.sigmaFrequency;
    v.damping = u.damping, v.sigmaDamping = u.sigmaDamping;
    // A result without a ringing to compare, or without finite sigmas, is no fit to compare.
    if (v.fitted && !(std::isfinite(v.sigmaFrequency) && std::isfinite(v.sigmaDamping) && v.frequency > 0.0 &&
                      std::isfinite(v.L) && std::isfinite(v.R))) {
        v.fitted = false;
        v.fitMessage = "the circuit fit found no ringing it describes";
    }
    v.slowComponent = p.slowComponent.found;
    v.discharging = !p.discharges.events.empty();
    return v;
}

}  // namespace

lot::Waveform Pulse::Waveform() const {
    // The stored waveform has no samples; they are attached from this pulse's own record at each
    // call, so the result should not be used once the pulse is gone.
    lot::Waveform w = waveform;
    w.samples = record.call.samples;
    return w;
}

Pulse AnalysePulse(AnalysisWorkspace& workspace, PulseInput input, const PulseOptions& options) {
    Pulse p;
    p.name = std::move(input.name);
    p.record = toolkit::AnalyseRecord(workspace, std::move(input.call), options.circuit, options.setup);
    p.sourceCapacitance = workspace.settings.sourceCapacitance;
    p.sampleRate = workspace.settings.sampleRate;
    std::vector<unsigned char> mask;
    if (HasResult(p.record.physical)) {
        // This is a reference into the record, not a copy: the refit below overwrites what it
        // names, so everything needed of the first fit is read before that.
        const circuit::CircuitResult& first = p.record.physical;
        p.discharges = FindDischarges(p.record.call.samples, first.waveform, SwitchIndexOf(p.record), first.noiseRms,
                                      options.discharge);
        if (!p.discharges.events.empty()) {
            const double switchInstant = p.record.call.dischargeIndex + first.switchDelay;
            // Sample distance over sample rate gives seconds: a burst 50 samples after the switch
            // at 100 MHz lies at 5e-7 s. The instant keeps its fraction here, unlike the rounded
            // index used for the search.
            p.firstDischargeTime = (p.discharges.events.front().first - switchInstant) / p.sampleRate;
            // The bursts are no part of the circuit: one fit more without them.
            mask = DischargeMask(p.record.call.samples.size(), p.discharges.events, options.discharge);
            circuit::CircuitProblem problem = toolkit::CircuitProblemOf(workspace, p.record.call);
            toolkit::ApplySetup(problem, options.setup);
            problem.excludedSamples = mask;
            p.record.physical = circuit::FitCircuit(problem, options.circuit);
            // Both verdicts described the first fit and have to be made again from the new one.
            p.record.verdict = toolkit::JudgeAnalysis(workspace, p.record.physical);
            p.record.physicalVerdict = toolkit::JudgeCircuit(p.record.physical, workspace.settings);
            p.refitted = true;
        }
    }
    // Tested again because the refit may have failed where the first fit had not. The mask is
    // empty when no bursts were found.
    if (HasResult(p.record.physical)) {
        const circuit::CircuitResult& c = p.record.physical;
        p.slowComponent = FindSlowComponent(p.record.call.samples, c.waveform, mask, SwitchIndexOf(p.record),
                                            p.sampleRate / c.ringingFrequency, c.noiseRms,
                                            workspace.settings.chargeVoltage, options.slowComponent);
    }
    p.values = ValuesOf(p, workspace);
    p.waveform = toolkit::ComparedFrom(p.record, workspace).waveform;
    // Cleared so that a Pulse copied or moved elsewhere carries no view of another object's
    // samples; Waveform() puts them back.
    p.waveform.samples = {};
    return p;
}

}  // namespace coilfit::series
