// The coilfit toolkit: what an analysis reports, for people and for programs.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/analysis.h"
#include "toolkit/record_view.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::toolkit {

using OrderedJson = nlohmann::ordered_json;

// The one answer of an analysis: the coil's L and R, with their sigmas, by
// the fit in force and its verdict.
struct Answer {
    JudgedFit fit = JudgedFit::Circuit;
    bool values = false;  // the fit gave values
    double L = 0.0, sigmaL = 0.0, R = 0.0, sigmaR = 0.0;  // H, ohm; the exported fit has no sigmas (NaN)
    const Verdict* verdict = nullptr;
};

Answer AnswerOf(const ExportedResult& exported, const Verdict& verdict, const circuit::CircuitResult& physical,
                const Verdict& physicalVerdict, JudgedFit fit);

inline Answer AnswerOf(const AnalysedRecord& record, JudgedFit fit) {
    return AnswerOf(record.exported, record.verdict, record.physical, record.physicalVerdict, fit);
}

// "L 99.02783 ± 0.0041 µH, R 0.6120716 ± 0.00062 Ω by the circuit fit: good
// fit, values usable", in one line.
std::string AnswerText(const Answer& answer);

// {fit, L, sigmaL, R, sigmaR, verdict, usable}: SI units, null where the fit
// gave no value; verdict is the verdict's code.
OrderedJson AnswerJson(const Answer& answer);

// Why the exported result disagrees with a good circuit fit, in one line;
// empty when it agrees or there is nothing to compare.
std::string DisagreementText(const AnalysedRecord& record);

// One analysis for programs: file, the answer, conditions, the exported
// result (SI units), relative residual, verdict, the circuit fit
// ("physical") and the trace of every stage under its workspace field names.
OrderedJson AnalysisJson(const std::string& path, const AnalysedRecord& record, const AnalysisWorkspace& workspace,
                         JudgedFit fit = JudgedFit::Circuit);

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

// One analysis for people: the answer by `fit`; the record and its
// conditions; the circuit fit's values with their sigmas and its verdict;
// then the exported call's L, R, V0, Cx in µH, Ω, V, pF, its fit error,
// iterations and verdict, and why it disagrees with the circuit fit (with
// `explain`, every stage's landmarks and estimates as well).
void WriteAnalysisText(std::ostream& out, const std::string& path, const AnalysedRecord& record,
                       const AnalysisWorkspace& workspace, bool explain, JudgedFit fit = JudgedFit::Circuit);

// ---- tables ----------------------------------------------------------------

// How a CSV table is written for the program that reads it: the default for
// programs (',' and '.'), or for spreadsheets set to a decimal-comma locale
// (';', ',' and a UTF-8 byte-order mark, by which they know the encoding).
struct CsvStyle {
    char separator = ',';
    char decimalMark = '.';
    bool byteOrderMark = false;
};

inline constexpr CsvStyle DecimalCommaCsv{';', ',', true};

// "plain" or "decimal-comma"; nothing for another name.
std::optional<CsvStyle> CsvStyleFromCode(std::string_view code);

// The units of a table's numbers: SI base units in 17 digits, which read
// back to the same double, or engineering units (µH, Ω, pF, µs) with as many
// digits as the quantity has meaning.
enum class TableUnits { Si, Engineering };

// "si" or "engineering"; nothing for another name.
std::optional<TableUnits> TableUnitsFromCode(std::string_view code);

struct TableStyle {
    CsvStyle csv;
    TableUnits units = TableUnits::Si;
};

// A field as the style writes it: quoted where it holds the separator, a
// quote or a line end.
std::string CsvText(std::string_view text, const CsvStyle& style);

// A number as the style writes it: in 17 digits (`digits` 0), or that many
// significant digits, with the style's decimal mark; empty when not finite.
std::string CsvNumber(double value, const CsvStyle& style, int digits = 0);

// The start of a table in the style: its byte-order mark, if it has one.
void WriteCsvStart(std::ostream& out, const CsvStyle& style);

// CSV of index, time from the discharge index (s; µs in engineering units),
// measured, smoothed (the 11-point average that the exported model is fitted
// to), the exported fit and the circuit fit (V), one row per sample. The time
// column is empty when the rate is unknown, a fit's where it has no value.
void WriteWaveformCsv(std::ostream& out, const RecordView& view, const TableStyle& style = {});

}  // namespace coilfit::toolkit
