// The fit plot: drawn for the records a test station meets, and the batch's plots.
#include "cli/plot_drawing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch_plots.h"
#include "cli/tool_runner.h"
#include "support/synthetic_record.h"
#include "toolkit/atomic_file.h"

namespace coilfit::cli {
namespace {

using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunProgram;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ToolPath;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolRun;
using coilfit::testing::MakeRecord;
using coilfit::testing::RecordSetup;

// Page size in pixels, compared with the width and height read back from the PNG header.
constexpr int PngWidth = 1400;
constexpr int PngHeight = 1050;
// A page with the title and nothing else compresses to far less than this.
constexpr std::size_t LeastPlotBytes = 60000;
// Both size limits apply to the PNG and to the SVG, so a change to either format has to stay
// within them.
constexpr std::size_t MostPlotBytes = 4000000;

// How cairo writes a colour of the plot into the SVG: percentages to six
// places, trailing zeros dropped.
std::string SvgColour(int r, int g, int b) {
    // Channel 214 gives "83.921569%", while 255 goes from "100.000000" to "100." and then to
    // "100%".
    const auto percent = [](int channel) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", 100.0 * channel / 255.0);
        std::string number = text;
        // The search stops at the decimal point at the latest, so zeros of the whole part survive:
        // 100 cannot shrink to 1.
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
        return number + "%";
    };
    return "rgb(" + percent(r) + "," + percent(g) + "," + percent(b) + ")";
}
// These strings are searched for literally in the SVG. If the plot's colours change, they must
// change too, or the checks that a series is absent would pass without testing anything.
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

// Works on its own copy, because Cases uses the unclipped record again for later entries. With
// limits -600 and 700, a sample of 1000 becomes exactly 700 and one of -800 becomes exactly -600.
std::vector<double> Clipped(std::vector<double> samples, double low, double high) {
    for (double& v : samples) v = std::clamp(v, low, high);
    return samples;
}

// Noise of 30 is 60 times the 0.5 of the quiet record in Cases. The seed is fixed so that the
// expected labels meet the same noise in each run.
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

// PNG stores its sizes with the high byte first: 00 00 05 78 gives 5 * 256 + 120 = 1400. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits, and
// at() throws if the data ends early.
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
        DrawFitPlot(png, c.data);
        DrawFitPlot(svgPath, c.data);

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
        EXPECT_THROW(DrawFitPlot(path, data), InputError) << path;
    }
    EXPECT_THROW(DrawFitPlot(dir.File("missing/fit.png"), data), OutputError);
}

// A PNG cut anywhere short of its last byte is incomplete, as is one with
// bytes after its end chunk or a damaged chunk length.
TEST(FitPlot, TellsAWholePngFromOneCutShort) {
    const ScratchDirectory dir;
    const std::string png = dir.File("fit.png");
    DrawFitPlot(png, Analyse("clean.txt", MakeRecord(RecordSetup{}), 500));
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
    // Names come from the stem alone, so three inputs compete for "a". The second takes "a-2",
    // which pushes the real a-2.csv on to "a-2-2", and the third becomes "a-3". The path "/" has
    // no stem and falls back to "record".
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
    // The same file name in two directories forces the numbered plot name coil-2.png.
    const std::string first = dir.Write("one/coil.txt", text);
    const std::string second = dir.Write("two/coil.txt", text);
    const std::string unreadable = dir.File("missing.txt");
    // Neither "plots" nor "plots/new" exists yet, so the tool has to create both levels. The
    // unreadable path is listed last and must not cost the other two records their plots.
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
    // Appends the shared measuring conditions, since the text records hold only a heading and
    // samples.
    const auto batch = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), conditions.begin(), conditions.end());
        return RunTool(arguments);
    };
    // The plot directory is given as an existing regular file, so it cannot be created. That
    // counts as an output failure, status 3, unlike the clash below, which is refused as bad input
    // with status 2.
    const ToolRun blocked = batch({"batch", first, "--plots", first});
    EXPECT_EQ(blocked.exitCode, 3);
    EXPECT_NE(blocked.err.find("cannot create the directory"), std::string::npos) << blocked.err;
    // A record named like its plot is not drawn over.
    std::filesystem::create_directories(dir.File("three"));
    // The stem "coil" plus ".png" in the record's own directory is the record itself, so drawing
    // the plot would destroy the input.
    const std::string record = dir.Write("three/coil.png", text);
    const ToolRun clash = batch({"batch", record, "--plots", dir.File("three")});
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_NE(clash.err.find("would overwrite a record"), std::string::npos) << clash.err;
    // The exit status alone would not show that the record survived, so its content is compared
    // too.
    EXPECT_EQ(ReadFile(record), text);
}

