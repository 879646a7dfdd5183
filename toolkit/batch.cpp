#include "toolkit/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "toolkit/lot_workflow.h"
#include "toolkit/record_file.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

constexpr double MicroHenryPerHenry = 1e6;
constexpr auto ProgressInterval = std::chrono::milliseconds(100);

void AnalyseRow(std::size_t index, BatchRow& row, AnalysisWorkspace& workspace, const BatchOptions& options) {
    try {
        RecordFile file = ReadRecordFile(row.path, options.column);
        row.warnings = file.warnings;
        AnalysedRecord record = AnalyseRecord(workspace, PrepareCall(std::move(file), options.conditions), options.circuit);
        if (options.master) {
            row.comparison = lot::CompareWithMaster(options.master->compared, ComparedFrom(record, workspace),
                                                    options.comparison);
        }
        if (options.analysed) options.analysed(index, row.path, record, workspace, row.comparison);
        FillRow(row, std::move(record), workspace, options.keepAnalyses);
    } catch (const InputError& e) {
        row.inputError = e.what();
    } catch (const std::bad_alloc&) {
        row.inputError = row.path + ": out of memory";
    }
}

// Takes the next unclaimed index until none is left.
void Work(std::size_t count, int worker, const ParallelWork& work, std::atomic<std::size_t>& next,
          std::atomic<int>& done, std::mutex& mutex, std::condition_variable& finished) {
    for (std::size_t k = next++; k < count; k = next++) {
        work(k, worker);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
        }
        finished.notify_one();
    }
}

