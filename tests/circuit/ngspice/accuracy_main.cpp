// The circuit fit's accuracy, coverage and speed on ngspice records:
//
//     coilfit_circuit_accuracy [--csv PER_RECORD.csv] FOLDER
//
// runs both analyses on every record of FOLDER, one after the other on one
// core, and prints Markdown tables per kind of record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ngspice_record.h"

namespace {

using coilfit::ngspice::RecordOutcome;

// Kinds in the order the tables list them; one the generator does not know
// is listed after these.
const std::vector<std::string> KindOrder = {"clean",        "realistic", "noisy",    "clipping", "offset",
                                            "late-switch",  "second-order", "wrong-capacitor", "critical", "short"};

// Records in which a truth outside 4 sigma is listed as a failure.
bool ModelDescribes(const std::string& kind) { return kind != "wrong-capacitor" && kind != "second-order"; }

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the two
// middle values, so {1, 2, 4, 10} gives 3. The NaN for an empty input is what Num and Cell print
// as a dash. The input must hold no NaN, which std::sort cannot order; Collect filters them out.
double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // The rank counts from 1 and is rounded up: with 10 values and p = 95 it is ceil(9.5) = 10,
    // index 9. Below 20 values the 95th percentile is therefore simply the largest one.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    // Rank 0 arises for p = 0 and maps to the smallest value; the min keeps a p above 100 on the
    // last one.
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Reads one number from each row that passes keep and drops those that are not finite, which the
// sorts in Median and Percentile rely on. The result can be shorter than rows, even empty. value
// runs twice for a kept finite row, so it must have no side effects.
std::vector<double> Collect(const std::vector<const RecordOutcome*>& rows,
                            const std::function<bool(const RecordOutcome&)>& keep,
                            const std::function<double(const RecordOutcome&)>& value) {
    std::vector<double> v;
    for (const RecordOutcome* r : rows) {
        if (keep(*r) && std::isfinite(value(*r))) v.push_back(value(*r));
    }
    return v;
}

// The format must consume exactly one double. snprintf cuts anything longer than 31 characters
// instead of overrunning the buffer.
std::string Num(double v, const char* format = "%.3g") {
    if (!std::isfinite(v)) return "–";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// With its unit, for a table cell.
std::string Cell(double v, const char* unit) { return std::isfinite(v) ? Num(v) + " " + unit : "–"; }

// An empty group gives a dash, not a division by zero. The 100.0 comes first so that the division
// is not done in integers: 1 of 3 prints as 33 %.
std::string Percent(int part, int whole) {
    if (whole == 0) return "–";
    return Num(100.0 * part / whole, "%.0f") + " %";
}

bool Fitted(const RecordOutcome& r) { return r.circuitFitted; }
bool Any(const RecordOutcome&) { return true; }

// Every entry of kinds must be a key of byKind, since at() throws on a missing one. The error
// columns of the circuit fit cover fitted records, while the exported ones cover every record with
// a finite error, so the two sides of a row can rest on different numbers of records.
void AccuracyTable(const std::map<std::string, std::vector<const RecordOutcome*>>& byKind,
                   const std::vector<std::string>& kinds) {
    std::cout << "| kind | records | fitted | good fits | exported good fits | L err median | L err p95 | R err median | R err p95 | Cx err median"
                 " | fit quality median | exported L err median | exported L err p95 | exported R err median"
                 " | exported R err p95 |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const std::string& kind : kinds) {
        const auto& rows = byKind.at(kind);
        const auto absL = Collect(rows, Fitted, [](const RecordOutcome& r) { return std::fabs(r.LError); });
        const auto absR = Collect(rows, Fitted, [](const RecordOutcome& r) { return std::fabs(r.RError); });
        // Farad to picofarad, to match the unit in the cell: 1e-13 F reads 0.1 pF.
        const auto absCx = Collect(rows, Fitted, [](const RecordOutcome& r) { return std::fabs(r.CxError) * 1e12; });
        const auto quality = Collect(rows, Fitted, [](const RecordOutcome& r) { return r.circuit.fitQuality; });
        const auto exL = Collect(rows, Any, [](const RecordOutcome& r) { return std::fabs(r.exportedLError); });
        const auto exR = Collect(rows, Any, [](const RecordOutcome& r) { return std::fabs(r.exportedRError); });
        // Both verdict counts run over all rows, fitted or not, so they compare with the records
        // column.
        int good = 0, exportedGood = 0;
        for (const RecordOutcome* r : rows) {
            good += r->circuitVerdict == "good-fit";
            exportedGood += r->exportedVerdict == "good-fit";
        }
        // The fitted column is the size of absL, that is, the fitted records whose L error is
        // finite.
        std::cout << "| " << kind << " | " << rows.size() << " | " << absL.size() << " | " << good << " | "
                  << exportedGood << " | " << Cell(Median(absL), "%")
                  << " | " << Cell(Percentile(absL, 95), "%") << " | " << Cell(Median(absR), "Ω") << " | "
                  << Cell(Percentile(absR, 95), "Ω") << " | " << Cell(Median(absCx), "pF") << " | "
                  << Num(Median(quality)) << " | " << Cell(Median(exL), "%") << " | " << Cell(Percentile(exL, 95), "%")
                  << " | " << Cell(Median(exR), "Ω") << " | " << Cell(Percentile(exR, 95), "Ω") << " |\n";
    }
}

// The counts are cumulative: |z| = 0.6 adds to both the 1σ and the 2σ column, 1.4 to the second
// alone. A z that is NaN fails both comparisons but still counts in n, so it lowers the coverage.
// Sigmas that describe Gaussian errors well give about 68 % and 95 %.
void CoverageRow(const std::string& name, const std::vector<const RecordOutcome*>& rows) {
    int n = 0, L1 = 0, L2 = 0, R1 = 0, R2 = 0;
    for (const RecordOutcome* r : rows) {
        if (!r->circuitFitted) continue;
        ++n;
        L1 += std::fabs(r->zL) <= 1.0;
        L2 += std::fabs(r->zL) <= 2.0;
        R1 += std::fabs(r->zR) <= 1.0;
        R2 += std::fabs(r->zR) <= 2.0;
    }
    std::cout << "| " << name << " | " << n << " | " << Percent(L1, n) << " | " << Percent(L2, n) << " | "
              << Percent(R1, n) << " | " << Percent(R2, n) << " |\n";
}

void CoverageTable(const std::map<std::string, std::vector<const RecordOutcome*>>& byKind,
                   const std::vector<std::string>& kinds) {
    std::cout << "| records | fitted | L within ±1σ | L within ±2σ | R within ±1σ | R within ±2σ |\n"
                 "|---|---|---|---|---|---|\n";
    std::vector<const RecordOutcome*> both;
    // These two kinds are pooled for a larger sample and appear again in rows of their own below.
    // If neither is present, the pooled row still prints, with 0 fitted and dashes.
    for (const char* kind : {"realistic", "noisy"}) {
        if (!byKind.count(kind)) continue;
        both.insert(both.end(), byKind.at(kind).begin(), byKind.at(kind).end());
    }
    CoverageRow("realistic and noisy", both);
    for (const std::string& kind : kinds) CoverageRow(kind, byKind.at(kind));
}

void TimeTable(const std::map<std::string, std::vector<const RecordOutcome*>>& byKind,
               const std::vector<std::string>& kinds, const std::vector<const RecordOutcome*>& all) {
    // Times are taken with Any, so records the fit refused count as well.
    const auto ms = [](const RecordOutcome& r) { return r.seconds * 1e3; };
    std::cout << "| records | median | worst |\n|---|---|---|\n";
    const auto everything = Collect(all, Any, ms);
    // Dereferencing max_element needs at least one finite time. main returns early when there are
    // no records, and a kind is listed only if it has a row.
    std::cout << "| all " << all.size() << " | " << Num(Median(everything)) << " ms | "
              << Num(*std::max_element(everything.begin(), everything.end())) << " ms |\n";
    for (const std::string& kind : kinds) {
        const auto t = Collect(byKind.at(kind), Any, ms);
        std::cout << "| " << kind << " | " << Num(Median(t)) << " ms | "
                  << Num(*std::max_element(t.begin(), t.end())) << " ms |\n";
    }
}

void FailureList(const std::vector<const RecordOutcome*>& all) {
    std::cout << "| record | status | L err | R err | L/σ | R/σ | fit quality | message |\n"
                 "|---|---|---|---|---|---|---|---|\n";
    int listed = 0;
    for (const RecordOutcome* r : all) {
        // The 4σ test applies only where ModelDescribes holds: z = -4.5 lists a clean record but
        // not a wrong-capacitor one. A record without a fit is listed whatever its kind.
        const bool outside = ModelDescribes(r->truth.kind) && r->circuitFitted &&
                             (std::fabs(r->zL) > 4.0 || std::fabs(r->zR) > 4.0);
        if (r->circuitFitted && !outside) continue;
        ++listed;
        std::cout << "| " << r->file << " | " << coilfit::circuit::CircuitStatusCode(r->circuit.status) << " | "
                  << (r->circuitFitted ? Num(r->LError) + " %" : "–") << " | "
                  << (r->circuitFitted ? Num(r->RError) + " Ω" : "–") << " | "
                  << (r->circuitFitted ? Num(r->zL, "%.2g") : "–") << " | "
                  << (r->circuitFitted ? Num(r->zR, "%.2g") : "–") << " | "
                  << (r->circuitFitted ? Num(r->circuit.fitQuality) : "–") << " | " << r->circuit.message
                  << " |\n";
    }
    // Keeps the table from ending at its header when nothing failed.
    if (listed == 0) std::cout << "| (none) | | | | | | | |\n";
}

// Writes one row per record, fitted or not, with signed errors and Cx in farad, unlike the
// absolute values and picofarads of the tables. The stream order below must follow the header
// column by column; a new field has to go into both at the same position.
void WriteCsv(const std::string& path, const std::vector<RecordOutcome>& outcomes) {
    std::ofstream out(path);
    out << "file,kind,L_true_H,R_true_ohm,Cx_true_F,tau_true_s,status,verdict,L_H,R_ohm,Cx_F,V0_V,sigma_L_H,sigma_R_ohm,"
           "L_err_percent,R_err_ohm,z_L,z_R,fit_quality,noise_rms_V,residual_rms_V,switch_error_samples,tau_s,"
           "iterations,ms,"
           "exported_verdict,exported_L_err_percent,exported_R_err_ohm\n";
    // Ten significant digits, where the stream's default of six would round off small differences
    // between L and its truth.
    out.precision(10);
    for (const RecordOutcome& r : outcomes) {
        const auto& c = r.circuit;
        out << r.file << ',' << r.truth.kind << ',' << r.truth.L << ',' << r.truth.R << ',' << r.truth.Cx << ','
            << r.truth.tau << ',' << coilfit::circuit::CircuitStatusCode(c.status) << ',' << r.circuitVerdict << ',' << c.L << ',' << c.R << ','
            << c.Cx << ',' << c.V0 << ',' << c.sigmaL << ',' << c.sigmaR << ',' << r.LError << ',' << r.RError << ','
            << r.zL << ',' << r.zR << ',' << c.fitQuality << ',' << c.noiseRms << ',' << c.residualRms << ','
            << r.switchError << ',' << c.frontEndTimeConstant << ',' << c.iterations << ',' << r.seconds * 1e3 << ','
            << r.exportedVerdict << ',' << r.exportedLError << ',' << r.exportedRError << '\n';
    }
}

}  // namespace

