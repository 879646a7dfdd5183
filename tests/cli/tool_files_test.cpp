// The coilfit executable with the files a test station hands it: exports of
// oscilloscopes and spreadsheets, and outputs that must never be lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"
#include "toolkit/record_file.h"

namespace coilfit::cli {
namespace {

using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolRun;
using nlohmann::json;

const std::string Example = COILFIT_EXAMPLE_RECORD;

json Result(const ToolRun& run) { return json::parse(run.out)["result"]; }

std::string WithDecimalComma(double value, const char* format) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    std::string written = text;
    for (char& c : written) c = c == '.' ? ',' : c;
    return written;
}

// The same record as a simulator text file (conditions in its header), with
// a byte-order mark, and as a semicolon table with decimal commas and a time
// column that gives the rate and the trigger: the same result, bit for bit.
TEST(ToolReader, ReadsEveryLayoutOfOneRecordToTheSameResult) {
    const ScratchDirectory dir;
    const ToolRun plain = RunTool({"analyse", Example, "--json"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(json::parse(plain.out)["sampleCount"], 4000);

    const std::string marked = dir.Write("marked.txt", "\xef\xbb\xbf" + ReadFile(Example));
    const ToolRun withMark = RunTool({"analyse", marked, "--json"});
    ASSERT_EQ(withMark.exitCode, 0) << withMark.err;
    EXPECT_EQ(json::parse(withMark.out)["sampleCount"], 4000);
    EXPECT_EQ(Result(withMark), Result(plain));

    const std::vector<double> samples = toolkit::ReadRecordFile(Example, "").samples;
    std::string table = "Time (s);CH1 (V)\n";
    for (std::size_t k = 0; k < samples.size(); ++k) {
        table += WithDecimalComma((static_cast<double>(k) - 500.0) * 5e-9, "%.6e") + ";" +
                 WithDecimalComma(samples[k], "%.17g") + "\n";
    }
    const std::string scope = dir.Write("scope.csv", table);
    const ToolRun fromTable = RunTool({"analyse", scope, "--json", "--voltage", "1000", "--capacitor", "10n"});
    ASSERT_EQ(fromTable.exitCode, 0) << fromTable.err;
    EXPECT_EQ(json::parse(fromTable.out)["conditions"]["dischargeIndex"], 500);
    EXPECT_EQ(json::parse(fromTable.out)["conditions"]["rateCode"], 5);
    EXPECT_EQ(Result(fromTable), Result(plain));

    const ToolRun none = RunTool({"analyse", scope});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.err, "coilfit: " + scope +
                            ": no charging voltage (--voltage or --voltage-factors) and no source capacitor "
                            "(--capacitor); give them as options\n");
}

TEST(ToolReader, WarnsOfAFileThatMayBeCutShort) {
    const ScratchDirectory dir;
    std::string text = ReadFile(Example);
    text.resize(text.size() - 1);  // the final line end
    const ToolRun run = RunTool({"analyse", dir.Write("r.txt", text)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("coilfit: warning: " + dir.File("r.txt") + ": the last line has no line end"),
              std::string::npos)
        << run.err;
}

// An output that names a record, directly or through a link, or another
// output is refused before anything is analysed or written.
TEST(ToolOutputs, AnOutputNamingARecordIsRefusedAndTheRecordKept) {
    const ScratchDirectory dir;
    const std::string record = dir.Write("coil.txt", ReadFile(Example));
    std::filesystem::create_symlink(record, dir.File("link.txt"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"batch output is a record", {"batch", Example, record, "--out", record}, "--out '"},
        {"waveform through a link", {"analyse", record, "--waveform", dir.File("link.txt")}, "--waveform '"},
        {"waveform and plot alike", {"analyse", record, "--waveform", dir.File("w.svg"), "--plot", dir.File("w.svg")},
         "--plot and --waveform name the same file"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind(std::string("coilfit: ") + c.message, 0), 0u) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
    EXPECT_EQ(ReadFile(record), ReadFile(Example));
    EXPECT_FALSE(std::filesystem::exists(dir.File("w.svg")));
}

// A result that cannot be written is a failure of its own, status 3, with
// the reason; an output directory that is missing is found before the lot
// is analysed.
TEST(ToolOutputs, AWriteErrorGivesItsReasonAndStatus3) {
    const ScratchDirectory dir;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string standardOutput;
        std::string message;
    } cases[] = {
        {"batch into a missing directory", {"batch", Example, "--out", dir.File("no/lot.csv")}, "",
         dir.File("no/lot.csv") + ": cannot write: the directory " + dir.File("no") + " does not exist"},
        {"plot into a missing directory", {"analyse", Example, "--plot", dir.File("no/fit.png")}, "",
         dir.File("no/fit.png") + ": cannot write: the directory"},
        {"batch onto a full disk", {"batch", Example, "--out", "/dev/full"}, "",
         "/dev/full: cannot write: No space left on device"},
        {"simulate onto a full disk", {"simulate", "--out", "/dev/full"}, "",
         "/dev/full: cannot write: No space left on device"},
        {"standard output on a full disk", {"analyse", Example}, "/dev/full",
         "standard output: cannot write: No space left on device"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args, c.standardOutput);
        EXPECT_EQ(run.exitCode, 3) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("coilfit: " + c.message, 0), 0u) << c.name << ": " << run.err;
        if (c.standardOutput.empty()) {
            EXPECT_EQ(run.out, "") << c.name;
        }
    }
}

TEST(ToolOutputs, ResultsReplaceThePreviousFileWholeAndExtensionsIgnoreCase) {
    const ScratchDirectory dir;
    const std::string lot = dir.Write("LOT.JSON", "previous results\n");
    const ToolRun run = RunTool({"batch", Example, "--out", lot});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(ReadFile(lot))["summary"]["records"], 1);
    EXPECT_NE(run.out.find("lot         1 record: "), std::string::npos) << run.out;
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.File(""))) ++entries;
    EXPECT_EQ(entries, 1);  // no temporary file left behind

    ASSERT_EQ(RunTool({"simulate", "--count", "200", "--out", dir.File("R.Json")}).exitCode, 0);
    EXPECT_EQ(json::parse(ReadFile(dir.File("R.Json")))["sampleCount"], 200);
}

}  // namespace
}  // namespace coilfit::cli