OrderedJson SpreadJson(const LotSpread& spread) {
    if (spread.count == 0) return OrderedJson{{"count", 0}};
    return OrderedJson{{"count", spread.count},
                       {"median", spread.median},
                       {"deviation", spread.deviation},
                       {"minimum", spread.minimum},
                       {"maximum", spread.maximum}};
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string CsvNumber(double value) { return std::isfinite(value) ? RoundTrip(value) : std::string(); }

std::string Significant(double value, int digits = 5) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// The verdict the lot's counts in force follow, as the summary names it.
const char* JudgedBy(const LotSummary& summary) { return JudgedFitName(summary.judgedFit); }

void WriteSpreadLine(std::ostream& out, const char* label, const LotSpread& spread, double scale, const char* unit) {
    out << label;
    if (spread.count == 0) {
        out << "no good fit\n";
        return;
    }
    const std::string u = std::string(" ") + unit;
    out << "median " << Significant(spread.median * scale) << u << ", spread " << Significant(spread.deviation * scale, 3)
        << u << " (1 sigma, " << Significant(100.0 * spread.deviation / spread.median, 3) << " %), range "
        << Significant(spread.minimum * scale) << " to " << Significant(spread.maximum * scale) << u << '\n';
}

// ---- the lot's comparison and limits -----------------------------------------

constexpr const char* LotCsvHeader =
    "ear_percent,period_offset_percent,delta_L_percent,delta_R_percent,limits,failed_limits,lot_outlier,"
    "delta_L_sigma_percent,delta_R_sigma_percent";

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

const char* LimitsVerdict(const lot::ComparisonResult& c) { return c.Passed() ? "pass" : "fail"; }

void WriteLotCsvFields(std::ostream& out, const BatchRow& row) {
    const std::optional<lot::ComparisonResult>& c = row.comparison;
    if (c) {
        out << ',' << CsvNumber(c->earPercent) << ',' << CsvNumber(c->periodOffsetPercent) << ','
            << CsvNumber(c->deltaLPercent) << ',' << CsvNumber(c->deltaRPercent) << ','
            << (c->limitsChecked ? LimitsVerdict(*c) : "") << ',' << CsvField(JoinNames(c->failedLimits));
    } else {
        out << ",,,,,,";
    }
    out << ',' << (row.lotJudged ? (row.outlying.empty() ? "false" : "true") : "");
    if (c) {
        out << ',' << CsvNumber(c->sigmaDeltaLPercent) << ',' << CsvNumber(c->sigmaDeltaRPercent);
    } else {
        out << ",,";
    }
}

OrderedJson NumberOrNull(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

void AddLotJson(OrderedJson& record, const BatchRow& row) {
    if (row.comparison) AddComparisonJson(record, *row.comparison);
    if (row.lotJudged) {
        record["lotOutlier"] = !row.outlying.empty();
        record["outlyingQuantities"] = row.outlying;
    }
}

OrderedJson OptionalJson(const std::optional<double>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void AddLotSummaryJson(OrderedJson& lot, const LotSummary& summary) {
    if (summary.master) {
        lot["master"] = {{"file", summary.master->path}, {"L", summary.master->L}, {"R", summary.master->R}};
    }
    if (summary.comparison) {
        const lot::ComparisonLimits& l = summary.comparison->limits;
        lot["limits"] = {{"windowPeriods", summary.comparison->windowPeriods},
                         {"earPercent", OptionalJson(l.ear)},
                         {"periodOffsetPercent", OptionalJson(l.period)},
                         {"deltaLPercent", OptionalJson(l.L)},
                         {"deltaRPercent", OptionalJson(l.R)}};
        lot["limitsChecked"] = summary.limitsChecked;
        lot["passes"] = summary.passes;
        lot["fails"] = summary.fails;
    }
    if (summary.lotLimits) {
        const lot::LotLimits& limits = *summary.lotLimits;
        OrderedJson json{{"method", lot::RobustMethodCode(limits.pat.method)}, {"sigmas", limits.pat.sigmas}};
        for (const lot::LotQuantity& q : lot::LotQuantities) {
            const lot::PatLimits& p = limits.*q.limits;
            OrderedJson entry{{"status", lot::PatStatusCode(p.status)},
                              {"count", p.spread.count},
                              {"median", NumberOrNull(p.spread.median)},
                              {"robustSigma", NumberOrNull(p.spread.sigma)}};
            if (p.status == lot::PatStatus::Computed) {
                entry["lower"] = p.lower;
                entry["upper"] = p.upper;
                entry["lowerClipped"] = p.lowerClipped;
                entry["upperClipped"] = p.upperClipped;
            }
            json[q.name] = std::move(entry);
        }
        lot["lotLimits"] = std::move(json);
        lot["outliers"] = summary.outliers;
    }
}

void WriteLotLimitsSummary(std::ostream& out, const LotSummary& summary) {
    if (summary.master) out << "master      " << Printable(summary.master->path) << '\n';
    if (summary.comparison && summary.limitsChecked > 0) {
        out << "limits      " << summary.passes << " passed, " << summary.fails << " failed\n";
    }
    if (!summary.lotLimits) return;
    const lot::LotLimits& limits = *summary.lotLimits;
    out << "lot limits  median \u00b1 " << Significant(limits.pat.sigmas, 3) << " robust sigma ("
        << lot::RobustMethodCode(limits.pat.method) << "): " << summary.outliers << " outliers\n";
    for (const lot::LotQuantity& q : lot::LotQuantities) {
        const lot::PatLimits& p = limits.*q.limits;
        out << "  " << q.name << std::string(10 - std::string(q.name).size(), ' ');
        if (p.status != lot::PatStatus::Computed) {
            out << "not computed: " << p.spread.count << " good fits\n";
            continue;
        }
        const double k = q.displayScale;
        out << Significant(p.lower * k, 6) << (p.lowerClipped ? " (tolerance)" : "") << " to "
            << Significant(p.upper * k, 6) << (p.upperClipped ? " (tolerance)" : "") << ' ' << q.unit << " (median "
            << Significant(p.spread.median * k, 6) << ", sigma " << Significant(p.spread.sigma * k, 3) << ")\n";
    }
}

}  // namespace

void FillRow(BatchRow& row, AnalysedRecord record, const AnalysisWorkspace& workspace, bool keepAnalysis) {
    row.exported = record.exported;
    row.relativeResidual = record.relativeResidual;
    row.verdict = record.verdict;
    if (keepAnalysis) row.analysis = AnalysisJson(row.path, record, workspace);
    // A lot keeps one row per record: no waveforms.
    record.physical.waveform = std::vector<double>();
    row.physical = std::move(record.physical);
    row.physicalVerdict = std::move(record.physicalVerdict);
}

void ForEachParallel(std::size_t count, int jobs, const ParallelWork& work, const BatchProgress& progress,
                     const WorkerStarter& startWorker, int* workersStarted) {
    const int total = static_cast<int>(count);
    const int wanted = std::clamp(jobs, 1, std::max(total, 1));
    std::atomic<std::size_t> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int j = 0; j < wanted; ++j) {
        const auto run = [&, j] { Work(count, j, work, next, done, mutex, finished); };
        try {
            workers.push_back(startWorker ? startWorker(run) : std::thread(run));
        } catch (const std::system_error&) {
            break;  // the work runs on the threads that did start
        }
    }
    if (workersStarted) *workersStarted = std::max(1, static_cast<int>(workers.size()));
    if (workers.empty()) Work(count, 0, work, next, done, mutex, finished);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (done < total) {
            const int seen = done;
            lock.unlock();
            if (progress) progress(seen, total);
            lock.lock();
            finished.wait_for(lock, ProgressInterval, [&] { return done != seen; });
        }
    }
    for (std::thread& worker : workers) worker.join();
    if (progress) progress(total, total);
}

