// How honest the circuit fit's sigma is on ngspice records, and how much
// wider it is than another build's:
//
//     coilfit_circuit_sigma [--model-uncertainty FRACTION] [--csv OUT.csv] [--against EARLIER.csv] FOLDER
//
// fits every record of FOLDER and prints per kind of record the coverage of
// the truth by +-2 sigma and, with --against (a --csv file written earlier,
// by another build say), the median and 90th percentile of sigma over the
// earlier sigma, record by record. Not a test: the tables go into the notes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ngspice_record.h"

namespace {

using coilfit::ngspice::RecordOutcome;

// One record's result, in the same form whether it was fitted in this run or read back from a CSV.
// sigmaL and sigmaR are absolute, zL and zR are errors in units of them, and seconds becomes
// milliseconds only when printed.
struct Row {
    std::string kind;
    bool fitted = false;
    double sigmaL = 0.0, sigmaR = 0.0, zL = 0.0, zR = 0.0, seconds = 0.0;
    bool twoPoles = false;
};

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
    // No values give NAN, which Num prints as a dash.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Four values at p = 50 give rank 2, hence index 1: the lower of the two middle values, with
    // no averaging. The clamp below keeps the index inside the vector, and rank 0 takes the
    // smallest value.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The format has to take exactly one double. Values that are not finite become a dash, so empty
// statistics need no special case in the table.
std::string Num(double v, const char* format = "%.3g") {
    if (!std::isfinite(v)) return "–";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Multiplying by 100.0 first keeps the division in floating point: 19 of 20 gives 95 %.
std::string Percent(int part, int whole) { return whole == 0 ? "–" : Num(100.0 * part / whole, "%.0f") + " %"; }

// file -> row, from a --csv file.
std::map<std::string, Row> ReadRows(const std::string& path) {
    std::map<std::string, Row> rows;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    // Dropped without being looked at, so the file has to start with a header line.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // Fields are taken by position, so this order has to match the one main writes. A missing
        // number leaves its string empty, and std::stod throws on that; an infinite z survives the
        // round trip, as stod reads "inf".
        std::stringstream fields(line);
        std::string file, kind, fitted, sL, sR, zL, zR, seconds, poles;
        std::getline(fields, file, ',');
        std::getline(fields, kind, ',');
        std::getline(fields, fitted, ',');
        std::getline(fields, sL, ',');
        std::getline(fields, sR, ',');
        std::getline(fields, zL, ',');
        std::getline(fields, zR, ',');
        std::getline(fields, seconds, ',');
        std::getline(fields, poles, ',');
        rows[file] = Row{kind, fitted == "1", std::stod(sL), std::stod(sR), std::stod(zL), std::stod(zR),
                         std::stod(seconds), poles == "2"};
    }
    return rows;
}

void PrintTables(const std::map<std::string, Row>& rows, const std::map<std::string, Row>& earlier) {
    // The pointers refer to the caller's rows, which outlive this map. Being a map, it also prints
    // the kinds in alphabetical order.
    std::map<std::string, std::vector<std::pair<std::string, const Row*>>> byKind;
    for (const auto& [file, row] : rows) byKind[row.kind].push_back({file, &row});
    std::cout << "| kind | fitted | L within ±2σ | R within ±2σ | σL/earlier median | σL/earlier p90"
                 " | σR/earlier median | σR/earlier p90 | two poles | time median |\n|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& [kind, list] : byKind) {
        int n = 0, L2 = 0, R2 = 0, two = 0;
        std::vector<double> ratioL, ratioR, seconds;
        for (const auto& [file, row] : list) {
            // Records without a fit are left out before counting, so the percentages are shares of
            // the fitted records. A kind with none still gets its line, with 0 and dashes.
            if (!row->fitted) continue;
            ++n;
            // The comparison adds 0 or 1. An infinite z or one that is not a number counts as not
            // covered.
            L2 += std::fabs(row->zL) <= 2.0;
            R2 += std::fabs(row->zR) <= 2.0;
            two += row->twoPoles;
            seconds.push_back(row->seconds * 1e3);
            const auto before = earlier.find(file);
            // A ratio needs a fit in both runs and positive earlier sigmas, which also rules out
            // dividing by zero. The ratio columns can therefore rest on fewer records than the
            // coverage beside them.
            if (before != earlier.end() && before->second.fitted && before->second.sigmaL > 0.0 &&
                before->second.sigmaR > 0.0) {
                ratioL.push_back(row->sigmaL / before->second.sigmaL);
                ratioR.push_back(row->sigmaR / before->second.sigmaR);
            }
        }
        std::cout << "| " << kind << " | " << n << " | " << Percent(L2, n) << " | " << Percent(R2, n) << " | "
                  << Num(Percentile(ratioL, 50)) << " | " << Num(Percentile(ratioL, 90)) << " | "
                  << Num(Percentile(ratioR, 50)) << " | " << Num(Percentile(ratioR, 90)) << " | " << Percent(two, n) << " | "
                  << Num(Percentile(seconds, 50)) << " ms |\n";
    }
}

}  // namespace

// Reads the options, fits every record into one map, then makes both the CSV and the tables from
// that map.
int main(int argc, char** argv) {
    coilfit::circuit::CircuitOptions options;
    std::string csv, against, folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, fails this test and ends in the usage message,
        // as does a second folder.
        if (arg == "--csv" && i + 1 < argc) {
            csv = argv[++i];
        } else if (arg == "--against" && i + 1 < argc) {
            against = argv[++i];
        } else if (arg == "--model-uncertainty" && i + 1 < argc) {
            options.modelUncertainty = std::stod(argv[++i]);
        } else if (folder.empty() && !arg.starts_with("--")) {
            folder = arg;
        } else {
            std::cerr << "usage: coilfit_circuit_sigma [--model-uncertainty FRACTION] [--csv OUT.csv] "
                         "[--against EARLIER.csv] FOLDER\n";
            return 2;
        }
    }
    if (folder.empty()) {
        std::cerr << "coilfit_circuit_sigma: no folder of records given\n";
        return 2;
    }
    std::map<std::string, Row> rows;
    for (const std::string& path : coilfit::ngspice::RecordFiles(folder)) {
        const RecordOutcome o = coilfit::ngspice::AnalyseRecord(path, options);
        // The key is the file name without its folder, so an earlier run still matches when its
        // records lay elsewhere.
        rows[o.file] = Row{o.truth.kind, o.circuitFitted, o.circuit.sigmaL, o.circuit.sigmaR, o.zL, o.zR, o.seconds,
                          o.circuit.frontEndTimeConstant2 > 0.0};
    }
    // The CSV is written and closed before the --against file is read, so one path given for both
    // compares this run with itself.
    if (!csv.empty()) {
        std::ofstream out(csv);
        out << "file,kind,fitted,sigmaL,sigmaR,zL,zR,seconds,poles\n";
        // 17 significant digits bring a double back exactly, so rereading adds no rounding to the
        // sigma ratios.
        out.precision(17);
        for (const auto& [file, r] : rows) {
            out << file << ',' << r.kind << ',' << (r.fitted ? 1 : 0) << ',' << r.sigmaL << ',' << r.sigmaR << ','
                << r.zL << ',' << r.zR << ',' << r.seconds << ',' << (r.twoPoles ? 2 : 1) << '\n';
        }
    }
    // Without --against the earlier map is empty, no record finds a partner, and the ratio columns
    // show dashes.
    PrintTables(rows, against.empty() ? std::map<std::string, Row>{} : ReadRows(against));
    return 0;
}
