// The coilfit executable end to end, as a test station would run it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/record_file.h"
#include "cli/tool_runner.h"
#include "exports/calc_l_r.h"

namespace coilfit::cli {
using namespace coilfit::toolkit;
namespace {

using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolRun;
using nlohmann::json;

const std::string Example = COILFIT_EXAMPLE_RECORD;
// The same voltage, capacitor, rate and discharge index stand in the simulate command of
// ToolSimulate that makes the example record again, so a change to one has to be made in both
// places.
const std::vector<std::string> ExampleConditions{"--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                                                 "--discharge-index", "500"};

// Returns head followed by tail. Leaving tail out adds the example's conditions; an explicit {}
// adds nothing, which a case with its own --rate or --capacitor needs so that the option is not
// given twice.
std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail = ExampleConditions) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Stricter than ==: it tells 0.0 from -0.0, and one digit too few in a printed number makes it
// fail.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A JSON number in four significant digits, as the text writes chi-square.
std::string Significant4(const json& value) {
    // Four significant digits take at most 11 characters, as in -1.235e+308, so the buffer holds
    // any double.
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value.get<double>());
    return text;
}

// A newline at the end adds no empty line, and a last line without one still counts, so the sizes
// the tests assert are numbers of written lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits one row at the commas outside quotes. The flag flips at each quote and the quote itself
// is not kept, so "a,b",c gives the two fields a,b and c.
std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no comma behind it. Pushing it here also keeps an empty last column,
    // which the column counts of the batch tests rely on.
    fields.push_back(field);
    return fields;
}