std::vector<BatchRow> RunBatch(const std::vector<std::string>& paths, const BatchOptions& options,
                               const BatchProgress& progress, int* workersStarted) {
    std::vector<BatchRow> rows(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) rows[k].path = paths[k];
    // One workspace serves all of a worker's records, since every analysis
    // resets it first (and clears only what the last one touched).
    std::vector<std::unique_ptr<AnalysisWorkspace>> workspaces(static_cast<std::size_t>(std::max(options.jobs, 1)));
    const auto analyse = [&](std::size_t k, int worker) {
        std::unique_ptr<AnalysisWorkspace>& workspace = workspaces[static_cast<std::size_t>(worker)];
        try {
            if (!workspace) workspace = std::make_unique<AnalysisWorkspace>();
            AnalyseRow(k, rows[k], *workspace, options);
        } catch (const std::bad_alloc&) {
            rows[k].inputError = rows[k].path + ": out of memory";
        } catch (const std::exception& e) {
            // Whatever went wrong stays in this record's row; the lot goes on.
            rows[k].inputError = rows[k].path + ": " + e.what();
        }
        // A record that could not be analysed is still judged: every limit fails.
        if (options.master && !rows[k].comparison) {
            rows[k].comparison = lot::CompareWithMaster(options.master->compared, {}, options.comparison);
        }
    };
    ForEachParallel(rows.size(), options.jobs, analyse, progress, options.startWorker, workersStarted);
    return rows;
}

LotSpread SpreadOf(std::vector<double> values) {
    LotSpread spread;
    spread.count = static_cast<int>(values.size());
    if (values.empty()) return spread;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    spread.deviation = values.size() > 1 ? std::sqrt(squares / static_cast<double>(values.size() - 1)) : 0.0;
    const auto [minimum, maximum] = std::minmax_element(values.begin(), values.end());
    spread.minimum = *minimum;
    spread.maximum = *maximum;
    spread.median = Median(values);
    return spread;
}

namespace {

// Poor, imprecise and outside the measurable range are results, though not
// trustworthy ones; every other verdict but a good fit leaves none.
void Count(VerdictKind kind, VerdictCounts& counts) {
    if (kind == VerdictKind::GoodFit) {
        ++counts.goodFits;
    } else if (kind == VerdictKind::PoorFit || kind == VerdictKind::Imprecise || kind == VerdictKind::OutsideRange) {
        ++counts.poorFits;
    } else {
        ++counts.withoutResult;
    }
}

}  // namespace

LotSummary SummariseLot(const std::vector<BatchRow>& rows, JudgedFit fit) {
    LotSummary summary;
    summary.judgedFit = fit;
    std::vector<double> L;
    std::vector<double> R;
    std::vector<double> physicalL;
    std::vector<double> physicalR;
    for (const BatchRow& row : rows) {
        ++summary.records;
        if (!row.inputError.empty()) {
            ++summary.unreadable;
        } else {
            Count(row.verdict.kind, summary.exported);
            Count(row.physicalVerdict.kind, summary.circuit);
            if (IsGoodFit(row.verdict)) {
                L.push_back(row.exported.L);
                R.push_back(row.exported.R);
            }
            if (IsGoodFit(row.physicalVerdict)) {
                physicalL.push_back(row.physical.L);
                physicalR.push_back(row.physical.R);
            }
        }
        if (row.comparison && row.comparison->limitsChecked) {
            ++summary.limitsChecked;
            ++(row.comparison->Passed() ? summary.passes : summary.fails);
        }
        if (!row.outlying.empty()) ++summary.outliers;
    }
    const VerdictCounts& inForce = fit == JudgedFit::Exported ? summary.exported : summary.circuit;
    summary.goodFits = inForce.goodFits;
    summary.poorFits = inForce.poorFits;
    summary.withoutResult = inForce.withoutResult;
    summary.goodCircuitFits = summary.circuit.goodFits;
    summary.L = SpreadOf(std::move(L));
    summary.R = SpreadOf(std::move(R));
    summary.physicalL = SpreadOf(std::move(physicalL));
    summary.physicalR = SpreadOf(std::move(physicalR));
    return summary;
}