// Returns 2 for wrong usage, 1 if reading or analysing throws or the folder yields no records, and
// 0 otherwise, even when the failure list has entries.
int main(int argc, char** argv) {
    std::string folder, csv;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --csv without a value falls through to the usage message, as do an unknown option and
        // a second folder.
        if (arg == "--csv" && i + 1 < argc) {
            csv = argv[++i];
        } else if (folder.empty() && arg.rfind("--", 0) != 0) {
            folder = arg;
        } else {
            std::cerr << "usage: coilfit_circuit_accuracy [--csv PER_RECORD.csv] FOLDER\n";
            return 2;
        }
    }
    if (folder.empty()) {
        std::cerr << "usage: coilfit_circuit_accuracy [--csv PER_RECORD.csv] FOLDER\n";
        return 2;
    }
    std::vector<RecordOutcome> outcomes;
    try {
        // One exception ends the run before any table is printed, so the tables never describe
        // part of a folder.
        for (const std::string& file : coilfit::ngspice::RecordFiles(folder)) {
            outcomes.push_back(coilfit::ngspice::AnalyseRecord(file));
        }
    } catch (const std::exception& e) {
        std::cerr << "coilfit_circuit_accuracy: " << e.what() << '\n';
        return 1;
    }
    if (outcomes.empty()) {
        std::cerr << "coilfit_circuit_accuracy: no records in " << folder << '\n';
        return 1;
    }
    // The maps and lists below hold pointers into outcomes. They are taken only once the vector is
    // complete, because a later push_back could reallocate it and leave them dangling.
    std::map<std::string, std::vector<const RecordOutcome*>> byKind;
    std::vector<const RecordOutcome*> all;
    for (const RecordOutcome& r : outcomes) {
        byKind[r.truth.kind].push_back(&r);
        all.push_back(&r);
    }
    std::vector<std::string> kinds;
    for (const std::string& kind : KindOrder) {
        if (byKind.count(kind)) kinds.push_back(kind);
    }
    // Kinds missing from KindOrder follow in the map's alphabetical order, so no record drops out
    // of the tables.
    for (const auto& [kind, rows] : byKind) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }

    std::cout << "### Accuracy (|error| against the simulated truth; errors over fitted records)\n\n";
    AccuracyTable(byKind, kinds);
    std::cout << "\n### Coverage of the reported ±σ\n\n";
    CoverageTable(byKind, kinds);
    std::cout << "\n### Time of the circuit fit per record, one core\n\n";
    TimeTable(byKind, kinds, all);
    std::cout << "\n### Records not fitted, or fitted with the truth outside ±4σ where the model describes them\n\n";
    FailureList(all);
    if (!csv.empty()) WriteCsv(csv, outcomes);
    return 0;
}
