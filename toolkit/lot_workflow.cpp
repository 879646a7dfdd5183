#include "toolkit/lot_workflow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "lot/lot_report.h"
#include "toolkit/atomic_file.h"
#include "toolkit/record_file.h"
#include "toolkit/record_view.h"

namespace coilfit::toolkit {
namespace {

constexpr const char* InputErrorCode = "input-error";

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r')) ++k;
        const std::size_t start = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r') ++k;
        if (k > start) words.push_back(line.substr(start, k - start));
    }
    return words;
}

// A non-negative number, optionally followed by '%'.
std::optional<double> NonNegative(std::string_view text, std::string_view unit) {
    const std::optional<double> value = ParseEngineering(text, {unit});
    if (!value || *value < 0.0) return std::nullopt;
    return value;
}

std::optional<std::optional<double>> Bound(std::string_view text, std::string_view unit) {
    text = Trim(text);
    if (text.empty() || text == "-") return std::optional<double>();
    const std::optional<double> value = ParseEngineering(text, {unit});
    if (!value) return std::nullopt;
    return value;
}

struct ToleranceKey {
    const char* key;
    lot::ToleranceLimits LimitsFile::*limits;
    const char* unit;
};
constexpr ToleranceKey ToleranceKeys[] = {
    {"tolerance-L", &LimitsFile::toleranceL, "H"},
    {"tolerance-R", &LimitsFile::toleranceR, "ohm"},
    {"tolerance-Cx", &LimitsFile::toleranceCx, "F"},
};

struct PercentKey {
    const char* key;
    std::optional<double> lot::ComparisonLimits::*limit;
};
constexpr PercentKey PercentKeys[] = {
    {lot::EarLimitName, &lot::ComparisonLimits::ear},
    {lot::PeriodLimitName, &lot::ComparisonLimits::period},
    {lot::LLimitName, &lot::ComparisonLimits::L},
    {lot::RLimitName, &lot::ComparisonLimits::R},
};

void ParseSetting(LimitsFile& file, const std::vector<std::string_view>& words, const std::string& where) {
    const std::string_view key = words[0];
    const auto bad = [&](const char* what) { return InputError(where + ": " + std::string(key) + ": " + what); };
    // Frozen limits: kept as written, for the results database's reader.
    if (key.starts_with(FrozenKeyPrefix)) {
        std::string line;
        for (std::string_view w : words) {
            if (!line.empty()) line += ' ';
            line.append(w);
        }
        file.frozen.push_back({line, where});
        return;
    }
    for (const PercentKey& p : PercentKeys) {
        if (key != p.key) continue;
        if (words.size() != 2) throw bad("give one limit in percent");
        const std::optional<double> value = NonNegative(words[1], "%");
        if (!value) throw bad("give a non-negative number of percent");
        file.limits.*p.limit = value;
        return;
    }
    for (const ToleranceKey& s : ToleranceKeys) {
        if (key != s.key) continue;
        if (words.size() != 3) throw bad("give a lower and an upper bound ('-' for none)");
        const auto lower = Bound(words[1], s.unit), upper = Bound(words[2], s.unit);
        if (!lower || !upper) throw bad("give numbers, or '-' for no bound");
        if (*lower && *upper && **lower > **upper) throw bad("the lower bound lies above the upper");
        file.*s.limits = lot::ToleranceLimits{*lower, *upper};
        return;
    }
    if (words.size() != 2) throw bad("give one value");
    if (key == "ear-periods" || key == "lot-sigmas") {
        const std::optional<double> value = ParseEngineering(words[1], {});
        if (!value || !(*value > 0.0)) throw bad("give a positive number");
        (key == "ear-periods" ? file.windowPeriods : file.lotSigmas) = value;
    } else if (key == "robust") {
        file.robust = lot::RobustMethodFromCode(words[1]);
        if (!file.robust) throw bad("give iqr or mad");
    } else {
        throw InputError(
            where + ": unknown setting '" + std::string(key) +
            "'; known: ear, period, L, R, ear-periods, lot-sigmas, robust, tolerance-L, tolerance-R, tolerance-Cx");
    }
}