namespace coilfit::cli {
namespace {

// analyse exits 0 for a good circuit fit, or with --exported-verdict for a
// good exported fit; batch --strict exits 1 when any record is not a good
// fit; a batch whose names match no file is bad input.
TEST(ToolExitStatus, FollowsTheVerdictAskedFor) {
    const ScratchDirectory dir;
    const std::string honest = dir.File("honest.txt");
    const std::string late = dir.File("late.txt");
    ASSERT_EQ(RunTool({"simulate", "--load", "10p", "--noise", "0.5", "--out", honest}).exitCode, 0);
    ASSERT_EQ(RunTool({"simulate", "--load", "10p", "--noise", "0.5", "--discharge-index", "475", "--out", late})
                  .exitCode,
              0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"honest record", {"analyse", honest}, 0},
        {"honest record, exported verdict", {"analyse", honest, "--exported-verdict"}, 0},
        {"index 25 late: the circuit fit finds the switch", {"analyse", late, "--discharge-index", "500"}, 0},
        {"index 25 late, exported verdict", {"analyse", late, "--discharge-index", "500", "--exported-verdict"}, 1},
        {"batch", {"batch", honest, late, "--discharge-index", "500", "--exported-verdict"}, 0},
        {"strict batch", {"batch", honest, late, "--discharge-index", "500", "--strict", "--exported-verdict"}, 1},
        {"strict batch of good fits", {"batch", honest, "--strict"}, 0},
        {"no file matched", {"batch", dir.File("*.csv")}, 2},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err << run.out;
    }
    const ToolRun none = RunTool({"batch", dir.File("*.csv")});
    EXPECT_EQ(none.err, "coilfit: no file matched '" + dir.File("*.csv") + "'\n");
}

}  // namespace
}  // namespace coilfit::cli
