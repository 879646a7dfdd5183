/*
 * Turns an analysed record into the form the lot comparison takes, and builds the lot's master
 * from a file. AnalyseMaster reads and analyses the file in a temporary workspace and throws
 * unless the verdict chosen by `fit` is good. It then passes the stored record through
 * ComparedFrom and takes the reference L and R from the result.
 */
#include "toolkit/master.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "toolkit/record_file.h"

namespace coilfit::toolkit {
namespace {

// The window shrinks near the start of the record; with index 0 it is empty and the mean is 0.0.
double MeanBefore(const std::vector<double>& samples, int index) {
    const int end = std::clamp(index, 0, static_cast<int>(samples.size()));
    const int begin = std::max(0, end - PreTriggerSamples);
    if (end <= begin) return 0.0;
    double sum = 0.0;
    for (int k = begin; k < end; ++k) sum += samples[static_cast<std::size_t>(k)];
    return sum / (end - begin);
}

}  // namespace

lot::ComparedRecord ComparedFrom(const AnalysedRecord& record, const AnalysisWorkspace& w) {
    const AnalysisCall& call = record.call;
    const circuit::CircuitResult& circuit = record.physical;
    lot::ComparedRecord r;
    r.waveform.samples = call.samples;
    r.waveform.sampleRate = w.settings.sampleRate;
    r.waveform.voltageScale = w.settings.chargeVoltage;
    const bool fitted = IsGoodFit(record.physicalVerdict);
    // The fitted delay counts in samples and may be fractional: index 100 with delay 0.4 gives
    // 100.4.
    r.waveform.switchInstant = call.dischargeIndex + (fitted ? circuit.switchDelay : 0.0);
    r.waveform.baseline = fitted ? circuit.offset : MeanBefore(call.samples, call.dischargeIndex);
    if (fitted) r.circuit = {true, circuit.L, circuit.R, circuit.sigmaL, circuit.sigmaR, circuit.ringingFrequency};
    if (IsGoodFit(record.verdict))
        r.exported = {true, record.exported.L, record.exported.R, 0.0, 0.0, 0.0};
    return r;
}

MasterRecord AnalyseMaster(const std::string& path, const std::string& column, const TestConditions& conditions,
                           JudgedFit fit, const circuit::CircuitOptions& circuit, const Setup& setup) {
    MasterRecord master;
    master.path = path;
    auto workspace = std::make_unique<AnalysisWorkspace>();
    RecordFile file = ReadRecordFile(path, column);
    // Copied before `file` is moved from on the next line.
    master.warnings = file.warnings;
    master.record = AnalyseRecord(*workspace, PrepareCall(std::move(file), conditions), circuit, setup);
    const Verdict& verdict = InForce(master.record, fit).verdict;
    if (!IsGoodFit(verdict)) {
        throw InputError(path + ": the master has no good " + (fit == JudgedFit::Exported ? "exported fit (" : "circuit fit (") +
                         verdict.text + ")");
    }
    // Needs the record already in `master`, whose samples it points to, and the workspace's
    // settings.
    master.compared = ComparedFrom(master.record, *workspace);
    // A usable circuit fit wins here even when `fit` is Exported.
    const lot::FitValues& values = master.compared.circuit.usable ? master.compared.circuit : master.compared.exported;
    master.L = values.L;
    master.R = values.R;
    return master;
}

}  // namespace coilfit::toolkit
