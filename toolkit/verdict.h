// The coilfit toolkit: whether a result can be trusted, read off what the
// stages of the exported analysis and the circuit fit found and recorded.
#pragma once

#include <array>
#include <string>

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

// Which analysis a check judges.
enum class CheckedFit { Exported, Circuit, Both };

struct VerdictCheck {
    CheckId id;
    const char* code;      // for programs: "iteration-limit", ...
    CheckedFit fit;
    const char* measures;  // for people and the documentation
    double threshold;      // in the unit `measures` names; 0 where the check has none
};

// Every check with its threshold, in the order they are tried; the first
// that fails gives the verdict.
inline constexpr std::array<VerdictCheck, 14> VerdictChecks{{
    {CheckId::Finite, "non-physical", CheckedFit::Both,
     "L, R, V0, Cx and the error are finite numbers, L and V0 positive", 0.0},
    {CheckId::IterationLimit, "iteration-limit", CheckedFit::Both,
     "the search that gave the result ended by its iteration limit, not by converging", 0.0},
    {CheckId::FirstEstimate, "first-estimate", CheckedFit::Exported,
     "the linear estimate was refused, so the search began at fixed defaults", 0.0},
    {CheckId::Clipping, "clipping", CheckedFit::Both,
     "share of the samples held at the extreme code (the exported fit allows none)", 0.01},
    {CheckId::Range, "range", CheckedFit::Both, "samples per period of the ringing, at least", 450.0},
    {CheckId::Trough, "trough", CheckedFit::Both,
     "the first trough lies inside the record, and its depth below the baseline in noise rms, at least", 5.0},
    {CheckId::Residual, "residual", CheckedFit::Both,
     "rms residual over the noise expected of it (exported: the 11-point average's), at most; a floor of "
     "1e-3 (exported) or 5e-5 (circuit) of the charging voltage",
     3.0},
    {CheckId::V0Pinned, "v0-pinned", CheckedFit::Exported,
     "V0 short of the charging voltage by this share of it, at least (below, it sits on the search bound)", 1e-9},
    {CheckId::V0Vanishing, "v0-vanishing", CheckedFit::Both, "V0 as a share of the charging voltage, at least",
     0.05},
    {CheckId::RAtBound, "r-at-bound", CheckedFit::Both, "R in ohm, at least", 1e-6},
    {CheckId::LoadShare, "load-share", CheckedFit::Both, "Cx as a share of Cs, from 0 to at most", 0.1},
    {CheckId::SwitchInstant, "switch-instant", CheckedFit::Both,
     "samples from the declared discharge index to the switch instant found, within -0.5 to this (circuit fit: "
     "within 50)",
     1.5},
    {CheckId::Offset, "offset", CheckedFit::Exported,
     "baseline before the switch in noise rms, at most (a floor of 1e-4 of the charging voltage)", 3.0},
    {CheckId::Agreement, "agreement", CheckedFit::Exported,
     "difference from the circuit fit in its sigma beyond 0.5 % of L, and 0.05 ohm + 5 % of R, at most "
     "(else imprecise)",
     3.0},
}};

const VerdictCheck& CheckOf(CheckId id);

// Whether the exported result can be trusted, and if not, why.
enum class VerdictKind {
    GoodFit,
    Imprecise,     // every check passed but the agreement with the circuit fit
    PoorFit,
    OutsideRange,  // the record lies outside the measurable range
    RecordTooShort,
    UnknownRate,
    NoChargeVoltage,
    NoPulse,
    NoTrough,
    WindowTooShort,
    NoWeights,
    SimplexRefused,
    ErrorNotANumber,
};

struct Verdict {
    VerdictKind kind = VerdictKind::GoodFit;
    std::string text;              // one line for people, e.g. "poor fit: ..."
    CheckId check = CheckId::None;  // the check that failed
};

// Short stable name of a verdict for programs: "good-fit", "imprecise", ...
const char* VerdictCode(VerdictKind kind);

// Fewest samples the fit window needs, as the estimation stages do.
inline constexpr int MinimumWindowSamples = MinimumSeriesSamples;

// The verdict of the exported analysis that RunCall left in `workspace`,
// with the record's noise, baseline, saturation and switch instant as the
// circuit fit `physical` of the same record found them, and its L and R to
// agree with.
Verdict JudgeAnalysis(const AnalysisWorkspace& workspace, const circuit::CircuitResult& physical);

// Whether the circuit fit can be trusted: "good-fit", "poor-fit",
// "outside-range", or the code of the status that kept it from a result.
struct CircuitVerdict {
    bool good = false;
    std::string code;
    std::string text;              // one line for people
    CheckId check = CheckId::None;  // the check that failed
};

// The circuit fit of a record with the conditions the exported analysis
// derived (`settings`: charging voltage, source capacitor, rate).
CircuitVerdict JudgeCircuit(const circuit::CircuitResult& result, const AnalysisSettings& settings);

// sqrt(bestError) / chargeVoltage: the rms weighted residual over the fit
// window relative to the test's voltage scale; not a number without a fit.
double RelativeResidual(const AnalysisWorkspace& workspace);

}  // namespace coilfit::toolkit
