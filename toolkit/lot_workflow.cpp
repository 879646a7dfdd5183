/*
 * Runs a lot from master to report, and parses the settings for it. RunLot analyses the master,
 * then hands the paths to RunBatch with a hook that offers each record's curves to KeptCurves
 * while the workspace still holds them. After the batch the rows are judged against the lot
 * limits, then summarised, and the report comes last because it needs those marks. KeptCurves is
 * shared by the worker threads under its own mutex; Traces() takes no lock and is for use after
 * the batch. Limits files become a LimitsFile, whose set values replace defaults in the comparison
 * and lot options.
 */
#include "toolkit/lot_workflow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>

#include "lot/lot_report.h"
#include "toolkit/atomic_file.h"
#include "toolkit/record_file.h"
#include "toolkit/record_view.h"

namespace coilfit::toolkit {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Runs of blanks give no empty words. '\r' counts as a blank, so files with CRLF line ends parse
// alike. The views point into `line`.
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

// Two layers of optional: the outer one is empty when the text is no number, the inner one when no
// bound is wanted. So "" and "-" succeed with an empty inner value, and callers must test the
// outer layer first.
std::optional<std::optional<double>> Bound(std::string_view text, std::string_view unit) {
    text = Trim(text);
    if (text.empty() || text == "-") return std::optional<double>();
    const std::optional<double> value = ParseEngineering(text, {unit});
    if (!value) return std::nullopt;
    return value;
}

// Ties a key to the LimitsFile member it sets and the unit its numbers may carry, so that another
// tolerance needs only a row in the table.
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

// The key texts are the limit names from lot/, shared with the comparison, so a file uses the same
// names.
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

// Applies one line to `file`. `words` must not be empty; `where` is the path:line put before each
// message. The prefix and the two tables are tried first, each returning on a match, so the code
// after them sees only the single-value keys and unknown ones.
void ParseSetting(LimitsFile& file, const std::vector<std::string_view>& words, const std::string& where) {
    const std::string_view key = words[0];
    // Only builds the error; the caller throws it, which keeps the throw visible where the flow
    // ends.
    const auto bad = [&](const char* what) { return InputError(where + ": " + std::string(key) + ": " + what); };
    // Frozen limits: kept as written, for the results database's reader.
    if (key.starts_with(FrozenKeyPrefix)) {
        std::string line;
        for (std::string_view w : words) {
            if (!line.empty()) line += ' ';
            line.append(w);
        }
        // Frozen lines add up, while a repeated setting of the other kinds overwrites the earlier
        // one.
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
        // The order is checked only when both bounds are given: "105u 95u" is refused, "- 0.6"
        // passes, and equal bounds are allowed.
        if (*lower && *upper && **lower > **upper) throw bad("the lower bound lies above the upper");
        file.*s.limits = lot::ToleranceLimits{*lower, *upper};
        return;
    }
    if (words.size() != 2) throw bad("give one value");
    if (key == "ear-periods" || key == "lot-sigmas") {
        const std::optional<double> value = ParseEngineering(words[1], {});
        // Written as a negated comparison so that a NaN is refused as well.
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

// Joins the message and the names: message M with failed limits a and b and outlying c gives "M;
// failed limits: a b; outside the lot limits: c". Call it once the row is judged, or the last part
// is missing.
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

// The curves of one analysed record, taken from its workspace before that
// serves the next record; the caption follows once the lot is judged.
lot::FitTrace TraceOf(std::size_t index, const std::string& path, const AnalysedRecord& record,
                      const AnalysisWorkspace& workspace, const MasterRecord* master) {
    lot::FitTrace trace;
    trace.row = index;
    trace.name = path;
    AddCurves(trace, ViewOf(path, workspace, record));
    // The overlay needs the record's own compared waveform, which is derived from the workspace
    // and so must be taken now.
    if (master) trace.master = lot::MasterOverlay(master->compared.waveform, ComparedFrom(record, workspace).waveform);
    return trace;
}

// Whether a record needs attention by what is known when it is analysed: no
// good fit in force, or a failed limit against the master.
bool NeedsAttentionNow(const FitInForce& inForce, const std::optional<lot::ComparisonResult>& comparison) {
    // A comparison whose limits were not checked does not count as a failure. Lot limits are
    // unknown at this point; KeptCurves covers them by rank.
    return !IsGoodFit(inForce.verdict) || (comparison && comparison->limitsChecked && !comparison->Passed());
}

// Good fits whose curves are kept, per quantity and side, until the lot
// limits are known: only the smallest and largest values can lie outside.
constexpr std::size_t ExtremesKept = 50;

// The curves kept for the report while the workers run, by record. A record
// that needs attention keeps its curves; with lot limits, a good fit keeps
// them while its L, R or Cx is among the ExtremesKept smallest or largest of
// the lot so far, which bounds the memory whatever the size of the lot.
class KeptCurves {
public:
    // Both vectors are sized up front and indexed by record, so workers may offer records in
    // whatever order they finish.
    KeptCurves(std::size_t records, bool lotLimits) : traces_(records), uses_(records, 0), lotLimits_(lotLimits) {}

    // Called by the workers, once per record. `trace` is invoked only if the curves may be kept,
    // because copying them is the costly part.
    void Offer(std::size_t index, const FitInForce& inForce, bool needsAttention,
               const std::function<lot::FitTrace()>& trace) {
        // L, R and Cx in this order give quantities 0, 1 and 2, which the sides address as side /
        // 2. A value that is not finite cannot be ranked.
        const std::array<double, 3> values{inForce.L, inForce.R, inForce.Cx};
        const bool ranked = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
        if (!needsAttention && (!lotLimits_ || !ranked || !WouldEnter(values))) return;
        // Built before the lock is taken, so that workers do not wait for each other's copying.
        lot::FitTrace curves = trace();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (needsAttention || !ranked) {
            uses_[index] = Pinned;
        } else {
            // Other workers may have moved the extremes since WouldEnter, so Enter tests each side
            // again; if none takes the record, its curves are dropped.
            for (std::size_t side = 0; side < sides_.size(); ++side) Enter(side, values[side / 2], index);
            if (uses_[index] == 0) return;
        }
        traces_[index] = std::move(curves);
    }

    // Hands out the storage itself without locking, so no worker may still be offering records.
    std::vector<std::optional<lot::FitTrace>>& Traces() { return traces_; }

private:
    // Stored in uses_ in place of a count of sides; a pinned record enters no side, so nothing
    // ever counts it down.
    static constexpr int Pinned = 1 << 20;  // a record that needs attention: never let go

    // Side 2q keeps the smallest values of quantity q, side 2q + 1 the largest.
    bool Beyond(std::size_t side, double value) const {
        const auto& kept = sides_[side];
        if (kept.size() < ExtremesKept) return true;
        // The set is sorted by value, so a full side is tested against its weakest member: the
        // largest of the smallest values, or the smallest of the largest. An equal value does not
        // displace it.
        return side % 2 == 0 ? value < std::prev(kept.end())->first : value > kept.begin()->first;
    }

    // A first test that changes nothing. It takes the mutex itself, so it must not be called with
    // the lock held.
    bool WouldEnter(const std::array<double, 3>& values) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t side = 0; side < sides_.size(); ++side) {
            if (Beyond(side, values[side / 2])) return true;
        }
        return false;
    }

    // Requires the mutex to be held by the caller.
    void Enter(std::size_t side, double value, std::size_t index) {
        if (!Beyond(side, value)) return;
        auto& kept = sides_[side];
        kept.emplace(value, index);
        ++uses_[index];
        if (kept.size() <= ExtremesKept) return;
        // The newcomer is the 51st entry, so the weakest one goes: the largest on an even side,
        // the smallest on an odd side. The newcomer is strictly better than the weakest and never
        // removes itself.
        const auto out = side % 2 == 0 ? std::prev(kept.end()) : kept.begin();
        const std::size_t dropped = out->second;
        kept.erase(out);
        // A record may be kept by several sides, for instance with the smallest L and the largest
        // R. Its curves go only when the last side lets go.
        if (--uses_[dropped] == 0) traces_[dropped].reset();
    }

    // Guards traces_, uses_ and sides_ while the workers run.
    std::mutex mutex_;
    std::vector<std::optional<lot::FitTrace>> traces_;
    std::vector<int> uses_;  // the sides that keep a record's curves
    // Pairs of value and record index, so records with equal values stay distinct. Three
    // quantities, two sides each and 50 entries bound the ranked records at 300.
    std::array<std::set<std::pair<double, std::size_t>>, 6> sides_;
    bool lotLimits_;
};

// The fields are filled by position. Swapping the master's own L and R with those of the fit in
// force would still compile, so keep the order of lot::MasterSummary.
lot::MasterSummary MasterSummaryOf(const MasterRecord& master, JudgedFit fit, const lot::ComparisonOptions& options) {
    const FitInForce inForce = InForce(master.record, fit);
    return lot::MasterSummary{master.path,
                              inForce.verdict.text,
                              master.L,
                              master.R,
                              master.compared.circuit.usable ? "circuit fit" : "exported analysis",
                              inForce.L,
                              inForce.R,
                              options};
}

// The report of a judged lot, with the kept curves of the first records
// that need attention.
lot::LotReport ReportOf(const LotRun& run, const LotOptions& options, std::vector<std::optional<lot::FitTrace>>& traces) {
    // Rows must already carry their lot marks, since NeedsAttention is asked of the finished
    // report rows. Curves are moved out of `traces`, so this can run only once on them.
    const JudgedFit fit = options.batch.judgedFit;
    lot::LotReport report;
    const std::size_t n = run.rows.size();
    report.title = "coilfit lot report: " + std::to_string(n) + (n == 1 ? " record" : " records");
    report.rows = ReportRows(run.rows, fit);
    report.fit = JudgedFitName(fit);
    if (!IsStandard(options.batch.setup)) report.setup = SetupText(options.batch.setup);
    if (run.master) report.master = MasterSummaryOf(*run.master, fit, options.batch.comparison);
    report.lotLimits = run.summary.lotLimits;
    int chosen = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // An unreadable record has nothing to draw.
        if (!lot::NeedsAttention(report.rows[k]) || !run.rows[k].inputError.empty()) continue;
        // With three drawable records needing attention and maxFitPlots 2, the first two in path
        // order are drawn and tracesLeftOut becomes 1. A negative maximum counts as 0.
        if (chosen >= std::max(options.maxFitPlots, 0)) {
            ++report.tracesLeftOut;
            continue;
        }
        // A record whose curves were not kept keeps its row, without a plot.
        if (!traces[k]) {
            ++report.tracesLeftOut;
            continue;
        }
        ++chosen;
        // Set here because the outlying quantities were not known when the trace was taken.
        traces[k]->caption = Caption(report.rows[k]);
        report.traces.push_back(std::move(*traces[k]));
        traces[k].reset();
    }
    return report;
}

}  // namespace

