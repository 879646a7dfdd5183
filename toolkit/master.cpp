#include "toolkit/master.h"

#include <algorithm>
#include <memory>

#include "toolkit/record_file.h"

namespace coilfit::toolkit {
namespace {

double MeanBefore(const std::vector<double>& samples, int index) {
    const int end = std::clamp(index, 0, static_cast<int>(samples.size()));
    const int begin = std::max(0, end - BaselineSamples);
    if (end <= begin) return 0.0;
    double sum = 0.0;
    for (int k = begin; k < end; ++k) sum += samples[static_cast<std::size_t>(k)];
    return sum / (end - begin);
}

}  // namespace

lot::ComparedRecord ComparedFrom(const AnalysisCall& call, const AnalysisWorkspace& w, const Verdict& verdict,
                                 const circuit::CircuitResult* circuit) {
    lot::ComparedRecord r;
    r.waveform.samples = call.samples;
    r.waveform.sampleRate = w.settings.sampleRate;
    r.waveform.voltageScale = w.settings.chargeVoltage;
    const bool fitted = circuit && circuit->status == circuit::CircuitStatus::Fitted;
    r.waveform.switchInstant = call.dischargeIndex + (fitted ? circuit->switchDelay : 0.0);
    r.waveform.baseline = fitted ? circuit->offset : MeanBefore(call.samples, call.dischargeIndex);
    if (fitted) {
        r.circuit = {true, circuit->L, circuit->R, circuit->sigmaL, circuit->sigmaR, circuit->ringingFrequency};
    }
    if (verdict.kind == VerdictKind::GoodFit) {
        r.exported = {true, w.multiStart.bestL, w.multiStart.bestR, 0.0, 0.0, 0.0};
    }
    return r;
}

MasterRecord AnalyseMaster(const std::string& path, const std::string& column, const TestConditions& conditions) {
    MasterRecord master;
    master.path = path;
    master.call = PrepareCall(ReadRecordFile(path, column), conditions);
    auto workspace = std::make_unique<AnalysisWorkspace>();
    RunCall(*workspace, master.call);
    master.verdict = JudgeAnalysis(*workspace);
    if (master.verdict.kind != VerdictKind::GoodFit) {
        throw InputError(path + ": the master has no good fit (" + master.verdict.text + ")");
    }
    const circuit::CircuitResult* circuit = nullptr;
    master.compared = ComparedFrom(master.call, *workspace, master.verdict, circuit);
    const lot::FitValues& values = master.compared.circuit.usable ? master.compared.circuit : master.compared.exported;
    master.L = values.L;
    master.R = values.R;
    return master;
}

}  // namespace coilfit::toolkit