std::string Caption(const lot::ReportRow& row) {
    std::string caption = row.message;
    if (row.comparison && !row.comparison->failedLimits.empty()) {
        caption += "; failed limits:";
        for (const std::string& name : row.comparison->failedLimits) caption += " " + name;
    }
    if (!row.outlying.empty()) {
        caption += "; outside the lot limits:";
        for (const std::string& name : row.outlying) caption += " " + name;
    }
    return caption;
}

// The curves of one record, analysed again.
lot::FitTrace TraceOf(const BatchRow& row, std::size_t index, const lot::ReportRow& shown, const BatchOptions& options,
                      AnalysisWorkspace& workspace) {
    lot::FitTrace trace;
    trace.row = index;
    trace.name = row.path;
    trace.caption = Caption(shown);
    const AnalysedRecord record =
        AnalyseRecord(workspace, PrepareCall(ReadRecordFile(row.path, options.column), options.conditions));
    AddCurves(trace, ViewOf(row.path, workspace, record));
    if (options.master) {
        trace.master = lot::MasterOverlay(options.master->compared.waveform, ComparedFrom(record, workspace).waveform);
    }
    return trace;
}

std::vector<lot::FitTrace> Traces(const std::vector<BatchRow>& rows, const std::vector<lot::ReportRow>& shown,
                                  const std::vector<std::size_t>& chosen, const BatchOptions& options) {
    std::vector<std::optional<lot::FitTrace>> traces(chosen.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::unique_ptr<AnalysisWorkspace> workspace;
        for (std::size_t k = next++; k < chosen.size(); k = next++) {
            try {
                if (!workspace) workspace = std::make_unique<AnalysisWorkspace>();
                const std::size_t r = chosen[k];
                traces[k] = TraceOf(rows[r], r, shown[r], options, *workspace);
            } catch (const std::exception&) {
                // A record that changed or vanished since the batch keeps its row, without a plot.
            }
        }
    };
    const int jobs = std::clamp(options.jobs, 1, std::max(1, static_cast<int>(chosen.size())));
    std::vector<std::thread> workers;
    for (int j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    std::vector<lot::FitTrace> drawn;
    for (std::optional<lot::FitTrace>& t : traces) {
        if (t) drawn.push_back(std::move(*t));
    }
    return drawn;
}

}  // namespace

void AddComparisonJson(OrderedJson& record, const lot::ComparisonResult& c) {
    const auto number = [](double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); };
    record["comparison"] = {{"status", lot::ComparisonStatusCode(c.status)},
                            {"periodSource", lot::SourceCode(c.periodSource)},
                            {"deltaSource", lot::SourceCode(c.deltaSource)}};
    record["earPercent"] = number(c.earPercent);
    record["periodOffsetPercent"] = number(c.periodOffsetPercent);
    record["deltaLPercent"] = number(c.deltaLPercent);
    record["deltaLSigmaPercent"] = number(c.sigmaDeltaLPercent);
    record["deltaRPercent"] = number(c.deltaRPercent);
    record["deltaRSigmaPercent"] = number(c.sigmaDeltaRPercent);
    record["limits"] = c.limitsChecked ? OrderedJson(c.Passed() ? "pass" : "fail") : OrderedJson(nullptr);
    record["failedLimits"] = c.failedLimits;
}

lot::UnitValues UnitOf(const BatchRow& row, bool exportedVerdict) {
    if (!row.inputError.empty()) return {};
    if (exportedVerdict) return {row.verdict.kind == VerdictKind::GoodFit, row.L, row.R, row.Cx};
    return {row.physicalVerdict.good, row.physical.L, row.physical.R, row.physical.Cx};
}