void AddComparisonJson(OrderedJson& record, const lot::ComparisonResult& c) {
    // JSON has no NaN or infinity, so such values are written as null and the key stays present.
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

lot::UnitValues UnitOf(const BatchRow& row, JudgedFit fit) {
    if (!row.inputError.empty()) return {};
    const FitInForce inForce = InForce(row, fit);
    return {IsGoodFit(inForce.verdict), inForce.L, inForce.R, inForce.Cx};
}

// Works in two passes: the limits come from all units first, then each row is marked against them.
// `units` runs parallel to `rows`. Both marks are overwritten on each row, so earlier ones do not
// linger.
lot::LotLimits ApplyLotLimits(std::vector<BatchRow>& rows, const lot::LotLimitsOptions& options, JudgedFit fit) {
    std::vector<lot::UnitValues> units;
    units.reserve(rows.size());
    for (const BatchRow& row : rows) units.push_back(UnitOf(row, fit));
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
        // Blank and comment lines are counted too, so the number in a message matches what an
        // editor shows.
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> words = Words(line);
        if (!words.empty()) ParseSetting(file, words, path + ":" + std::to_string(number));
    }
    return file;
}

LimitsFile ReadLimitsFile(const std::string& path) {
    return ParseLimitsFile(ReadInputFile(path, MaxSettingsFileBytes, "a limits file"), path);
}

