// The coilfit toolkit: whether a result can be trusted, read off what the
// stages of the exported analysis and the circuit fit found and recorded.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

// The checks a fit must pass to be a good fit, each a row of VerdictChecks.
enum class CheckId {
    None,               // every check passed
    Finite,             // the result holds finite numbers, L and V0 positive
    IterationLimit,     // the search stopped at its iteration limit
    FirstEstimate,      // the linear estimate refused: the search started from fixed defaults
    Residual,           // the rms residual against the record's own noise
    V0Pinned,           // V0 held at the charging voltage, the bound of the search
    V0Vanishing,        // V0 a small share of the charging voltage
    RAtBound,           // R at the lower bound of the search, or not positive
    LoadShare,          // Cx beyond a plausible share of Cs, or negative
    Trough,             // the first trough inside the record and deeper than the noise
    Range,              // enough samples per period of the ringing
    SwitchInstant,      // the declared discharge index where the circuit fit found the switch
    Clipping,           // samples held at the instrument's extreme code
    Offset,             // the baseline before the switch, against the noise
    Agreement,          // the exported L and R against the circuit fit's, within its uncertainty
};

// Whether a result can be trusted, and if not, why: the verdict of either fit.
enum class VerdictKind {
    GoodFit,
    Imprecise,     // exported only: every check passed but the agreement with the circuit fit
    PoorFit,
    OutsideRange,  // the record lies outside the measurable range
    // The exported analysis' stages refused the record:
    RecordTooShort,
    UnknownRate,
    NoChargeVoltage,
    NoPulse,
    NoTrough,
    WindowTooShort,
    NoWeights,
    SimplexRefused,
    ErrorNotANumber,
    // The circuit fit's statuses other than a fit (RecordTooShort is shared):
    InvalidConditions,
    NoRinging,
    TooFewSamplesPerPeriod,
    NoConvergence,
    NonFiniteResult,
};

// What a verdict adds without changing it: something about the test
// itself that a good fit does not excuse.
struct VerdictWarning {
    std::string code;  // for programs: "amplitude-off-target"
    std::string text;  // for people
};

struct Verdict {
    VerdictKind kind = VerdictKind::GoodFit;
    CheckId check = CheckId::None;  // the check that failed
    std::string text;               // one line for people, e.g. "poor fit (load-share): ..."
    // Outside the measurable range only: every check that does not bound the
    // range passed, so the values stand, with their sigmas, beyond the range
    // the instrument is stated for.
    bool soundOutsideRange = false;
    std::vector<VerdictWarning> warnings{};  // the circuit fit's; empty when none
};

// A pulse whose charge, read with a calibrated set-up, lies this many sigma
// and this share away from the declared charge is amplitude-off-target: a
// charger or switch fault. Only where the record shows it, though: the fit
// at the declared charge leaves a misfit that the charge read removes, that
// charge brings the fit within the noise, and a loss the lumped coil lacks
// removes no more. A coil the model does not describe (core loss, skin
// effect, a lead) shifts the gain of the lumped fit as a short charge does;
// its amplitude is not judged.
inline constexpr double AmplitudeOffTargetSigmas = 3.0;
inline constexpr double AmplitudeOffTargetShare = 0.005;
// The declared charge must leave at least this share more residual variance
// than the charge read.
inline constexpr double AmplitudeMisfitShare = 0.05;
// Residual variance within this share of the noise's is the noise: about
// what the samples before the switch tell of it.
inline constexpr double AmplitudeNoiseAllowance = 0.1;
// The drop of chi-square by which the loss earns its place: five sigma of
// one parameter.
inline constexpr double AmplitudeLossEarned = 25.0;
inline constexpr const char* AmplitudeOffTargetCode = "amplitude-off-target";
inline constexpr const char* AmplitudeNotJudgedCode = "amplitude-not-judged";

// The warning of a circuit fit whose pulse missed its declared charge, if
// it did; where its amplitude reads off target but the record does not show
// it, the warning that the amplitude was not judged, and why.
std::optional<VerdictWarning> AmplitudeWarning(const circuit::CircuitResult& result);

// Short stable name of a verdict for programs: "good-fit", "imprecise", ...
const char* VerdictCode(VerdictKind kind);