// The encoder's pixels come back from an independent decoder exactly: a
// picture narrower than a filter's reach and one of odd width, with ramps and
// alternating colours in every channel.
TEST(FitPlot, EncodedPngDecodesToItsPixels) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{64, 5}}) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
        for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>(k % 3 == 0 ? k : (k & 1) * 255);
        const std::string png = EncodePng(rgb.data(), width, height);
        ASSERT_TRUE(IsCompletePng(png)) << width;
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
        image.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
        ASSERT_NE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr), 0) << image.message;
        EXPECT_EQ(static_cast<int>(image.width), width);
        EXPECT_EQ(static_cast<int>(image.height), height);
        EXPECT_EQ(decoded, rgb) << width << " x " << height;
    }
}

// A job read back is the job written; bytes cut anywhere, with one more, or
// with a length that claims more than there is, are refused without an
// allocation of that length.
TEST(BatchPlots, AJobReadsBackWholeOrNotAtAll) {
    RecordView clipped = Analyse("clipped.txt", Clipped(MakeRecord(RecordSetup{}), -600.0, 700.0), 500);
    ASSERT_FALSE(clipped.circuit.excludedSpans.empty());
    const std::string bytes = EncodePlotJob({"plots/clipped.png", clipped});
    const PlotJob back = DecodePlotJob(bytes);
    EXPECT_EQ(back.path, "plots/clipped.png");
    EXPECT_EQ(back.data.samples, clipped.samples);
    EXPECT_EQ(back.data.circuit.waveform, clipped.circuit.waveform);
    EXPECT_EQ(back.data.circuit.excludedSpans.size(), clipped.circuit.excludedSpans.size());
    EXPECT_EQ(EncodePlotJob(back), bytes);
    for (const std::size_t kept :
         {std::size_t{0}, std::size_t{5}, std::size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
        EXPECT_THROW(DecodePlotJob(std::string_view(bytes).substr(0, kept)), std::runtime_error) << kept;
    }
    EXPECT_THROW(DecodePlotJob(bytes + "x"), std::runtime_error);
    std::string huge = bytes;
    std::memset(huge.data(), 0xff, 8);  // the path's length
    EXPECT_THROW(DecodePlotJob(huge), std::runtime_error);
}

const std::vector<std::string> Conditions{"--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                                          "--discharge-index", "500"};

ToolRun WithConditions(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), Conditions.begin(), Conditions.end());
    return RunTool(arguments);
}

std::string RecordText(const std::vector<double>& samples) {
    std::string text = "# volts\n";
    for (double v : samples) text += std::to_string(v) + "\n";
    return text;
}

// The plot processes draw what the tool draws itself: every file the same,
// byte for byte, on one job and on several, and the same as the single
// plot of `analyse` (so nothing of a record is lost on the way to them).
TEST(BatchPlots, SameBytesOnAnyNumberOfJobsAsTheSinglePlot) {
    const ScratchDirectory dir;
    RecordSetup shifted;
    shifted.seed = 5;
    shifted.noiseRms = 4.0;
    const std::vector<std::string> records{
        dir.Write("clean.txt", RecordText(MakeRecord(RecordSetup{}))),
        dir.Write("noisy.txt", RecordText(MakeRecord(Noisy()))),
        dir.Write("clipped.txt", RecordText(Clipped(MakeRecord(RecordSetup{}), -600.0, 700.0))),
        dir.Write("flat.txt", RecordText(std::vector<double>(4000, 0.0))),
        dir.Write("shifted.txt", RecordText(MakeRecord(shifted))),
    };
    for (const char* jobs : {"1", "3"}) {
        std::vector<std::string> arguments{"batch"};
        arguments.insert(arguments.end(), records.begin(), records.end());
        arguments.insert(arguments.end(), {"--jobs", jobs, "--plots", dir.File(std::string("jobs-") + jobs), "--out",
                                           dir.File(std::string("lot-") + jobs + ".csv")});
        const ToolRun run = WithConditions(arguments);
        ASSERT_NE(run.exitCode, -1);
        EXPECT_NE(run.out.find("plots       5 written"), std::string::npos) << run.out << run.err;
    }
    for (const char* name : {"clean", "noisy", "clipped", "flat", "shifted"}) {
        const std::string one = ReadFile(dir.File(std::string("jobs-1/") + name + ".png"));
        EXPECT_TRUE(IsCompletePng(one)) << name;
        EXPECT_TRUE(one == ReadFile(dir.File(std::string("jobs-3/") + name + ".png"))) << name;
    }
    for (const char* name : {"clean", "clipped"}) {
        const std::string single = dir.File(std::string(name) + "-single.png");
        const ToolRun run = WithConditions({"analyse", dir.File(std::string(name) + ".txt"), "--plot", single});
        ASSERT_NE(run.exitCode, -1);
        EXPECT_TRUE(ReadFile(single) == ReadFile(dir.File(std::string("jobs-3/") + name + ".png"))) << name;
    }
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return children;
}