// Frozen lines are not carried into the options here or in LotLimitsOptionsOf.
lot::ComparisonOptions ComparisonOptionsOf(const LimitsFile& file) {
    lot::ComparisonOptions options;
    options.limits = file.limits;
    if (file.windowPeriods) options.windowPeriods = *file.windowPeriods;
    return options;
}

lot::LotLimitsOptions LotLimitsOptionsOf(const LimitsFile& file) {
    lot::LotLimitsOptions options;
    if (file.lotSigmas) options.pat.sigmas = *file.lotSigmas;
    if (file.robust) options.pat.method = *file.robust;
    options.toleranceL = file.toleranceL;
    options.toleranceR = file.toleranceR;
    options.toleranceCx = file.toleranceCx;
    return options;
}

// Splits at the first comma: "95u,105u" gives both bounds, ",0.6" only an upper one. Text without
// a comma is refused, so a lone number is never taken as one side. `option` serves only to name
// the setting in the message.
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

// Gives one report row per batch row, at the same index; ReportOf relies on this to pair rows with
// traces. A record that could not be read has no fit, so its input error stands in for the
// verdict.
std::vector<lot::ReportRow> ReportRows(const std::vector<BatchRow>& rows, JudgedFit fit) {
    std::vector<lot::ReportRow> shown(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const BatchRow& row = rows[k];
        lot::ReportRow& r = shown[k];
        r.name = row.path;
        const lot::UnitValues unit = UnitOf(row, fit);
        if (!row.inputError.empty()) {
            r.verdict = InputErrorCode;
            r.message = row.inputError;
        } else {
            const Verdict& verdict = InForce(row, fit).verdict;
            r.verdict = VerdictCode(verdict.kind);
            r.message = verdict.text;
            r.usable = IsUsable(verdict);
        }
        r.goodFit = unit.goodFit;
        r.L = unit.L, r.R = unit.R, r.Cx = unit.Cx;
        r.comparison = row.comparison;
        r.lotJudged = row.lotJudged;
        r.outlying = row.outlying;
    }
    return shown;
}