inline bool IsGoodFit(const Verdict& verdict) { return verdict.kind == VerdictKind::GoodFit; }

// Whether the verdict's values may be used as the coil's: a good fit, or one
// outside the measurable range that passed every other check.
inline bool IsUsable(const Verdict& verdict) {
    return IsGoodFit(verdict) || (verdict.kind == VerdictKind::OutsideRange && verdict.soundOutsideRange);
}

// What the verdict says of its values, for people: "values usable", "values
// usable, outside the stated range" or "values not usable".
const char* UsabilityText(const Verdict& verdict);

// The verdict without its reasons: "good fit", "outside the measurable range
// (range)", "no-ringing", for one line that leads a report.
std::string VerdictHeadline(const Verdict& verdict);

// Which fit a lot, a master and an exit status judge by.
enum class JudgedFit { Circuit, Exported };

// "circuit fit" or "exported analysis", as the summary and the report name it.
const char* JudgedFitName(JudgedFit fit);

// ---- the table of checks ---------------------------------------------------------

// How a threshold is written for people: a plain number, a share in percent,
// ohms, or samples.
enum class ThresholdUnit { Plain, Share, Ohm, Samples };

struct Threshold {
    const char* name = nullptr;  // what it bounds; null for an unused entry
    double value = 0.0;
    ThresholdUnit unit = ThresholdUnit::Plain;
};

inline constexpr int MaxThresholds = 4;
using Thresholds = std::array<Threshold, MaxThresholds>;

// What the checks of the exported result read: the workspace of its
// analysis and the circuit fit of the same record, whose measurements of the
// record's noise, baseline, saturation and switch instant they use.
struct ExportedFacts {
    const AnalysisWorkspace& workspace;
    const circuit::CircuitResult& physical;
    const Verdict& physicalVerdict;
    double noise;  // V rms, at least the noise floor
};

// What the checks of the circuit fit read: its result and the conditions
// the exported analysis derived (charging voltage, source capacitor, rate).
struct CircuitFacts {
    const circuit::CircuitResult& result;
    const AnalysisSettings& settings;
    double noise;  // V rms, at least the noise floor
};

// A check of one fit with the thresholds of its row: what failed, for
// people, or nothing when the fit passes.
using ExportedCheck = std::optional<std::string> (*)(const ExportedFacts&, const Thresholds&);
using CircuitCheck = std::optional<std::string> (*)(const CircuitFacts&, const Thresholds&);

struct VerdictCheck {
    CheckId id;
    const char* code;      // for programs: "iteration-limit", ...
    const char* measures;  // for people and the documentation
    VerdictKind failsAs;   // the verdict when the check fails
    Thresholds thresholds;
    ExportedCheck exported;  // null where the check does not judge the exported result
    CircuitCheck circuit;    // null where it does not judge the circuit fit
};

inline constexpr std::size_t VerdictCheckCount = 14;

// Every check with its thresholds and its functions, in the order they are
// tried; the first that fails gives the verdict.
extern const std::array<VerdictCheck, VerdictCheckCount> VerdictChecks;

const VerdictCheck& CheckOf(CheckId id);

// ---- verdicts -----------------------------------------------------------------------

// Fewest samples the fit window needs, as the estimation stages do.
inline constexpr int MinimumWindowSamples = MinimumSeriesSamples;

// The circuit fit of a record with the conditions the exported analysis
// derived (`settings`: charging voltage, source capacitor, rate): a good
// fit, poor, outside the range, or the status that kept it from a result.
Verdict JudgeCircuit(const circuit::CircuitResult& result, const AnalysisSettings& settings);

// The verdict of the exported analysis that RunCall left in `workspace`,
// with the record's noise, baseline, saturation and switch instant as the
// circuit fit `physical` of the same record found them, and its L and R to
// agree with.
Verdict JudgeAnalysis(const AnalysisWorkspace& workspace, const circuit::CircuitResult& physical);

// sqrt(bestError) / chargeVoltage: the rms weighted residual over the fit
// window relative to the test's voltage scale; not a number without a fit.
double RelativeResidual(const AnalysisWorkspace& workspace);

}  // namespace coilfit::toolkit
