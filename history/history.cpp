/*
 * Turns a database selection into control charts and renders the result as JSON, CSV or a text
 * summary. A request is first checked and parsed into a problem; the selected results are then
 * optionally analysed again in place, and charts are computed from what those rows hold at that
 * point, so reanalysis has to come before charting. Charts refer to results by their position in
 * the selection, which means the result vector must not be reordered or trimmed once the charts
 * exist. The three writers only read the finished history and resolve chart points back to records
 * through those positions.
 */
#include "history/history.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "toolkit/analysis.h"
#include "toolkit/batch.h"

namespace coilfit::history {
namespace {

using toolkit::OrderedJson;

// The quantities charted: the circuit fit's, of the good units.
struct ChartedQuantity {
    // Charts keep this pointer rather than a copy, so it has to be a string with static lifetime.
    // It is also the key looked up in the frozen limits, so renaming an entry would stop it
    // matching limits already written.
    const char* name;
    const char* unit;
    double displayScale;
    // Member pointers let one loop in ChartsOf serve each quantity: the field to read and the
    // tolerance to apply come from the table row.
    double StoredResult::*value;
    lot::ToleranceLimits lot::LotLimitsOptions::*tolerance;  // null: none
};
constexpr ChartedQuantity ChartedQuantities[] = {
    {"L", "\u00b5H", 1e6, &StoredResult::L, &lot::LotLimitsOptions::toleranceL},
    {"R", "\u03a9", 1.0, &StoredResult::R, &lot::LotLimitsOptions::toleranceR},
    {"Cx", "pF", 1e12, &StoredResult::Cx, &lot::LotLimitsOptions::toleranceCx},
    {"V0", "V", 1.0, &StoredResult::V0, nullptr},
};

// JSON has no notation for NaN or infinity, so a non-finite value becomes null.
OrderedJson Number(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }
OrderedJson TextOrNull(const std::string& text) { return text.empty() ? OrderedJson(nullptr) : OrderedJson(text); }

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it: 5" coil becomes "5"" coil", while plain text passes through unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A non-finite value gives an empty field, so the column count of the row stays the same.
std::string CsvNumber(double value) { return std::isfinite(value) ? toolkit::RoundTrip(value) : std::string(); }

// Analyses every stored result with samples again, in place.
void Reanalyse(HistoryResult& history, int jobs) {
    // A reference, so the new values replace the stored ones in the selection that is charted and
    // written out later; nothing here writes to the database.
    std::vector<StoredResult>& results = history.selection.results;
    // One workspace for each worker, so that no two threads share one. The size is at least 1 even
    // when jobs is 0 or negative, and worker indices must stay below it.
    std::vector<std::unique_ptr<AnalysisWorkspace>> workspaces(static_cast<std::size_t>(std::max(jobs, 1)));
    // Deliberately char and not bool: std::vector<bool> packs its flags into shared words, and
    // workers setting neighbouring flags would then race. With char each worker writes its own
    // byte.
    std::vector<char> done(results.size(), 0);
    toolkit::ForEachParallel(
        results.size(), jobs,
        [&](std::size_t k, int worker) {
            StoredResult& r = results[k];
            std::optional<toolkit::AnalysisCall> call;
            try {
                call = StoredCall(r);
                // Without a call to repeat, the row keeps its stored values and its flag stays 0.
                if (!call) return;
                auto& workspace = workspaces[static_cast<std::size_t>(worker)];
                // Created on a worker's first record and reused for its later ones, so workers
                // that get no record allocate nothing.
                if (!workspace) workspace = std::make_unique<AnalysisWorkspace>();
                // With the set-up it was stored with: another would shift it.
                const toolkit::AnalysedRecord a =
                    toolkit::AnalyseRecord(*workspace, std::move(*call), {}, r.setup.value_or(toolkit::Setup{}));
                // No field of the row is assigned until AnalyseRecord has returned, so an
                // exception from it leaves the stored values whole rather than half replaced. The
                // physical fit supplies the charted values; the exported one keeps its own
                // verdict, L and R.
                r.verdict = toolkit::VerdictCode(a.physicalVerdict.kind);
                r.exportedVerdict = toolkit::VerdictCode(a.verdict.kind);
                r.L = a.physical.L, r.R = a.physical.R, r.Cx = a.physical.Cx, r.V0 = a.physical.V0;
                r.sigmaL = a.physical.sigmaL, r.sigmaR = a.physical.sigmaR, r.fitQuality = a.physical.fitQuality;
                r.exportedL = a.exported.L, r.exportedR = a.exported.R;
                done[k] = 1;
            } catch (const std::exception&) {
                // Samples that no longer analyse keep their stored row.
            }
        },
        nullptr);
    // Counted after the parallel loop, on one thread, so the counters need no locking. Each result
    // falls into exactly one of the two, and their sum is the size of the selection.
    for (char d : done) d ? ++history.reanalysed : ++history.withoutSamples;
}

}  // namespace

std::vector<std::string> HistoryResult::RulesOf(std::size_t record, const QuantityChart& chart) const {
    std::vector<std::string> rules;
    for (const Violation& v : chart.chart.violations) {
        // A violation's index is a position among the chart's points, not among the results;
        // records translates it. The codes come out in the order of the chart's violations, and a
        // record that was not charted gets an empty list.
        if (chart.records[v.index] == record) rules.push_back(RunRuleCode(v.rule));
    }
    return rules;
}

std::vector<QuantityChart> ChartsOf(const std::vector<StoredResult>& results, const std::optional<FrozenLimits>& limits,
                                    const lot::LotLimitsOptions& tolerances) {
    // A record analysed again is charted once, by its latest row.
    std::set<std::int64_t> superseded;
    // Collects the ids that some row in the results names as its original. With rows 5, 9 (a
    // retest of 5) and 12 (a retest of 9), both 5 and 9 are superseded and only 12 can be charted.
    // A retest outside the given results has no effect here.
    for (const StoredResult& r : results) {
        if (r.retestOf) superseded.insert(*r.retestOf);
    }
    std::vector<QuantityChart> charts;
    for (const ChartedQuantity& q : ChartedQuantities) {
        QuantityChart c{q.name, q.unit, q.displayScale, {}, {}, {}, 0.0, 0.0};
        std::vector<double> values;
        for (std::size_t k = 0; k < results.size(); ++k) {
            const double v = results[k].*q.value;
            // The finite test is made for each quantity, so a record with no usable Cx can still
            // be a point on the L chart, and charts may differ in length. A superseded row stays
            // out even if its retest is not a good fit, in which case neither is charted.
            if (!results[k].GoodFit() || !std::isfinite(v) || superseded.count(results[k].id) > 0) continue;
            values.push_back(v);
            // Pushed in step with values, so that point i of the chart is result records[i]. If
            // results 1 and 2 are skipped, point 3 is result 5.
            c.records.push_back(k);
        }
        std::optional<ChartBasis> basis;
        // The basis stays empty without frozen limits, or when they lack this quantity; the chart
        // then takes its centre and sigma from its own values.
        if (limits) {
            if (const FrozenQuantity* f = limits->Find(q.name)) basis = ChartBasis{f->mean, f->movingRangeSigma};
        }
        double sum = 0.0;
        for (double v : values) sum += v;
        // Has to be computed before values is moved into the chart below. An empty selection gives
        // NaN, which the writers show as null or leave out, instead of a division by zero.
        c.mean = values.empty() ? std::nan("") : sum / static_cast<double>(values.size());
        // After this move the points are read from c.chart.values.
        c.chart = ChartOf(std::move(values), basis);
        if (q.tolerance) c.tolerance = tolerances.*q.tolerance;
        // Within-sample capability: the moving-range sigma of the selection itself.
        c.cpk = Cpk(c.mean, MovingRangeSigma(c.chart.values), c.tolerance.lower, c.tolerance.upper);
        charts.push_back(std::move(c));
    }
    return charts;
}

HistoryResult BuildHistory(Connection& connection, const HistoryProblem& problem) {
    HistoryResult history;
    history.selection = SelectHistory(connection, problem.filter, problem.reanalyse);
    history.limits = problem.limits;
    // Must run before ChartsOf, which reads both the fit values and whether each fit is good, and
    // reanalysis can change either.
    if (problem.reanalyse) Reanalyse(history, problem.jobs);
    history.charts = ChartsOf(history.selection.results, problem.limits, problem.tolerances);
    return history;
}

HistoryResult LoadHistory(const HistoryRequest& request) {
    HistoryProblem problem;
    // The whole filter is copied first, then the two time bounds are replaced by their parsed
    // forms; an empty bound stays empty and is never parsed.
    problem.filter = request.filter;
    if (!request.filter.since.empty()) problem.filter.since = ParseTimeBound(request.filter.since, "--since");
    if (!request.filter.until.empty()) problem.filter.until = ParseTimeBound(request.filter.until, "--until");
    if (!request.limitsPath.empty()) {
        const toolkit::LimitsFile file = toolkit::ReadLimitsFile(request.limitsPath);
        problem.limits = FrozenLimitsOf(file);
        // A limits file without frozen limits is an error here, because carrying on would quietly
        // chart the selection against itself although limits were asked for.
        if (!problem.limits) {
            throw toolkit::InputError(request.limitsPath + ": holds no frozen limits (coilfit limits freeze writes them)");
        }
        // The tolerances come from the limits file too, so without one they keep their defaults.
        problem.tolerances.toleranceL = file.toleranceL;
        problem.tolerances.toleranceR = file.toleranceR;
        problem.tolerances.toleranceCx = file.toleranceCx;
    }
    problem.reanalyse = request.reanalyse;
    problem.jobs = std::max(request.jobs, 1);
    // Only a file location can be looked up on disk; a server location goes straight to
    // OpenResults. Testing first gives a mistyped path a clear message.
    if (!IsServerLocation(request.database) && !std::filesystem::exists(request.database)) {
        throw toolkit::InputError(request.database + ": no such results database");
    }
    const std::unique_ptr<Connection> connection = OpenResults(request.database, false);
    return BuildHistory(*connection, problem);
}

OrderedJson HistoryJson(const HistoryResult& h) {
    OrderedJson runs = OrderedJson::array();
    for (const StoredRun& r : h.selection.runs) {
        runs.push_back({{"id", r.id},
                        {"started", r.started},
                        {"finished", TextOrNull(r.finished)},
                        {"complete", r.complete},
                        {"records", r.records},
                        {"toolVersion", r.toolVersion},
                        {"commandLine", r.commandLine},
                        {"product", TextOrNull(r.product)},
                        {"lot", TextOrNull(r.lot)},
                        {"station", TextOrNull(r.station)},
                        {"operator", TextOrNull(r.operatorName)},
                        {"conditions", TextOrNull(r.conditions)},
                        {"setupDigest", TextOrNull(r.setupDigest)},
                        {"limitsVersion", TextOrNull(r.limitsVersion)}});
    }
    OrderedJson records = OrderedJson::array();
    for (std::size_t k = 0; k < h.selection.results.size(); ++k) {
        const StoredResult& r = h.selection.results[k];
        OrderedJson rules = OrderedJson::object();
        // Each chart gets a key for every record, with an empty array when no rule was broken, so
        // readers need not test for missing keys.
        for (const QuantityChart& c : h.charts) rules[c.name] = h.RulesOf(k, c);
        records.push_back({{"run", r.run},
                           {"id", r.id},
                           {"file", r.file},
                           {"time", r.time},
                           {"product", TextOrNull(r.product)},
                           {"lot", TextOrNull(r.lot)},
                           {"station", TextOrNull(r.station)},
                           {"L", Number(r.L)},
                           {"R", Number(r.R)},
                           {"Cx", Number(r.Cx)},
                           {"V0", Number(r.V0)},
                           {"sigmaL", Number(r.sigmaL)},
                           {"sigmaR", Number(r.sigmaR)},
                           {"verdict", TextOrNull(r.inputError.empty() ? r.verdict : "input-error")},
                           {"exportedVerdict", TextOrNull(r.exportedVerdict)},
                           {"limitsVersion", TextOrNull(r.limitsVersion)},
                           {"retestOf", r.retestOf ? OrderedJson(*r.retestOf) : OrderedJson(nullptr)},
                           {"digest", TextOrNull(r.digest)},
                           {"setup", r.setup ? toolkit::SetupJson(*r.setup) : OrderedJson(nullptr)},
                           {"rules", rules}});
    }
    OrderedJson charts = OrderedJson::object();
    for (const QuantityChart& c : h.charts) {
        OrderedJson violations = OrderedJson::array();
        for (const Violation& v : c.chart.violations) {
            // Written as the position in the "records" array above, not as the chart's point
            // number, so a reader can look the record up directly.
            violations.push_back({{"index", c.records[v.index]}, {"rule", RunRuleCode(v.rule)}});
        }
        charts[c.name] = {{"centre", Number(c.chart.centre)},
                          {"ucl", Number(c.chart.ucl)},
                          {"lcl", Number(c.chart.lcl)},
                          {"sigma", Number(c.chart.sigma)},
                          {"phase", ChartPhaseCode(c.chart.phase)},
                          {"count", c.chart.values.size()},
                          {"movingRange", {{"centre", Number(c.chart.movingRangeCentre)},
                                           {"ucl", Number(c.chart.movingRangeUcl)}}},
                          {"ewma", {{"lambda", EwmaLambda}, {"width", EwmaWidth}}},
                          {"mean", Number(c.mean)},
                          {"cpk", Number(c.cpk)},
                          {"violations", violations}};
    }
    OrderedJson json{{"runs", runs}, {"records", records}, {"charts", charts}};
    if (h.limits) {
        json["limits"] = {{"version", h.limits->version},
                          {"product", h.limits->product},
                          {"lot", h.limits->lot},
                          {"units", h.limits->units},
                          {"provisional", h.limits->provisional}};
    } else {
        // The key is present either way, null when the charts rest on the selection alone.
        json["limits"] = nullptr;
    }
    return json;
}

void WriteHistoryCsv(std::ostream& out, const HistoryResult& h) {
    out << "run,file,time,product,lot,station,verdict,L_H,R_ohm,Cx_F,V0_V,sigma_L_H,sigma_R_ohm,limits_version,"
           "retest_of,rules,setup_file,setup_source_resistance_ohm,setup_sigma_source_resistance_ohm,setup_gain,"
           "setup_sigma_gain\n";
    for (std::size_t k = 0; k < h.selection.results.size(); ++k) {
        const StoredResult& r = h.selection.results[k];
        std::string rules;
        for (const QuantityChart& c : h.charts) {
            for (const std::string& rule : h.RulesOf(k, c)) {
                // Builds one field such as "L:a L:b R:a", for rule codes a and b; the separating
                // spaces keep it a single CSV column.
                if (!rules.empty()) rules += ' ';
                rules.append(c.name).append(":").append(rule);
            }
        }
        out << r.run << ',' << CsvField(r.file) << ',' << r.time << ',' << CsvField(r.product) << ','
            << CsvField(r.lot) << ',' << CsvField(r.station) << ','
            << (r.inputError.empty() ? r.verdict : std::string("input-error")) << ',' << CsvNumber(r.L) << ','
            << CsvNumber(r.R) << ',' << CsvNumber(r.Cx) << ',' << CsvNumber(r.V0) << ',' << CsvNumber(r.sigmaL) << ','
            << CsvNumber(r.sigmaR) << ',' << r.limitsVersion << ','
            << (r.retestOf ? std::to_string(*r.retestOf) : std::string()) << ',' << rules;
        // Empty where the set-up was not recorded.
        if (r.setup) {
            // The first 16 columns end without a comma, so this branch starts with one and adds
            // the five set-up columns, making 21 as in the header.
            const circuit::CircuitSetup& v = r.setup->values;
            out << ',' << CsvField(r.setup->file) << ',' << CsvNumber(v.sourceResistance) << ','
                << CsvNumber(v.sigmaSourceResistance) << ',' << CsvNumber(v.gain) << ',' << CsvNumber(v.sigmaGain);
        } else {
            // Five commas stand for five empty fields, which keeps these rows as wide as those
            // with a set-up.
            out << ",,,,,";
        }
        out << '\n';
    }
}

void WriteHistorySummary(std::ostream& out, const HistoryResult& h) {
    out << "records     " << h.selection.results.size() << " from " << h.selection.runs.size()
        << (h.selection.runs.size() == 1 ? " run" : " runs") << '\n';
    if (h.limits) {
        out << "limits      " << h.limits->version << " (reference lot " << h.limits->lot << ", " << h.limits->units
            << " good units" << (h.limits->provisional ? ", provisional" : "") << ")\n";
    } else {
        out << "limits      none given: centres and sigmas from the selection itself\n";
    }
    for (const QuantityChart& c : h.charts) {
        char line[200];
        // snprintf cuts the text at the buffer's size instead of overrunning it. Centre and sigma
        // are multiplied by the display scale to match the printed unit.
        std::snprintf(line, sizeof line, "%-11s %zu points, centre %.6g %s, sigma %.3g %s (%s), %zu violations", c.name,
                      c.chart.values.size(), c.chart.centre * c.displayScale, c.unit, c.chart.sigma * c.displayScale,
                      c.unit, ChartPhaseCode(c.chart.phase), c.chart.violations.size());
        out << line;
        // Cpk is not a number without tolerances, as for V0, and is then left off the line.
        if (std::isfinite(c.cpk)) {
            std::snprintf(line, sizeof line, ", Cpk %.3g", c.cpk);
            out << line;
        }
        out << '\n';
    }
    // Both counts are zero unless reanalysis ran over at least one result, so the line is left out
    // otherwise.
    if (h.reanalysed + h.withoutSamples > 0) {
        out << "reanalysed  " << h.reanalysed << " from their stored samples";
        if (h.withoutSamples > 0) out << ", " << h.withoutSamples << " kept as stored (no samples)";
        out << '\n';
    }
}

}  // namespace coilfit::history
