// The fit plot: drawn for the records a test station meets, and the batch's plots.
#include "cli/fit_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/batch_plots.h"
#include "cli/tool_runner.h"
#include "support/synthetic_record.h"

namespace coilfit::cli {
namespace {

using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolRun;
using coilfit::testing::MakeRecord;
using coilfit::testing::RecordSetup;

constexpr int PngWidth = 1400;
constexpr int PngHeight = 1050;
// A page with the title and nothing else compresses to far less than this.
constexpr std::size_t LeastPlotBytes = 60000;
constexpr std::size_t MostPlotBytes = 4000000;

// How cairo writes a colour of the plot into the SVG: percentages to six
// places, trailing zeros dropped.
std::string SvgColour(int r, int g, int b) {
    const auto percent = [](int channel) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", 100.0 * channel / 255.0);
        std::string number = text;
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
        return number + "%";
    };
    return "rgb(" + percent(r) + "," + percent(g) + "," + percent(b) + ")";
}
const std::string ExportedRed = SvgColour(214, 39, 40);
const std::string CircuitBlue = SvgColour(0, 90, 200);
const std::string ClipOrange = SvgColour(235, 140, 0);

// The exported analysis and the circuit fit of `samples` taken at 200 MHz
// from 1000 V on 10 nF.
RecordView Analyse(const std::string& name, const std::vector<double>& samples, int dischargeIndex) {
    AnalysisCall call;
    call.dischargeIndex = dischargeIndex;
    call.rateCode = 5;
    call.voltageFactor1 = 1000.0;
    call.voltageFactor2 = 1.0;
    call.voltageFactor3 = 1.0;
    call.capacitanceCode = 10;
    call.samples = samples;
    auto workspace = std::make_unique<AnalysisWorkspace>();
    const AnalysedRecord record = AnalyseRecord(*workspace, call);
    return ViewOf(name, *workspace, record);
}

std::vector<double> Clipped(std::vector<double> samples, double low, double high) {
    for (double& v : samples) v = std::clamp(v, low, high);
    return samples;
}

RecordSetup Noisy() {
    RecordSetup setup;
    setup.noiseRms = 30.0;
    setup.seed = 3;
    return setup;
}

struct PlotCase {
    const char* name;
    RecordView data;
    std::vector<std::string> present;  // in the SVG's text: series, labels, title
    std::vector<std::string> absent;
    bool clippedDrawn;
};

std::vector<PlotCase> Cases() {
    RecordSetup quiet;
    quiet.noiseRms = 0.5;
    const std::vector<double> record = MakeRecord(quiet);
    // One sample far off at the window start: the residual scale must not
    // follow it. The exported fit alone, whose residual has no other outlier.
    RecordView outlier = Analyse("outlier.txt", record, 500);
    outlier.smooth11[static_cast<std::size_t>(outlier.windowStart)] -= 500.0;
    outlier.hasCircuit = false;
    outlier.circuit = CircuitCurve{};
    const std::vector<std::string> exported{"series: record; 11-point average; exported fit; circuit fit; "
                                            "11-point average \u2212 exported fit; record \u2212 circuit fit",
                                            "circuit fit:   L = ", " \u00b1 0.", "\u00b5H,   R = 0.",
                                            "peak of the 201-point average (600, ",
                                            "trough of the 201-point average (11"};
    // Three samples held at the peak: too short a run for the clipping the
    // plot once looked for by itself, but the circuit fit leaves them out.
    std::vector<double> held = record;
    const std::size_t peak = static_cast<std::size_t>(std::max_element(held.begin(), held.end()) - held.begin());
    held[peak - 1] = held[peak + 1] = held[peak];
    // Samples that are not a number in the ringing: left out, and shown so.
    std::vector<double> gaps = record;
    gaps[700] = gaps[701] = std::nan("");
    std::vector<double> wild = record;
    wild[1] = 1e308;
    wild[2] = -1e308;
    std::vector<PlotCase> cases{
        {"clean", Analyse("clean.txt", MakeRecord(RecordSetup{}), 500), exported, {"clipped"}, false},
        {"noisy", Analyse("noisy.txt", MakeRecord(Noisy()), 500), exported, {"clipped"}, false},
        {"failed",
         Analyse("failed.txt", record, 300),
         {"discharge index (300)", "onset (500)", "exported fit"},
         {"clipped"},
         false},
        {"clipped",
         Analyse("clipped.txt", Clipped(record, -600.0, 700.0), 500),
         {"circuit fit; clipped samples", "trough of the 201-point average (1059, -600 V)"},
         {},
         true},
        {"three held at the peak",
         Analyse("held.txt", held, 500),
         {"clipped samples", "3 samples are held at the extreme code"},
         {},
         true},
        {"not a number", Analyse("gaps.txt", gaps, 500), {"; samples not usable"}, {"clipped"}, false},
        {"no pulse",
         Analyse("flat.txt", std::vector<double>(4000, 0.0), 500),
         {"exported fit:   none", "circuit fit:   none", "no fit, no residual"},
         {"exported fit;", "circuit fit;", "onset ("},
         false},
        {"outlier", outlier, {"; 1 beyond \u00b1", "V, marked at the edge (largest -"}, {}, false},
        // Finite but absurd samples before the pulse: every scale stays finite.
        {"wild samples", Analyse("wild.txt", wild, 500), exported, {}, false},
    };
    // The title as the analysis gives it: the file, the answer first, and both verdicts.
    for (PlotCase& c : cases) {
        c.present.push_back("<title>" + c.data.recordName + "</title>");
        c.present.push_back("<desc>" + c.data.recordName + "\n" + c.data.answer + "\n");
        c.present.push_back("exported verdict:   " + c.data.verdict + "\n");
        if (c.data.hasCircuit) c.present.push_back("circuit verdict:   " + c.data.circuit.verdict + "\n");
    }
    return cases;
}

int BigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + k));
    return static_cast<int>(value);
}

