// The coilfit toolkit: what an analysis reports, for people and for programs.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/analysis.h"
#include "toolkit/record_view.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

using OrderedJson = nlohmann::ordered_json;

// One analysis for programs: file, conditions, the exported result (SI
// units), relative residual, verdict, the circuit fit ("physical") and the
// trace of every stage under its workspace field names.
OrderedJson AnalysisJson(const std::string& path, const AnalysedRecord& record, const AnalysisWorkspace& workspace);

// The circuit fit for programs: L, R, Cx, V0 (SI units), their sigmas, the
// L-R correlation, front end, offset, switch delay, noise, fit quality,
// Values are null when the fit gave none; the
// iterations, status, verdict and the set-up it used.
OrderedJson PhysicalJson(const circuit::CircuitResult& result, const Verdict& verdict, const Setup& setup = {});

// The conditions of a record's call, as the workspace derived them.
OrderedJson ConditionsJson(const AnalysisCall& call, const AnalysisSettings& settings);

// Text as a terminal shows it without taking it for commands: control
// characters (C0 but tab and line end, DEL, C1) and bytes that are not
// UTF-8 become \xHH (C1 as \u0080 to \u009f), so that a file name cannot
// set the title or clear the screen. For names and messages in text
// output; JSON and CSV quote by their own rules.
std::string Printable(std::string_view text);

// JSON text with every floating-point number in 17 significant digits, so
// that it reads back to the same double; not-a-number and infinities, which
// JSON cannot hold, are written as null.
void WriteJson(std::ostream& out, const OrderedJson& value);

// A double in 17 significant digits.
std::string RoundTrip(double value);

// One analysis for people: conditions; the exported analysis' L, R, V0, Cx in
// µH, Ω, V, pF, its fit error, iterations and verdict (with `explain`, every
// stage's landmarks and estimates as well); then the circuit fit's values
// with their sigmas and its verdict.
void WriteAnalysisText(std::ostream& out, const std::string& path, const AnalysedRecord& record,
                       const AnalysisWorkspace& workspace, bool explain);

// CSV of index, time (s), measured, smoothed (the 11-point average that the
// model is fitted to) and fitted value (V), one row per sample. The time
// column is empty when the rate is unknown.
void WriteWaveformCsv(std::ostream& out, const RecordView& view);

}  // namespace coilfit::toolkit