// A plot process killed in the middle of a batch costs at most the plot it
// was drawing: a new process draws the rest, and a lost plot is a write error.
TEST(BatchPlots, AKilledPlotProcessCostsAtMostItsPlot) {
    namespace fs = std::filesystem;
    const ScratchDirectory dir;
    constexpr int Records = 16;
    const std::string text = RecordText(MakeRecord(RecordSetup{}));
    std::vector<std::string> argv{ToolPath(), "batch", "--jobs", "2", "--plots", dir.File("plots"), "--out",
                                  dir.File("lot.csv")};
    argv.insert(argv.end(), Conditions.begin(), Conditions.end());
    for (int k = 0; k < Records; ++k) argv.push_back(dir.Write("coil-" + std::to_string(k) + ".txt", text));
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.File("out.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.File("err.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t tool = 0;
    ASSERT_EQ(posix_spawn(&tool, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Killed once the first plot is in place.
    const auto start = std::chrono::steady_clock::now();
    bool killed = false;
    while (!killed && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::error_code ignored;
        if (!fs::exists(dir.File("plots/coil-0.png"), ignored) && !fs::exists(dir.File("plots/coil-1.png"), ignored)) {
            continue;
        }
        const std::vector<pid_t> workers = ChildrenOf(tool);
        if (!workers.empty()) killed = kill(workers.front(), SIGKILL) == 0;
    }
    int status = 0;
    waitpid(tool, &status, 0);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFEXITED(status));
    int drawn = 0;
    for (int k = 0; k < Records; ++k) drawn += fs::exists(dir.File("plots/coil-" + std::to_string(k) + ".png"));
    const std::string err = ReadFile(dir.File("err.txt"));
    // Killed between two plots, it cost nothing; killed while drawing, the
    // plot it drew (which it may have written before it could say so).
    EXPECT_GE(drawn, Records - 1);
    if (WEXITSTATUS(status) != 3) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_EQ(drawn, Records);
    } else {
        EXPECT_NE(err.find(": cannot write: the plot process ended"), std::string::npos) << err;
    }
}

// The tool links none of the plotting libraries: they come with the module.
// Nor those of the results database, which are loaded when it is named.
TEST(PlotModule, TheToolStartsWithoutThePlottingOrDatabaseLibraries) {
    const ToolRun ldd = RunProgram({"ldd", ToolPath()});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    for (const char* library : {"plplot", "cairo", "pango", "fontconfig", "freetype", "libpng", "libsqlite3", "libz.",
                                "libnettle", "libpq"}) {
        EXPECT_EQ(ldd.out.find(library), std::string::npos) << library << " in\n" << ldd.out;
    }
    const ToolRun module = RunProgram({"ldd", COILFIT_PLOT_MODULE});
    EXPECT_NE(module.out.find("libplplot"), std::string::npos) << module.out;
}

// A copy of the tool without its module still runs and analyses, and says
// which file it missed when asked to draw; a module that others could
// change is not loaded; one in place draws.
TEST(PlotModule, LoadedOnlyFromItsPlaceAndOnlyWhenNobodyElseCanChangeIt) {
    namespace fs = std::filesystem;
    const ScratchDirectory dir;
    fs::create_directories(dir.File("bin"));
    const std::string tool = dir.File("bin/coilfit");
    fs::copy_file(ToolPath(), tool);
    const std::string record = dir.Write("coil.txt", RecordText(MakeRecord(RecordSetup{})));
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), tool);
        arguments.insert(arguments.end(), Conditions.begin(), Conditions.end());
        return RunProgram(arguments);
    };
    const std::string module = fs::path(dir.File("bin") + "/" COILFIT_PLOT_MODULE_DIRECTORY "/coilfit-plot.so")
                                   .lexically_normal()
                                   .string();

    EXPECT_EQ(RunProgram({tool, "--version"}).exitCode, 0);
    const ToolRun missing = run({"analyse", record, "--plot", dir.File("coil.png")});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("cannot load the plotting module " + module), std::string::npos) << missing.err;
    const ToolRun batch = run({"batch", record, "--plots", dir.File("plots")});
    EXPECT_EQ(batch.exitCode, 3);
    EXPECT_NE(batch.err.find("cannot load the plotting module"), std::string::npos) << batch.err;

    fs::create_directories(fs::path(module).parent_path());
    fs::copy_file(COILFIT_PLOT_MODULE, module);
    fs::permissions(module, fs::perms::others_write, fs::perm_options::add);
    const ToolRun open = run({"analyse", record, "--plot", dir.File("coil.png")});
    EXPECT_EQ(open.exitCode, 3);
    EXPECT_NE(open.err.find("may be changed by anyone"), std::string::npos) << open.err;
    EXPECT_FALSE(fs::exists(dir.File("coil.png")));

    fs::permissions(module, fs::perms::others_write, fs::perm_options::remove);
    const ToolRun drawn = run({"analyse", record, "--plot", dir.File("coil.png")});
    EXPECT_EQ(drawn.exitCode, 0) << drawn.err;
    EXPECT_TRUE(IsCompletePng(ReadFile(dir.File("coil.png"))));
}

}  // namespace
}  // namespace coilfit::cli