void WriteBatchCsv(std::ostream& out, const std::vector<BatchRow>& rows, JudgedFit fit) {
    out << "file,verdict,verdict_check,exported_verdict,physical_verdict,"
           "L_H,R_ohm,V0_V,Cx_F,error_V2,iterations,relative_residual,message,"
           "physical_L_H,physical_R_ohm,physical_sigma_L_H,physical_sigma_R_ohm,physical_Cx_F,physical_fit_quality,"
        << LotCsvHeader << '\n';
    for (const BatchRow& row : rows) {
        out << CsvField(row.path) << ',';
        if (!row.inputError.empty()) {
            // Nothing was analysed: no verdict of either fit, no values.
            out << InputErrorCode << ",,,,,,,,,,," << CsvField(row.inputError) << ",,,,,,";
            WriteLotCsvFields(out, row);
            out << '\n';
            continue;
        }
        const Verdict& inForce = InForce(row, fit).verdict;
        const ExportedResult& e = row.exported;
        out << VerdictCode(inForce.kind) << ',' << (inForce.check == CheckId::None ? "" : CheckOf(inForce.check).code)
            << ',' << VerdictCode(row.verdict.kind) << ',' << VerdictCode(row.physicalVerdict.kind) << ','
            << CsvNumber(e.L) << ',' << CsvNumber(e.R) << ',' << CsvNumber(e.V0) << ',' << CsvNumber(e.Cx) << ','
            << CsvNumber(e.error) << ',' << e.iterations << ',' << CsvNumber(row.relativeResidual) << ','
            << CsvField(inForce.text);
        const circuit::CircuitResult& p = row.physical;
        if (p.status == circuit::CircuitStatus::Fitted || p.status == circuit::CircuitStatus::NoConvergence) {
            out << ',' << CsvNumber(p.L) << ',' << CsvNumber(p.R) << ',' << CsvNumber(p.sigmaL) << ','
                << CsvNumber(p.sigmaR) << ',' << CsvNumber(p.Cx) << ',' << CsvNumber(p.fitQuality);
        } else {
            out << ",,,,,,";
        }
        WriteLotCsvFields(out, row);
        out << '\n';
    }
}

void WriteBatchJson(std::ostream& out, const std::vector<BatchRow>& rows, const LotSummary& summary) {
    OrderedJson records = OrderedJson::array();
    for (const BatchRow& row : rows) {
        OrderedJson record = row.inputError.empty() ? row.analysis
                                                    : OrderedJson{{"file", row.path},
                                                                  {"verdict", {{"code", InputErrorCode},
                                                                               {"text", row.inputError}}}};
        AddLotJson(record, row);
        records.push_back(std::move(record));
    }
    const auto counts = [](const VerdictCounts& c) {
        return OrderedJson{{"goodFits", c.goodFits}, {"poorFits", c.poorFits}, {"withoutResult", c.withoutResult}};
    };
    OrderedJson lot{{"records", summary.records},
                    {"judgedBy", JudgedBy(summary)},
                    {"goodFits", summary.goodFits},
                    {"poorFits", summary.poorFits},
                    {"withoutResult", summary.withoutResult},
                    {"unreadable", summary.unreadable},
                    {"exported", counts(summary.exported)},
                    {"circuit", counts(summary.circuit)},
                    {"L", SpreadJson(summary.L)},
                    {"R", SpreadJson(summary.R)},
                    {"goodCircuitFits", summary.goodCircuitFits},
                    {"physicalL", SpreadJson(summary.physicalL)},
                    {"physicalR", SpreadJson(summary.physicalR)}};
    AddLotSummaryJson(lot, summary);
    WriteJson(out, OrderedJson{{"records", records}, {"summary", lot}});
}

void WriteLotSummary(std::ostream& out, const LotSummary& summary) {
    const auto count = [](int n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
    const auto counts = [&](int good, int poor, int without) {
        return count(good, " good fit, ", " good fits, ") + count(poor, " poor fit, ", " poor fits, ") +
               std::to_string(without) + " without a result";
    };
    out << "lot         " << count(summary.records, " record", " records") << ", judged by the " << JudgedBy(summary)
        << ": " << counts(summary.goodFits, summary.poorFits, summary.withoutResult) << ", " << summary.unreadable
        << " unreadable\n";
    const VerdictCounts& e = summary.exported;
    out << "exported    " << counts(e.goodFits, e.poorFits, e.withoutResult) << '\n';
    WriteSpreadLine(out, "  L         ", summary.L, MicroHenryPerHenry, "\u00b5H");
    WriteSpreadLine(out, "  R         ", summary.R, 1.0, "\u03a9");
    const VerdictCounts& c = summary.circuit;
    out << "circuit fit " << counts(c.goodFits, c.poorFits, c.withoutResult) << '\n';
    WriteSpreadLine(out, "  L         ", summary.physicalL, MicroHenryPerHenry, "\u00b5H");
    WriteSpreadLine(out, "  R         ", summary.physicalR, 1.0, "\u03a9");
    WriteLotLimitsSummary(out, summary);
}

}  // namespace coilfit::toolkit