LotRun RunLot(const std::vector<std::string>& paths, const LotOptions& options, const BatchProgress& progress) {
    LotRun run;
    BatchOptions batch = options.batch;
    if (!options.master.empty()) {
        // Held by pointer so that its address stays the same when the LotRun is moved; the batch
        // and the summary both keep that address.
        run.master = std::make_unique<MasterRecord>(
            AnalyseMaster(options.master, batch.column, batch.conditions, batch.judgedFit, batch.circuit, batch.setup));
        batch.master = run.master.get();
    }
    // Must come before the hook below is wrapped, so that a hook added here is captured and still
    // called.
    if (options.beforeBatch) options.beforeBatch(batch);
    // Sized 0 without a report, as nothing is offered then. Either kind of lot limits makes good
    // fits worth ranking.
    KeptCurves kept(options.report ? paths.size() : 0, options.lotLimits.has_value() || options.judgeLot);
    if (options.report) {
        // The earlier hook is copied into the capture before the assignment replaces it. The rest
        // is captured by reference and stays alive through RunBatch.
        batch.analysed = [&, hook = batch.analysed](std::size_t index, const std::string& path,
                                                             const AnalysedRecord& record,
                                                             const AnalysisWorkspace& workspace,
                                                             const std::optional<lot::ComparisonResult>& comparison) {
            // Called outside the try, so its own exceptions are not swallowed by the handler
            // below.
            if (hook) hook(index, path, record, workspace, comparison);
            const FitInForce inForce = InForce(record, batch.judgedFit);
            try {
                kept.Offer(index, inForce, NeedsAttentionNow(inForce, comparison),
                           [&] { return TraceOf(index, path, record, workspace, batch.master); });
            } catch (const std::bad_alloc&) {
                // The record keeps its row in the report, without a plot.
            }
        };
    }
    run.rows = RunBatch(paths, batch, progress, &run.workersStarted);
    std::optional<lot::LotLimits> lotLimits;
    if (options.lotLimits) lotLimits = ApplyLotLimits(run.rows, *options.lotLimits, batch.judgedFit);
    // Runs after ApplyLotLimits, so when both are set these limits replace the computed ones in
    // the summary.
    if (options.judgeLot) lotLimits = options.judgeLot(run.rows);
    // Comes after the judging, so that the summary sees the rows with their lot marks.
    run.summary = SummariseLot(run.rows, batch.judgedFit);
    run.summary.master = run.master.get();
    if (run.master) run.summary.comparison = batch.comparison;
    run.summary.lotLimits = std::move(lotLimits);
    // Last, since it reads the rows, the master and the summary's limits from `run`.
    if (options.report) run.report = ReportOf(run, options, kept.Traces());
    return run;
}

void WriteLotReportFile(const std::string& path, const lot::LotReport& report) {
    WriteFileAtomically(path, [&](std::ostream& out) { lot::WriteLotReport(out, report); });
}

}  // namespace coilfit::toolkit
