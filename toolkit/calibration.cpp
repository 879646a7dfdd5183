#include "toolkit/calibration.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "circuit/setup_calibration.h"
#include "toolkit/analysis.h"
#include "toolkit/circuit_problem.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void CheckKnown(const circuit::KnownCoil& k) {
    if (!(std::isfinite(k.L) && k.L > 0.0)) throw InputError("--known-inductance: give a positive inductance");
    if (!(std::isfinite(k.R) && k.R >= 0.0)) throw InputError("--known-resistance: give a non-negative resistance");
    if (!(std::isfinite(k.sigmaL) && k.sigmaL >= 0.0)) {
        throw InputError("--known-inductance-sigma: give a non-negative sigma");
    }
    if (!(std::isfinite(k.sigmaR) && k.sigmaR >= 0.0)) {
        throw InputError("--known-resistance-sigma: give a non-negative sigma");
    }
}

}  // namespace

CalibrationOutcome CalibrateReference(const CalibrationRequest& request) {
    CheckKnown(request.known);
    RecordFile file = ReadRecordFile(request.reference, request.column);
    CalibrationOutcome outcome;
    SetupCalibration& c = outcome.calibration;
    c.warnings = file.warnings;
    const AnalysisCall call = PrepareCall(std::move(file), request.conditions);
    auto workspace = std::make_unique<AnalysisWorkspace>();
    RunCall(*workspace, call);
    const circuit::CircuitProblem problem = CircuitProblemOf(*workspace, call);
    outcome.fit = circuit::CalibrateSetup(problem, request.known);
    outcome.verdict = JudgeCircuit(outcome.fit, workspace->settings);
    outcome.fit.waveform.clear();
    if (!IsGoodFit(outcome.verdict)) {
        throw InputError(request.reference + ": the reference cannot calibrate the set-up: its circuit fit with the "
                         "known coil is not good: " + outcome.verdict.text + "; nothing written");
    }
    c.setup = outcome.fit.setup;
    c.fitQuality = outcome.fit.fitQuality;
    if (c.fitQuality > ReferenceFitQualityWarning) {
        char quality[64];
        std::snprintf(quality, sizeof quality, ": fit quality %.3g above %g", c.fitQuality,
                      ReferenceFitQualityWarning);
        c.warnings.push_back(request.reference + quality +
                             ": the model does not describe the reference (a lead inductance, say); the set-up "
                             "may be off");
    }
    c.referenceFile = request.reference;
    c.conditions = ConditionsJson(call, workspace->settings);
    c.known = request.known;
    c.written = UtcNow();
    return outcome;
}

}  // namespace coilfit::toolkit
