/*
 * Calibrates the set-up from records of a coil whose L and R are known. Each record is read,
 * analysed and turned into a circuit problem; the problems are then fitted together, and each fit
 * is judged before its set-up is recorded. The vectors of calls, workspaces, problems and fits run
 * parallel to the references, and the second loop relies on that shared index. A refusal leaves as
 * InputError, so the caller gets either a complete outcome or none.
 */
#include "toolkit/calibration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "circuit/setup_calibration.h"
#include "toolkit/analysis.h"
#include "toolkit/atomic_file.h"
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
    // The format gives 20 characters for a four-digit year, plus the terminator, which fits the 32
    // bytes.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Runs before a record is read, so a bad option costs no analysis. NaN and infinity are refused
// along with wrong signs; L must exceed 0, while R and both sigmas may be 0.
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
    if (request.references.empty()) throw InputError("calibrate: give the record of the reference coil");
    // One record twice would count its noise twice and halve the set-up's variance.
    for (std::size_t a = 0; a < request.references.size(); ++a) {
        // Starting at a + 1 compares each pair once and no record with itself.
        for (std::size_t b = a + 1; b < request.references.size(); ++b) {
            if (SameFile(request.references[a], request.references[b])) {
                throw InputError(request.references[b] + ": the same record as " + request.references[a] +
                                 "; give each record of the reference once");
            }
        }
    }
    CalibrationOutcome outcome;
    SetupCalibration& c = outcome.calibration;
    std::vector<AnalysisCall> calls;
    // Held by pointer, so a workspace keeps its address while the vector grows.
    std::vector<std::unique_ptr<AnalysisWorkspace>> workspaces;
    std::vector<circuit::CircuitProblem> problems;
    for (const std::string& reference : request.references) {
        RecordFile file = ReadRecordFile(reference, request.column);
        // The warnings are copied first, because the next statement moves the file away.
        c.warnings.insert(c.warnings.end(), file.warnings.begin(), file.warnings.end());
        calls.push_back(PrepareCall(std::move(file), request.conditions));
        workspaces.push_back(std::make_unique<AnalysisWorkspace>());
        RunCall(*workspaces.back(), calls.back());
        problems.push_back(CircuitProblemOf(*workspaces.back(), calls.back()));
    }
    circuit::CombinedSetup combined = circuit::CalibrateSetupFrom(problems, request.known);
    for (std::size_t k = 0; k < combined.fits.size(); ++k) {
        const std::string& reference = request.references[k];
        circuit::CircuitResult& fit = combined.fits[k];
        const Verdict verdict = JudgeCircuit(fit, workspaces[k]->settings);
        // Dropped after the verdict, which is given the complete fit, so the outcome does not
        // carry the waveforms.
        fit.waveform.clear();
        if (!IsGoodFit(verdict)) {
            throw InputError(reference + ": the reference cannot calibrate the set-up: its circuit fit with the "
                             "known coil is not good: " + verdict.text + "; nothing written");
        }
        if (fit.fitQuality > ReferenceFitQualityWarning) {
            char quality[64];
            std::snprintf(quality, sizeof quality, ": fit quality %.3g above %g", fit.fitQuality,
                          ReferenceFitQualityWarning);
            c.warnings.push_back(reference + quality +
                                 ": the model does not describe the reference (a lead inductance, say); the set-up "
                                 "may be off");
        }
        // A larger value is a worse fit, so the running maximum lets the worst record speak for
        // the calibration.
        c.fitQuality = std::max(c.fitQuality, fit.fitQuality);
        c.records.push_back({reference, ConditionsJson(calls[k], workspaces[k]->settings), fit.setup, fit.fitQuality});
        outcome.verdicts.push_back(verdict);
    }
    c.setup = combined.setup;
    c.chiSquare = combined.chiSquare;
    c.degreesOfFreedom = combined.degreesOfFreedom;
    // With 2 degrees of freedom the limit is 9.2: a chi-square of 12 warns and reports a widening
    // of sqrt(12 / 2), about 2.45. The test for more than 0 also keeps that division from dividing
    // by zero.
    if (c.degreesOfFreedom > 0 && c.chiSquare > ReferenceDisagreement * c.degreesOfFreedom) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the records of the reference disagree on the set-up beyond their noise (chi-square %.3g on "
                      "%d degrees of freedom); its sigma is widened by %.3g",
                      c.chiSquare, c.degreesOfFreedom, std::sqrt(c.chiSquare / c.degreesOfFreedom));
        c.warnings.push_back(text);
    }
    c.referenceFile = c.records.front().file;
    c.conditions = c.records.front().conditions;
    c.known = request.known;
    c.written = UtcNow();
    // Moved last, since the loop above works on these fits in place.
    outcome.fits = std::move(combined.fits);
    return outcome;
}

}  // namespace coilfit::toolkit