// Each record's plot, as PNG and SVG: a full picture of the expected size
// that shows the series and labels that belong to the record, and only those.
TEST(FitPlot, DrawsWhatEachRecordHas) {
    const ScratchDirectory dir;
    for (const PlotCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string png = dir.File(std::string(c.name) + ".png");
        const std::string svgPath = dir.File(std::string(c.name) + ".svg");
        WriteFitPlot(png, c.data);
        WriteFitPlot(svgPath, c.data);

        const std::string image = ReadFile(png);
        ASSERT_GT(image.size(), 24u);
        EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(BigEndian(image, 16), PngWidth);
        EXPECT_EQ(BigEndian(image, 20), PngHeight);
        EXPECT_GT(image.size(), LeastPlotBytes);
        EXPECT_LT(image.size(), MostPlotBytes);

        const std::string svg = ReadFile(svgPath);
        EXPECT_GT(svg.size(), LeastPlotBytes);
        EXPECT_LT(svg.size(), MostPlotBytes);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
        for (const std::string& text : c.present) EXPECT_NE(svg.find(text), std::string::npos) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(svg.find(text), std::string::npos) << text;
        EXPECT_EQ(svg.find(ExportedRed) != std::string::npos, HasExportedFit(c.data));
        EXPECT_EQ(svg.find(ClipOrange) != std::string::npos, c.clippedDrawn);
        EXPECT_EQ(svg.find(CircuitBlue) != std::string::npos, c.data.circuit.fitted);
    }
}

TEST(FitPlot, RefusesUnknownFormatsAndUnwritablePaths) {
    const ScratchDirectory dir;
    const RecordView data = Analyse("clean.txt", MakeRecord(RecordSetup{}), 500);
    for (const std::string& path : {dir.File("fit.pdf"), dir.File("fit")}) {
        EXPECT_THROW(WriteFitPlot(path, data), InputError) << path;
    }
    EXPECT_THROW(WriteFitPlot(dir.File("missing/fit.png"), data), OutputError);
}