lot::LotLimits ApplyLotLimits(std::vector<BatchRow>& rows, const lot::LotLimitsOptions& options, bool exportedVerdict) {
    std::vector<lot::UnitValues> units;
    units.reserve(rows.size());
    for (const BatchRow& row : rows) units.push_back(UnitOf(row, exportedVerdict));
    const lot::LotLimits limits = lot::ComputeLotLimits(units, options);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        rows[k].lotJudged = units[k].goodFit;
        rows[k].outlying = lot::OutlyingQuantities(units[k], limits);
    }
    return limits;
}

LimitsFile ParseLimitsFile(std::string_view text, const std::string& path) {
    LimitsFile file;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> words = Words(line);
        if (!words.empty()) ParseSetting(file, words, path + ":" + std::to_string(number));
    }
    return file;
}

LimitsFile ReadLimitsFile(const std::string& path) {
    return ParseLimitsFile(ReadInputFile(path, MaxSettingsFileBytes, "a limits file"), path);
}

lot::ToleranceLimits ParseToleranceLimits(std::string_view text, const char* option, std::string_view unit) {
    const std::size_t comma = text.find(',');
    const auto bad = [&] {
        return InputError(std::string(option) + " '" + std::string(text) +
                          "': give LOWER,UPPER (either may be left empty), lower not above upper");
    };
    if (comma == std::string_view::npos) throw bad();
    const auto lower = Bound(text.substr(0, comma), unit), upper = Bound(text.substr(comma + 1), unit);
    if (!lower || !upper || (*lower && *upper && **lower > **upper)) throw bad();
    return lot::ToleranceLimits{*lower, *upper};
}

std::vector<lot::ReportRow> ReportRows(const std::vector<BatchRow>& rows, bool exportedVerdict) {
    std::vector<lot::ReportRow> shown(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const BatchRow& row = rows[k];
        lot::ReportRow& r = shown[k];
        r.name = row.path;
        const lot::UnitValues unit = UnitOf(row, exportedVerdict);
        if (!row.inputError.empty()) {
            r.verdict = InputErrorCode;
            r.message = row.inputError;
        } else if (exportedVerdict) {
            r.verdict = VerdictCode(row.verdict.kind);
            r.message = row.verdict.text;
        } else {
            r.verdict = row.physicalVerdict.code;
            r.message = row.physicalVerdict.text;
        }
        r.goodFit = unit.goodFit;
        r.L = unit.L, r.R = unit.R, r.Cx = unit.Cx;
        r.comparison = row.comparison;
        r.lotJudged = row.lotJudged;
        r.outlying = row.outlying;
    }
    return shown;
}

void WriteLotReportFile(const std::string& path, const std::vector<BatchRow>& rows, const LotSummary& summary,
                        const BatchOptions& options, int maxFitPlots) {
    lot::LotReport report;
    report.title = "coilfit lot report: " + std::to_string(rows.size()) + (rows.size() == 1 ? " record" : " records");
    report.rows = ReportRows(rows, options.exportedVerdict);
    report.fit = options.exportedVerdict ? "exported analysis" : "circuit fit";
    if (options.master) {
        const MasterRecord& m = *options.master;
        report.master =
            lot::MasterSummary{m.path,
                               options.exportedVerdict ? m.record.verdict.text : m.record.physicalVerdict.text,
                               m.L,
                               m.R,
                               m.compared.circuit.usable ? "circuit fit" : "exported analysis",
                               options.exportedVerdict ? m.record.exported.L : m.record.physical.L,
                               options.exportedVerdict ? m.record.exported.R : m.record.physical.R,
                               options.comparison};
    }
    report.lotLimits = summary.lotLimits;
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // An unreadable record has nothing to draw.
        if (!lot::NeedsAttention(report.rows[k]) || !rows[k].inputError.empty()) continue;
        if (static_cast<int>(chosen.size()) < std::max(maxFitPlots, 0)) {
            chosen.push_back(k);
        } else {
            ++report.tracesLeftOut;
        }
    }
    report.traces = Traces(rows, report.rows, chosen, options);
    WriteFileAtomically(path, [&](std::ostream& out) { lot::WriteLotReport(out, report); });
}

}  // namespace coilfit::toolkit