// The ideal-loop record of the golden outputs: simulated from 100 uH, 0.5 ohm,
// 100 pF of load (V0 = 990.099 V) with 0.5 V of noise and 0.25 V steps.
TEST(ToolExample, AnalysesToTheSimulatedCoilAndTheExportedCallsNumbers) {
    // Status 0 although the exported verdict checked below is imprecise: without
    // --exported-verdict the circuit fit judges the record, and it finds a good fit.
    const ToolRun run = RunTool(Args({"analyse", Example, "--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json report = json::parse(run.out);
    const json& result = report["result"];
    // The tolerances are 0.2 % of the simulated L, 4 % of R and 5 % of Cx. V0 is the 1000 V shared
    // between the 10 nF source and the 100 pF load: 1000 * 10 / 10.1 = 990.099.
    EXPECT_NEAR(result["L"].get<double>(), 100e-6, 0.2e-6);
    EXPECT_NEAR(result["R"].get<double>(), 0.5, 0.02);
    EXPECT_NEAR(result["V0"].get<double>(), 990.099, 0.5);
    EXPECT_NEAR(result["Cx"].get<double>(), 100e-12, 5e-12);
    EXPECT_LT(report["relativeResidual"].get<double>(), 1e-3);
    // The example is an ideal-loop record, the load left out of the ringing,
    // so the circuit fit reads 1 % less L than the exported analysis:
    // imprecise, by its check.
    EXPECT_EQ(report["verdict"]["code"], "imprecise");
    EXPECT_EQ(report["verdict"]["check"], "agreement");
    EXPECT_EQ(report["sampleCount"], 4000);
    // Options written with a prefix come back as plain SI numbers: 200M as 2e8 and 10n as 1e-8.
    EXPECT_EQ(report["conditions"]["sampleRate"], 2e8);
    EXPECT_EQ(report["conditions"]["sourceCapacitance"], 1e-8);

    // The printed numbers read back to the exported call's doubles, bit for bit.
    const std::vector<double> samples = ReadRecordFile(Example, "").samples;
    double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
    int iterations = 0;
    // The call gets bare pointers and a single length, that of samples, so waveform needs the same
    // number of elements before its data() is handed over.
    std::vector<double> waveform(samples.size());
    // Called in this process while the tool ran in its own, so the comparison covers the tool's
    // options, its call and its printing. 500 and 1000 repeat the discharge index and the voltage
    // of ExampleConditions. If the call fails the test stops here, since comparing with the zeros
    // above would tell nothing.
    ASSERT_TRUE(CalcLR(DefaultBufferAllocator(), 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000, 1, 1, 10, samples.data(),
                       static_cast<int>(samples.size()), &V0, &L, &R, &Cx, &error, &iterations, waveform.data()));
    // This holds only if the JSON is written with enough digits to give the same double back; 17
    // significant digits always are enough.
    EXPECT_TRUE(SameBits(result["V0"].get<double>(), V0));
    EXPECT_TRUE(SameBits(result["L"].get<double>(), L));
    EXPECT_TRUE(SameBits(result["R"].get<double>(), R));
    EXPECT_TRUE(SameBits(result["Cx"].get<double>(), Cx));
    EXPECT_TRUE(SameBits(result["error"].get<double>(), error));
    EXPECT_EQ(result["iterations"], iterations);

    const json& trace = report["trace"];
    // The fields are looked up by name first, so a renamed or dropped one is reported as such; the
    // values of a few follow.
    for (const char* field :
         {"onsetIndex", "peakIndex", "peakValue", "troughIndex", "troughValue", "windowStart", "steepEndIndex",
          "quietMaskCount", "weightSum", "linearV0", "linearL", "linearR", "linearCx", "refinedV0", "refinedL",
          "refinedR", "refinedCx", "bestV0", "bestL", "bestR", "bestCx", "bestError", "bestIterations",
          "startError", "startIterations"}) {
        EXPECT_TRUE(trace.contains(field)) << field;
    }
    EXPECT_EQ(trace["onsetIndex"], 500);
    EXPECT_EQ(trace["bestL"], result["L"]);
    // An array with a single entry, which accounts for all of the result's iterations.
    EXPECT_EQ(trace["startIterations"], json::array({iterations}));

    // The circuit fit puts the load across the coil, where the ideal loop's
    // frequency makes it a coil of L Cs / (Cs + Cx).
    const json& physical = report["physical"];
    for (const char* field : {"L", "R", "Cx", "V0", "sigmaL", "sigmaR", "sigmaCx", "correlationLR",
                              "frontEndTimeConstant", "offset", "switchDelay", "noiseRms", "fitQuality",
                              "iterations", "status", "verdict"}) {
        EXPECT_TRUE(physical.contains(field)) << field;
    }
    EXPECT_EQ(physical["status"], "fitted");
    EXPECT_EQ(physical["verdict"]["code"], "good-fit");
    // With 10 nF and 100 pF the factor Cs / (Cs + Cx) is 1 / 1.01, so L is 99.01 uH. The tolerance
    // of 0.05 uH is about a twentieth of the distance to 100 uH, so the ideal loop's value would
    // fail here.
    EXPECT_NEAR(physical["L"].get<double>(), 100e-6 / 1.01, 0.05e-6);
    EXPECT_NEAR(physical["Cx"].get<double>(), 100e-12, 2e-12);
    EXPECT_NEAR(physical["fitQuality"].get<double>(), 1.0, 0.1);
}

// The ideal loop still makes the golden outputs' record, sample for sample; the
// default is the complete circuit, which the circuit fit reads as the coil
// simulated; a V0 of its own is the ideal loop's.
TEST(ToolSimulate, TheCompleteCircuitByDefaultAndTheIdealLoopOfTheExample) {
    const ScratchDirectory dir;
    // Seed 7 belongs to the record as much as the coil's values do: the noise has to repeat for
    // the samples to compare equal.
    const std::vector<std::string> example{"simulate", "--inductance", "100u", "--resistance", "0.5", "--load", "100p",
                                           "--voltage", "1000", "--capacitor", "10n", "--rate", "200M", "--count",
                                           "4000", "--discharge-index", "500", "--noise", "0.5", "--seed", "7",
                                           "--quantise", "0.25"};
    // Each run appends to its own copy of the options, so the two records differ in nothing but
    // the model and the file they go to.
    std::vector<std::string> ideal = example;
    ideal.insert(ideal.end(), {"--ideal", "--out", dir.File("ideal.txt")});
    ASSERT_EQ(RunTool(ideal).exitCode, 0);
    // Compares the parsed samples exactly but not the text of the files, so the example's comment
    // lines are free to differ.
    EXPECT_EQ(ReadRecordFile(dir.File("ideal.txt"), "").samples, ReadRecordFile(Example, "").samples);
    EXPECT_EQ(ReadFile(dir.File("ideal.txt")).rfind("# coilfit simulate, ideal loop: ", 0), 0u);

    std::vector<std::string> circuit = example;
    circuit.insert(circuit.end(), {"--out", dir.File("circuit.txt")});
    ASSERT_EQ(RunTool(circuit).exitCode, 0);
    EXPECT_EQ(ReadFile(dir.File("circuit.txt")).rfind("# coilfit simulate, complete circuit: ", 0), 0u);
    // No conditions are given, so the record that simulate wrote has to supply them; a bare list
    // of samples is refused in ToolBadInput for lacking them.
    const ToolRun run = RunTool({"analyse", dir.File("circuit.txt"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json report = json::parse(run.out);
    const json& physical = report["physical"];
    EXPECT_EQ(physical["verdict"]["code"], "good-fit");
    // The bound is three of the fit's own standard deviations, so a sigma reported too small fails
    // as well as a wrong L. With the seed fixed the outcome is the same on every run.
    EXPECT_NEAR(physical["L"].get<double>(), 100e-6, 3.0 * physical["sigmaL"].get<double>());
    EXPECT_NEAR(physical["R"].get<double>(), 0.5, 3.0 * physical["sigmaR"].get<double>());

    // --V0 alone switches to the ideal loop, without --ideal, and the .json ending makes the
    // output a JSON record.
    ASSERT_EQ(RunTool({"simulate", "--V0", "900", "--out", dir.File("v0.json")}).exitCode, 0);
    const json v0 = json::parse(ReadFile(dir.File("v0.json")));
    EXPECT_EQ(v0["simulation"]["model"], "ideal-loop");
    // The command names neither noise nor a discharge index: the sample is exactly V0, and 500 is
    // where the discharge falls by default.
    EXPECT_EQ(v0["samples"][500], 900.0);
}

TEST(ToolExample, ReportsForPeopleInEngineeringUnits) {
    const ToolRun run = RunTool(Args({"analyse", Example, "--explain"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("answer      L 99.02", 0), 0u) << run.out;
    std::size_t at = 0;
    // In this order: the answer, the circuit fit, then the exported call's result.
    for (const char* part : {" \u00b5H, R 0.61", " by the circuit fit: good fit, values usable\n", "circuit fit ",
                             "  L         99.0", " \u00b1 ", "  verdict   good fit; values usable\n",
                             "exported    the exported call's result", "  L         99.99", " \u00b5H\n",
                             "  R         0.50", " \u03a9\n", "  V0        989.", "  Cx        10", " pF\n",
                             "  fit error ", "  search    190 simplex iterations\n",
                             "  verdict   imprecise (agreement): L differs from the circuit fit's 99.0278 \u00b5H",
                             "; values not usable\n", "  differs   L +0.975 % and R -0.104 \u03a9 from the circuit fit's: ",
                             "  onset     sample 500", "  trough    sample "}) {
        // The search starts at the previous match, so a part that stands earlier in the report
        // counts as missing even if its text is there.
        const std::size_t found = run.out.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << run.out;
        // After a missing part the position stays where it was, so the remaining parts are still
        // checked.
        if (found != std::string::npos) at = found;
    }
}

// The circuit fit's report for programs: the covariance of every fitted
// parameter under the result's names, whose diagonal holds the squares of
// the sigmas given beside the values, chi-square over the degrees of
// freedom; nothing of it for a fit that gave no values.
TEST(ToolFitReport, CovarianceAndChiSquare) {
    // A copy, because the parsed document is a temporary that ends with this statement; names and
    // matrix refer into the copy.
    const json physical = json::parse(RunTool(Args({"analyse", Example, "--json"})).out)["physical"];
    const json& names = physical["covariance"]["names"];
    const json& matrix = physical["covariance"]["matrix"];
    // Indexing a const json beyond its end is undefined, so the sizes are asserted before elements
    // are read. The number of names is left open, since the set of fitted parameters may vary
    // among those in sigmaOf.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "L");
    EXPECT_EQ(names[1], "R");
    ASSERT_EQ(matrix.size(), names.size());
    // Maps a covariance name to the field with its sigma. A parameter missing from this table
    // fails the test by name, so one added to the fit needs an entry here.
    const std::map<std::string, std::string> sigmaOf{
        {"L", "sigmaL"},           {"R", "sigmaR"},
        {"Cx", "sigmaCx"},         {"frontEndTimeConstant", "sigmaFrontEndTimeConstant"},
        {"offset", "sigmaOffset"}, {"switchDelay", "sigmaSwitchDelay"},
        {"gain", "sigmaGain"},     {"frontEndTimeConstant2", "sigmaFrontEndTimeConstant2"}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(matrix[i].size(), names.size());
        const std::string name = names[i];
        ASSERT_EQ(sigmaOf.count(name), 1u) << name;
        // The diagonal holds variances. The root of a square may be off in its last digit, hence a
        // tolerance relative to the sigma; an absolute one would mean nothing across henries, ohms
        // and farads.
        EXPECT_NEAR(std::sqrt(matrix[i][i].get<double>()), physical[sigmaOf.at(name)].get<double>(),
                    1e-12 * physical[sigmaOf.at(name)].get<double>())
            << name;
        // Only the elements below the diagonal are visited, each compared with its mirror, which
        // covers every pair once.
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NEAR(matrix[i][j].get<double>(), matrix[j][i].get<double>(),
                        1e-12 * std::fabs(matrix[i][j].get<double>()))
                << name;
        }
    }
    // Element [0][1] belongs to L and R, as the checks on the first two names established. Divided
    // by both sigmas it is their correlation, a number between -1 and 1, so an absolute tolerance
    // will do.
    EXPECT_NEAR(matrix[0][1].get<double>() / (physical["sigmaL"].get<double>() * physical["sigmaR"].get<double>()),
                physical["correlationLR"].get<double>(), 1e-9);
    const int dof = physical["degreesOfFreedom"];
    // The record has 4000 samples, so this asks that more than three quarters of them count in the
    // fit.
    EXPECT_GT(dof, 3000);
    // Exact equality is possible because the printed doubles read back unchanged and the same
    // division is done here.
    EXPECT_EQ(physical["reducedChiSquare"].get<double>(), physical["chiSquare"].get<double>() / dof);
    EXPECT_NEAR(physical["reducedChiSquare"].get<double>(), 1.0, 0.1);  // a record the circuit describes

    const ToolRun text = RunTool(Args({"analyse", Example}));
    EXPECT_NE(text.out.find("), chi-square " + Significant4(physical["chiSquare"]) + " over " + std::to_string(dof) +
                            " degrees of freedom ("),
              std::string::npos)
        << text.out;

    const ScratchDirectory dir;
    // 80 equal samples are fewer than the 101 the exported analysis needs, and the circuit fit
    // gives no values for them either.
    std::string short_record;
    for (int k = 0; k < 80; ++k) short_record += "1\n";
    const json refused = json::parse(RunTool(Args({"analyse", dir.Write("short.txt", short_record), "--json"})).out);
    // The fields stay in the report and are null, so a program can look them up without first
    // asking whether they exist.
    EXPECT_TRUE(refused["physical"]["covariance"].is_null());
    EXPECT_TRUE(refused["physical"]["chiSquare"].is_null());
}

// The answer leads the text and the JSON: L and R by the fit in force, its
// verdict and whether the values may be used, for a record the circuit fit
// finds good, one it finds outside the measurable range and one it cannot fit.
TEST(ToolAnswer, LeadsWithTheFitInForce) {
    const ScratchDirectory dir;
    // At 5 uH the coil rings faster than the circuit fit's stated range covers, although the fit
    // still gets values from the record.
    ASSERT_EQ(RunTool({"simulate", "-L", "5u", "--noise", "0.5", "--out", dir.File("fast.txt")}).exitCode, 0);
    std::string short_record;
    for (int k = 0; k < 80; ++k) short_record += "1\n";
    const std::string shortRecord = dir.Write("short.txt", short_record);
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The exit status of the text run, which follows the verdict and not usable: the 5 uH
        // record gives 1 with usable true.
        int exitCode;
        const char* text;  // the first line after "answer      "
        const char* fit;
        const char* verdict;
        bool usable;
        // Whether the answer has a number in sigmaL. The exported analysis gives none, so the
        // second case expects false although it has an L.
        bool sigmas;
    } cases[] = {
        {"good circuit fit", Args({"analyse", Example}), 0,
         " \u03a9 by the circuit fit: good fit, values usable", "circuit", "good-fit", true, true},
        {"exported in force", Args({"analyse", Example, "--exported-verdict"}), 1,
         " \u03a9 by the exported analysis: imprecise (agreement), values not usable", "exported", "imprecise", false,
         false},
        {"beyond the range", {"analyse", dir.File("fast.txt")}, 1,
         " \u03a9 by the circuit fit: outside the measurable range (range), values usable, outside the stated range",
         "circuit", "outside-range", true, true},
        {"no fit", Args({"analyse", shortRecord}), 1,
         "no L and R by the circuit fit: invalid-conditions, values not usable", "circuit", "invalid-conditions", false,
         false},
    };
    for (const auto& c : cases) {
        const ToolRun text = RunTool(c.args);
        EXPECT_EQ(text.exitCode, c.exitCode) << c.name << ": " << text.err;
        // Cut at the first newline, so the expected text must be in the answer itself and not in
        // the sections below it, which use similar words.
        const std::string first = text.out.substr(0, text.out.find('\n'));
        EXPECT_EQ(first.rfind("answer      ", 0), 0u) << c.name << ": " << first;
        EXPECT_NE(first.find(c.text), std::string::npos) << c.name << ": " << first;
        // The same command runs again with --json, so text and JSON are held to one expectation.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const json answer = json::parse(RunTool(args).out)["answer"];
        EXPECT_EQ(answer["fit"], c.fit) << c.name;
        EXPECT_EQ(answer["verdict"], c.verdict) << c.name;
        EXPECT_EQ(answer["usable"], c.usable) << c.name;
        EXPECT_EQ(answer["sigmaL"].is_number(), c.sigmas) << c.name << ": " << answer.dump();
        // L is a number wherever its sigma is, and also in the exported case, which has a value
        // without a sigma; that leaves only the short record, where L has to be something other
        // than a number.
        EXPECT_EQ(answer["L"].is_number(), c.sigmas || std::string(c.fit) == "exported") << c.name;
    }
}

// The waveform's fitted column holds V0 exactly at the discharge index, where
// the model starts; the plots are real PNG and SVG files.
TEST(ToolExample, WritesWaveformAndPlots) {
    const ScratchDirectory dir;
    const ToolRun run = RunTool(Args({"analyse", Example, "--json", "--waveform", dir.File("w.csv"), "--plot",
                                      dir.File("fit.png")}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json report = json::parse(run.out);
    const std::vector<std::string> lines = SplitLines(ReadFile(dir.File("w.csv")));
    // 4000 samples and the header line.
    ASSERT_EQ(lines.size(), 4001u);
    EXPECT_EQ(lines[0], "index,time_s,measured_V,smoothed_V,fitted_V,circuit_fit_V");
    const std::vector<std::string> start = SplitCsv(lines[501]);
    ASSERT_EQ(start.size(), 6u);
    EXPECT_EQ(start[0], "500");
    EXPECT_EQ(start[1], "0");  // time from the discharge
    // Times before the discharge are negative: sample 0 lies 500 samples early, at -500 / 2e8 =
    // -2.5 us.
    EXPECT_EQ(std::stod(SplitCsv(lines[1])[1]), -500 / 2e8);
    // The measured value is a multiple of the record's 0.25 V steps, while the fitted column next
    // to it holds the unrounded V0.
    EXPECT_EQ(std::stod(start[2]), 990.0);
    EXPECT_TRUE(SameBits(std::stod(start[4]), report["result"]["V0"].get<double>()));
    // Before the discharge the exported model has no curve, and its column holds 0.
    EXPECT_EQ(SplitCsv(lines[1])[4], "0");
    // The circuit fit's curve follows the record within a few noise rms.
    for (const std::size_t k : {1u, 800u, 3000u}) {
        // These lines are samples 0, 799 and 2999, one before the discharge and two after it. With
        // noise near 0.5 V the bound is about 2.5 V.
        const std::vector<std::string> row = SplitCsv(lines[k]);
        EXPECT_NEAR(std::stod(row[5]), std::stod(row[2]), 5.0 * report["physical"]["noiseRms"].get<double>()) << k;
    }
    // For a spreadsheet: microseconds and decimal commas.
    ASSERT_EQ(RunTool(Args({"analyse", Example, "--waveform", dir.File("eu.csv"), "--csv-style", "decimal-comma",
                            "--units", "engineering"}))
                  .exitCode,
              0);
    const std::vector<std::string> eu = SplitLines(ReadFile(dir.File("eu.csv")));
    // The first three bytes are the UTF-8 byte order mark, which tells a spreadsheet the encoding.
    // The comma is taken by the decimals, so a semicolon separates the columns.
    EXPECT_EQ(eu[0], "\xef\xbb\xbfindex;time_us;measured_V;smoothed_V;fitted_V;circuit_fit_V");
    // Sample 700 is 200 samples after the discharge, 200 / 2e8 = 1 us, and sample 701 is at 1.005
    // us. A whole number is written without decimals.
    EXPECT_EQ(eu[701].rfind("700;1;", 0), 0u) << eu[701];
    EXPECT_EQ(eu[702].rfind("701;1,005;", 0), 0u) << eu[702];
    // Every PNG file opens with these eight bytes; none is zero, so a plain string literal can
    // hold them.
    EXPECT_EQ(ReadFile(dir.File("fit.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");

    const ToolRun svg = RunTool(Args({"analyse", Example, "--plot", dir.File("fit.svg")}));
    ASSERT_EQ(svg.exitCode, 0) << svg.err;
    EXPECT_NE(ReadFile(dir.File("fit.svg")).find("<svg"), std::string::npos);
}

// A command line the tool must refuse. The message is a std::string because some cases join it
// from a scratch path, and a pointer into such a temporary would not outlive the table.
struct BadInput {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // part of standard error
};

// Every bad input is named, stops with status 2 and analyses nothing.
TEST(ToolBadInput, GetsAClearMessageAndStatus2) {
    const ScratchDirectory dir;
    // 9000 samples, beyond the limit of 8192 that the message has to name.
    std::string long_record;
    for (int k = 0; k < 9000; ++k) long_record += "1\n";
    const std::string missing = dir.File("missing.txt");
    const std::string empty = dir.Write("empty.txt", "");
    const std::string letters = dir.Write("letters.txt", "# volts\n1\n2\n3\nthree\n");
    const std::string longer = dir.Write("long.txt", long_record);
    const std::string broken = dir.Write("broken.json", "{\"samples\": [1, 2,}");
    // The folder is not empty, but it holds no file with the ending of a record, which must be
    // refused in the same way.
    std::filesystem::create_directory(dir.File("empty-folder"));
    dir.Write("empty-folder/notes.md", "no record\n");
    // Args supplies the conditions where a case is about something else, so that missing ones
    // cannot be the cause of the refusal. Where two things are wrong, the expected message fixes
    // which is reported. The empty standard input needs no file: RunTool connects the tool to
    // /dev/null. A few scratch records are written while this table is being built, before the
    // first run.
    const BadInput cases[] = {
        {"missing file", Args({"analyse", missing}), "missing.txt: cannot open: No such file or directory"},
        {"empty file", Args({"analyse", empty}), "empty.txt: empty file, no samples"},
        {"non-numeric value", Args({"analyse", letters}), "letters.txt:5: 'three' is not a number"},
        {"more than 8192 samples", Args({"analyse", longer}), "long.txt: 9000 samples; at most 8192 can be analysed"},
        {"broken JSON record", Args({"analyse", broken}), "broken.json: not a valid JSON record: parse error at line 1"},
        {"unknown rate", Args({"analyse", Example, "--rate", "150M"}, {}), "--rate '150M': unknown sampling rate"},
        {"unknown capacitor", Args({"analyse", Example, "--capacitor", "22n"}, {}), "--capacitor '22n'"},
        {"bad voltage", Args({"analyse", Example, "--voltage", "1kx"}, {}), "--voltage '1kx'"},
        {"condition missing", {"analyse", dir.Write("plain.txt", "1\n2\n"), "--voltage", "1000"}, "no sampling rate (--rate), no source capacitor (--capacitor) and no discharge index (--discharge-index); give them"},
        {"voltage given twice", Args({"analyse", Example, "--voltage-factors", "10,10,10"}), "--voltage-factors"},
        {"unknown option", Args({"analyse", Example, "--colour", "red"}), "--colour"},
        {"no record", {"analyse"}, "record is required"},
        // The unknown option first, where the record is missing too.
        {"unknown option, no record", {"analyse", "--colour"},
         "coilfit: The following argument was not expected: --colour (coilfit analyse --help lists the options)\n"},
        {"unknown option, nothing required given", {"calibrate", "--colour"},
         "coilfit: The following argument was not expected: --colour (coilfit calibrate --help"},
        {"no command", {}, "subcommand is required"},
        {"plot format", Args({"analyse", Example, "--plot", dir.File("fit.pdf")}), "give a file name ending in .svg or .png"},
        {"batch jobs", Args({"batch", Example, "--jobs", "0"}), "--jobs: give at least 1 (coilfit batch --help"},
        {"nested command's option", {"limits", "freeze", "--colour"}, "(coilfit limits freeze --help lists"},
        {"table as a spreadsheet", Args({"batch", Example, "--out", dir.File("r.xlsx")}),
         "--out '" + dir.File("r.xlsx") + "': an unknown kind of file; give a name ending in .csv or .json, or -"},
        {"table without an extension", Args({"batch", Example, "--out", dir.File("results")}), "an unknown kind"},
        {"report as text", Args({"batch", Example, "--report", dir.File("lot.txt")}), "ending in .html or .htm"},
        {"report on standard output", Args({"batch", Example, "--report", "-"}), "--report '-': this output cannot"},
        {"waveform as a picture", Args({"analyse", Example, "--waveform", dir.File("w.svg")}), "ending in .csv or .txt"},
        {"simulated record as a spreadsheet", {"simulate", "--out", dir.File("r.xls")}, ".txt, .csv, .dat or .json"},
        {"a folder without records", Args({"batch", dir.File("empty-folder")}), "the folders hold no record"},
        {"empty standard input", Args({"analyse", "-"}), "standard input: empty file, no samples"},
        {"quiet and verbose", Args({"-q", "analyse", Example, "-v"}), "-q and -v do not go together"},
        {"batch jobs as text", Args({"batch", Example, "--jobs", "many"}), "--jobs: 'many' is not a whole number"},
        {"column of a JSON record", Args({"analyse", dir.Write("r.json", "{\"samples\": [1]}"), "--column", "2"}),
         "r.json: --column applies to text and CSV records"},
        {"simulate count", {"simulate", "--count", "0"}, "--count"},
        {"simulate inductance", {"simulate", "--inductance", "-1u"}, "--inductance '-1u'"},
        {"simulate front end", {"simulate", "--front-end", "-1n"}, "--front-end '-1n'"},
        {"front end of the ideal loop", {"simulate", "--ideal", "--front-end", "2n"}, "--ideal excludes --front-end"},
        {"front end with V0", {"simulate", "--V0", "900", "--front-end", "2n"}, "--V0 excludes --front-end"},
    };
    for (const BadInput& c : cases) {
        const ToolRun run = RunTool(c.args);
        // Status 2 is kept for bad input; an analysis that ran and gave no usable result ends with
        // 1, as ToolVerdict checks.
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("coilfit: ", 0), 0u) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        // A caller that reads standard output must not find part of a report there.
        EXPECT_EQ(run.out, "") << c.name;
    }
}

// An analysis without a trustworthy result is not bad input: it is reported
// with its verdict and status 1.
TEST(ToolVerdict, NoUsableResultGivesStatus1) {
    const ScratchDirectory dir;
    std::string short_record;
    for (int k = 0; k < 80; ++k) short_record += "1\n";
    const std::string record = dir.Write("short.txt", short_record);
    // Reaches the tool as a valid record with full conditions, so the length alone decides the
    // outcome.
    const ToolRun text = RunTool(Args({"analyse", record}));
    EXPECT_EQ(text.exitCode, 1) << text.err;
    EXPECT_NE(text.out.find("  verdict   record too short: 80 samples, at least 101 needed; values not usable\n"),
              std::string::npos)
        << text.out;
    // A value that was not found is printed as a dash, not as a zero that could be taken for a
    // measurement.
    EXPECT_NE(text.out.find("  L         \u2014\n"), std::string::npos) << text.out;
    const ToolRun programs = RunTool(Args({"analyse", record, "--json"}));
    // The status does not depend on the output format, so a script may go by it or by the code in
    // the JSON.
    EXPECT_EQ(programs.exitCode, 1);
    EXPECT_EQ(json::parse(programs.out)["verdict"]["code"], "record-too-short");
}

// A JSON record carries its own conditions; options on the command line
// replace single ones.
TEST(ToolJsonRecord, CarriesItsConditionsAndMatchesTheTextRecord) {
    const ScratchDirectory dir;
    // Both records come from these options with the same seed and hold the same samples. Passing
    // them as tail keeps ExampleConditions, with its other capacitor and rate, out of the command.
    const std::vector<std::string> simulation{"--inductance", "47u", "--resistance", "0.3", "--noise", "0.3",
                                              "--seed", "3", "--capacitor", "30n", "--rate", "100M"};
    ASSERT_EQ(RunTool(Args({"simulate", "--out", dir.File("r.json")}, simulation)).exitCode, 0);
    ASSERT_EQ(RunTool(Args({"simulate", "--out", dir.File("r.txt")}, simulation)).exitCode, 0);
    const ToolRun fromJson = RunTool({"analyse", dir.File("r.json"), "--json"});
    ASSERT_EQ(fromJson.exitCode, 0) << fromJson.err << fromJson.out;
    // The conditions are spelled out here where the JSON run takes them from its record. --rate 4
    // has to mean the 100M of the simulation, or the reports below would differ.
    const ToolRun fromText = RunTool({"analyse", dir.File("r.txt"), "--json", "--rate", "4", "--voltage", "1000",
                                      "--capacitor", "30n", "--discharge-index", "500"});
    ASSERT_EQ(fromText.exitCode, 0) << fromText.err;
    json a = json::parse(fromJson.out);
    json b = json::parse(fromText.out);
    // The tolerance is about 0.04 % of the simulated 47 uH.
    EXPECT_NEAR(a["physical"]["L"].get<double>(), 47e-6, 0.02e-6);
    EXPECT_EQ(a["conditions"]["sourceCapacitance"], 3e-8);
    // The path is the one field that must differ; everything else in the two reports, every number
    // included, is compared exactly.
    a.erase("file");
    b.erase("file");
    EXPECT_EQ(a, b);

    // A discharge index 30 samples late: the exported result is poor, the
    // circuit fit finds the switch itself.
    const ToolRun overridden = RunTool({"analyse", dir.File("r.json"), "--json", "--discharge-index", "530",
                                        "--exported-verdict"});
    // --exported-verdict puts the exported analysis in force, so its poor result sets the status
    // even though the circuit fit could still find the switch.
    EXPECT_EQ(overridden.exitCode, 1);
    // The option wins over the 500 in the record, while voltage, capacitor and rate still come
    // from the record.
    EXPECT_EQ(json::parse(overridden.out)["conditions"]["dischargeIndex"], 530);
    EXPECT_NE(json::parse(overridden.out)["verdict"]["code"], "good-fit");
}

// A lot of records: one row each, in input order, with the numbers of the
// single analyses; a bad file fills its own row and the lot goes on.
TEST(ToolBatch, OneRowPerRecordInOrderWithTheSingleAnalysesNumbers) {
    const ScratchDirectory dir;
    std::vector<std::string> files;
    for (const char* L : {"80u", "120u", "100u", "150u"}) {
        files.push_back(dir.File(std::string("coil-") + L + ".txt"));
        // A load of 10 pF beside the 10 nF source shifts the ideal loop's L by only about 0.1 %,
        // against 1 % for the 100 pF of the example.
        ASSERT_EQ(RunTool({"simulate", "--inductance", L, "--load", "10p", "--noise", "0.5", "--out", files.back()}).exitCode, 0);
    }
    // Goes in at index 2, making the order 80u, 120u, broken, 100u, 150u. The checks on files[2],
    // on k == 2 and on the median depend on this position.
    files.insert(files.begin() + 2, dir.Write("broken.txt", "1\n2\nx\n"));
    std::vector<std::string> args{"batch"};
    args.insert(args.end(), files.begin(), files.end());
    args = Args(args, ExampleConditions);
    // The list ends in --out, so each run below only adds a file name. With three jobs the records
    // may finish in another order than they were given, which the rows must not show.
    args = Args(args, {"--jobs", "3", "--out"});

    const ToolRun csvRun = RunTool(Args(args, {dir.File("lot.csv")}));
    // The unreadable file alone makes this 1; the other four records are good fits.
    EXPECT_EQ(csvRun.exitCode, 1) << csvRun.err;
    // No progress bar when standard error is no terminal; the unreadable file and why.
    EXPECT_EQ(csvRun.err, "coilfit: " + files[2] + ":3: 'x' is not a number\n");
    EXPECT_NE(csvRun.out.find("lot         5 records, judged by the circuit fit: 4 good fits, 0 poor fits, 0 without a "
                              "result, 1 unreadable"),
              std::string::npos)
        << csvRun.out;
    const std::vector<std::string> rows = SplitLines(ReadFile(dir.File("lot.csv")));
    // The header and a row for each of the five files, the unreadable one included.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "file,verdict,verdict_check,exported_verdict,physical_verdict,"
                       "L_H,R_ohm,V0_V,Cx_F,error_V2,iterations,relative_residual,message,"
                       "physical_L_H,physical_R_ohm,physical_sigma_L_H,physical_sigma_R_ohm,physical_Cx_F,"
                       "physical_fit_quality,ear_percent,period_offset_percent,delta_L_percent,delta_R_percent,"
                       "limits,failed_limits,lot_outlier,delta_L_sigma_percent,delta_R_sigma_percent,usable,"
                       "setup_file,setup_source_resistance_ohm,setup_sigma_source_resistance_ohm,setup_gain,"
                       "setup_sigma_gain");

    // The same lot again; the .json ending alone changes the format of the table.
    const ToolRun jsonRun = RunTool(Args(args, {dir.File("lot.json")}));
    EXPECT_EQ(jsonRun.exitCode, 1) << jsonRun.err;
    const json lot = json::parse(ReadFile(dir.File("lot.json")));
    ASSERT_EQ(lot["records"].size(), 5u);
    EXPECT_EQ(lot["summary"]["goodFits"], 4);
    // The readable records sort as 80, 100, 120 and 150 uH. With an even count the median is the
    // mean of the middle two, 120u at index 1 and 100u at index 3.
    EXPECT_EQ(lot["summary"]["L"]["median"], 0.5 * (lot["records"][1]["result"]["L"].get<double>() +
                                                     lot["records"][3]["result"]["L"].get<double>()));

    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::vector<std::string> row = SplitCsv(rows[k + 1]);
        // The column numbers used below count from 0 in the header above: 5 is L_H, 10 iterations,
        // 12 message, 13 physical_L_H and 18 physical_fit_quality. A column inserted before them
        // shifts them all.
        ASSERT_EQ(row.size(), 34u) << rows[k + 1];
        EXPECT_EQ(row[0], files[k]);
        EXPECT_EQ(lot["records"][k]["file"], files[k]);
        // The broken file has no single analysis to compare with, so its row is checked by itself
        // and the loop moves on.
        if (k == 2) {
            EXPECT_EQ(row[1], "input-error");
            EXPECT_EQ(row[3], "");  // neither fit ran
            EXPECT_NE(row[12].find("broken.txt:3: 'x' is not a number"), std::string::npos) << row[12];
            EXPECT_EQ(lot["records"][k]["verdict"]["code"], "input-error");
            continue;
        }
        const ToolRun single = RunTool(Args({"analyse", files[k], "--json"}));
        ASSERT_EQ(single.exitCode, 0) << single.err;
        const json alone = json::parse(single.out);
        // The whole record must equal the report of a run on its own, so analysing in parallel may
        // not change any number or field.
        EXPECT_EQ(lot["records"][k], alone) << files[k];
        EXPECT_EQ(row[1], "good-fit");
        // The check column names the reason a verdict is less than good, so it is empty for a good
        // fit.
        EXPECT_EQ(row[2], "");
        // Column 1 is the verdict in force, by the circuit fit. Columns 3 and 4 keep both verdicts
        // and must agree with the single run whatever they are.
        EXPECT_EQ(row[3], alone["verdict"]["code"]);
        EXPECT_EQ(row[4], alone["physical"]["verdict"]["code"]);
        // The CSV is held to the same precision as the JSON: its text must read back to the
        // identical double.
        EXPECT_TRUE(SameBits(std::stod(row[5]), alone["result"]["L"].get<double>())) << row[5];
        EXPECT_TRUE(SameBits(std::stod(row[6]), alone["result"]["R"].get<double>())) << row[6];
        EXPECT_EQ(row[10], std::to_string(alone["result"]["iterations"].get<int>()));
        const json& physical = alone["physical"];
        EXPECT_EQ(physical["status"], "fitted");
        EXPECT_TRUE(SameBits(std::stod(row[13]), physical["L"].get<double>())) << row[13];
        EXPECT_TRUE(SameBits(std::stod(row[14]), physical["R"].get<double>())) << row[14];
        EXPECT_TRUE(SameBits(std::stod(row[15]), physical["sigmaL"].get<double>())) << row[15];
        EXPECT_TRUE(SameBits(std::stod(row[18]), physical["fitQuality"].get<double>())) << row[18];
    }
    // The statistics cover the four fitted records; the unreadable one is left out, not counted as
    // a zero.
    EXPECT_EQ(lot["summary"]["goodCircuitFits"], 4);
    EXPECT_EQ(lot["summary"]["physicalL"]["count"], 4);
}

// The summary counts by the verdict that judges the lot (the exit status of
// --strict, the lot limits, the report) and names it; the other's counts
// stay beside. A load of 100 pF makes the exported result imprecise.
TEST(ToolBatch, TheSummaryCountsByTheVerdictInForce) {
    const ScratchDirectory dir;
    // The two loads make the verdicts part: the exported analysis finds only the light record
    // good, the circuit fit both.
    const std::string loaded = dir.File("loaded.txt"), light = dir.File("light.txt");
    ASSERT_EQ(RunTool({"simulate", "--load", "100p", "--noise", "0.5", "--out", loaded}).exitCode, 0);
    ASSERT_EQ(RunTool({"simulate", "--load", "10p", "--noise", "0.5", "--out", light}).exitCode, 0);
    const struct {
        // The option is the only difference between the two cases; both use the same files, whose
        // own conditions are used.
        std::vector<std::string> option;
        const char* lot;
        const char* judgedBy;
        int goodFits;
        const char* loadedRow;  // the loaded record's verdict, check, exported and physical verdicts in the CSV
    } cases[] = {
        {{}, "lot         2 records, judged by the circuit fit: 2 good fits, 0 poor fits, 0 without a result, 0 unreadable\n",
         "circuit fit", 2, "good-fit,,imprecise,good-fit"},
        {{"--exported-verdict"},
         "lot         2 records, judged by the exported analysis: 1 good fit, 1 poor fit, 0 without a result, 0 unreadable\n",
         "exported analysis", 1, "imprecise,agreement,imprecise,good-fit"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(Args({"batch", loaded, light, "--out", dir.File("lot.json")}, c.option));
        // A poor fit does not raise the status of a batch: the second case counts one and still
        // ends with 0.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.lot, 0), 0u) << run.out;
        // Both lines are expected in both cases, since the option changes which verdict judges the
        // lot and not what either fit found. The leading newline pins each to the start of a line.
        EXPECT_NE(run.out.find("\nexported    1 good fit, 1 poor fit, 0 without a result\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\ncircuit fit 2 good fits, 0 poor fits, 0 without a result\n"), std::string::npos) << run.out;
        const json summary = json::parse(ReadFile(dir.File("lot.json")))["summary"];
        EXPECT_EQ(summary["judgedBy"], c.judgedBy);
        EXPECT_EQ(summary["goodFits"], c.goodFits);
        // A braced list of name and value pairs becomes a JSON object, so the order of the fields
        // plays no part, but an added or missing one fails.
        EXPECT_EQ(summary["exported"],
                  json({{"goodFits", 1}, {"usableOutsideRange", 0}, {"poorFits", 1}, {"withoutResult", 0}}));
        EXPECT_EQ(summary["circuit"],
                  json({{"goodFits", 2}, {"usableOutsideRange", 0}, {"poorFits", 0}, {"withoutResult", 0}}));
        // The table says the verdict it counts by, and the text of that verdict.
        ASSERT_EQ(RunTool(Args({"batch", loaded, "--out", dir.File("lot.csv")}, c.option)).exitCode, 0);
        const std::vector<std::string> row = SplitCsv(SplitLines(ReadFile(dir.File("lot.csv")))[1]);
        ASSERT_EQ(row.size(), 34u);
        // Joined with commas, an empty check shows as two in a row: good-fit,,imprecise,good-fit
        // has no reason to give for the verdict in force.
        EXPECT_EQ(row[1] + "," + row[2] + "," + row[3] + "," + row[4], c.loadedRow);
        // Two good fits identify the case judged by the circuit fit. The message must follow the
        // verdict in force, although both verdicts are in the row.
        EXPECT_EQ(row[12].rfind(c.goodFits == 2 ? "good fit" : "imprecise (agreement): ", 0), 0u) << row[12];
    }
}

}  // namespace
}  // namespace coilfit::cli