// A PNG cut anywhere short of its last byte is incomplete, as is one with
// bytes after its end chunk or a damaged chunk length.
TEST(FitPlot, TellsAWholePngFromOneCutShort) {
    const ScratchDirectory dir;
    const std::string png = dir.File("fit.png");
    WriteFitPlot(png, Analyse("clean.txt", MakeRecord(RecordSetup{}), 500));
    const std::string whole = ReadFile(png);
    ASSERT_TRUE(IsCompletePng(whole));
    for (const std::size_t kept : {std::size_t{0}, std::size_t{8}, std::size_t{33}, whole.size() / 2, whole.size() - 12,
                                   whole.size() - 1}) {
        EXPECT_FALSE(IsCompletePng(whole.substr(0, kept))) << kept;
    }
    EXPECT_FALSE(IsCompletePng(whole + "x"));
    std::string damaged = whole;
    damaged[8] = '\x7f';  // the header chunk's length
    EXPECT_FALSE(IsCompletePng(damaged));
}

TEST(BatchPlots, NamesEveryRecordsPlotOnce) {
    const std::vector<std::string> paths =
        PlotPaths({"lot/a.txt", "other/a.txt", "b.json", "a-2.csv", "lot/a.json", "/"}, "plots", ".png");
    const std::vector<std::string> expected{"plots/a.png", "plots/a-2.png", "plots/b.png",
                                            "plots/a-2-2.png", "plots/a-3.png", "plots/record.png"};
    EXPECT_EQ(paths, expected);
}

// The tool draws one plot per readable record, creating the directory, and
// says how many it wrote.
TEST(BatchPlots, ToolWritesAPlotPerRecord) {
    const ScratchDirectory dir;
    std::string text = "# volts\n";
    for (double v : MakeRecord(RecordSetup{})) text += std::to_string(v) + "\n";
    std::filesystem::create_directories(dir.File("one"));
    std::filesystem::create_directories(dir.File("two"));
    const std::string first = dir.Write("one/coil.txt", text);
    const std::string second = dir.Write("two/coil.txt", text);
    const std::string unreadable = dir.File("missing.txt");
    const ToolRun run = RunTool({"batch", first, second, unreadable, "--rate", "200M", "--voltage", "1000",
                                 "--capacitor", "10n", "--discharge-index", "500", "--plots", dir.File("plots/new"),
                                 "--out", dir.File("lot.csv"), "--jobs", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.err;  // for the unreadable record
    EXPECT_NE(run.out.find("plots       2 written to " + dir.File("plots/new")), std::string::npos) << run.out;
    for (const char* name : {"coil.png", "coil-2.png"}) {
        EXPECT_EQ(ReadFile(dir.File(std::string("plots/new/") + name)).substr(0, 4), "\x89PNG") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("plots/new/missing.png")));

    const std::vector<std::string> conditions{"--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                                              "--discharge-index", "500"};
    const auto batch = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), conditions.begin(), conditions.end());
        return RunTool(arguments);
    };
    const ToolRun blocked = batch({"batch", first, "--plots", first});
    EXPECT_EQ(blocked.exitCode, 3);
    EXPECT_NE(blocked.err.find("cannot create the directory"), std::string::npos) << blocked.err;
    // A record named like its plot is not drawn over.
    std::filesystem::create_directories(dir.File("three"));
    const std::string record = dir.Write("three/coil.png", text);
    const ToolRun clash = batch({"batch", record, "--plots", dir.File("three")});
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_NE(clash.err.find("would overwrite a record"), std::string::npos) << clash.err;
    EXPECT_EQ(ReadFile(record), text);
}

}  // namespace
}  // namespace coilfit::cli
