// The tool in a shell's habits: pipes, folders of records, quiet and verbose runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"

namespace coilfit::cli {
namespace {

using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::RunToolReading;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolRun;
using nlohmann::json;

const std::string Example = COILFIT_EXAMPLE_RECORD;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A record piped in reads as the same record from its file; "-" as an
// output is standard output, and a record simulated there reads back.
TEST(ToolPipes, StandardInputAndOutputStandForFiles) {
    const ScratchDirectory dir;
    const ToolRun fromFile = RunTool({"analyse", Example, "--json"});
    const ToolRun piped = RunToolReading(Example, {"analyse", "-", "--json"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    json a = json::parse(fromFile.out), b = json::parse(piped.out);
    EXPECT_EQ(b["file"], "standard input");
    a.erase("file"), b.erase("file");
    EXPECT_EQ(a, b);

    // Bounded as a file is: a stream beyond the limit is refused, not read to its end.
    const std::string large = dir.Write("large.txt", std::string(5 << 20, '1'));
    const ToolRun tooLarge = RunToolReading(large, {"analyse", "-"});
    EXPECT_EQ(tooLarge.exitCode, 2);
    EXPECT_NE(tooLarge.err.find("standard input: "), std::string::npos) << tooLarge.err;
    EXPECT_NE(tooLarge.err.find("a record file holds at most"), std::string::npos) << tooLarge.err;

    const ToolRun simulated = RunTool({"simulate", "--noise", "0.5", "--out", "-"});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
    const std::string record = dir.Write("simulated.txt", simulated.out);
    const ToolRun table = RunToolReading(record, {"batch", Example, "-o", "-"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out.rfind("file,verdict,", 0), 0u) << table.out;
    // The summary for people goes beside the table, to standard error.
    EXPECT_NE(table.err.find("lot         1 record"), std::string::npos) << table.err;

    // The waveform to standard output moves the report to standard error.
    const ToolRun waveform = RunToolReading(record, {"analyse", "-", "--waveform", "-", "--json"});
    ASSERT_EQ(waveform.exitCode, 0) << waveform.err;
    EXPECT_EQ(waveform.out.rfind("index,", 0), 0u);
    EXPECT_EQ(json::parse(waveform.err)["answer"]["verdict"], "good-fit");
}

// A folder stands for the records in it, by name; --recursive takes its
// folders too, --pattern chooses the names; the batch's own table in the
// folder is not taken as a record, and an unreadable record is named on
// standard error with its reason.
TEST(ToolBatchFolders, TakeTheRecordsInThemInOrder) {
    const ScratchDirectory dir;
    const std::string lot = dir.File("lot");
    std::filesystem::create_directories(lot + "/day2");
    const std::string record = ReadFile(Example);
    for (const char* name : {"b.txt", "a.TXT", "c.csv", "day2/d.txt", "day2/e.dat", ".hidden.txt", "notes.md"}) {
        dir.Write(std::string("lot/") + name, record);
    }
    dir.Write("lot/broken.csv", "1\n2\nx\n");
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> files;  // in lot/, in the table's order
    } cases[] = {
        {"the folder", {}, {"a.TXT", "b.txt", "broken.csv", "c.csv"}},
        {"recursive", {"--recursive"}, {"a.TXT", "b.txt", "broken.csv", "c.csv", "day2/d.txt", "day2/e.dat"}},
        {"a pattern", {"-r", "--pattern", "*.txt"}, {"a.TXT", "b.txt", "day2/d.txt"}},
        {"two patterns", {"--pattern", "b.*", "--pattern", "c.*"}, {"b.txt", "c.csv"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"batch", lot, "--out", lot + "/results.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = RunTool(args);
        const bool broken = std::find(c.files.begin(), c.files.end(), "broken.csv") != c.files.end();
        EXPECT_EQ(run.exitCode, broken ? 1 : 0) << c.name << ": " << run.err;
        const std::vector<std::string> rows = Lines(ReadFile(lot + "/results.csv"));
        ASSERT_EQ(rows.size(), c.files.size() + 1) << c.name;
        for (std::size_t k = 0; k < c.files.size(); ++k) {
            EXPECT_EQ(rows[k + 1].rfind(lot + "/" + c.files[k] + ",", 0), 0u) << c.name << ": " << rows[k + 1];
        }
        EXPECT_EQ(run.err, broken ? "coilfit: " + lot + "/broken.csv:3: 'x' is not a number\n" : "") << c.name;
    }
}

// -q leaves errors and results; -v adds what was read and written and each
// record's answer; -V is the version.
TEST(ToolVerbosity, QuietAndVerbose) {
    const ScratchDirectory dir;
    const std::string broken = dir.Write("broken.txt", "1\n2\nx\n");
    const std::string table = dir.File("lot.csv");
    const ToolRun quiet = RunTool({"-q", "batch", Example, broken, "--out", table});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(quiet.out, "");  // no summary
    EXPECT_EQ(quiet.err, "coilfit: " + broken + ":3: 'x' is not a number\n");

    const ToolRun verbose = RunTool({"batch", Example, "--out", table, "-v"});
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    const std::vector<std::string> told = Lines(verbose.err);
    ASSERT_EQ(told.size(), 3u) << verbose.err;
    EXPECT_EQ(told[0], "coilfit: 1 record");
    EXPECT_EQ(told[1].rfind("coilfit: " + Example + ": L 99.02783 \u00b1 ", 0), 0u) << told[1];
    EXPECT_NE(told[1].find(" \u03a9 by the circuit fit: good fit, values usable"), std::string::npos) << told[1];
    EXPECT_EQ(told[2], "coilfit: wrote " + table);
    EXPECT_NE(verbose.out.find("lot         1 record"), std::string::npos);

    const ToolRun version = RunTool({"-V"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("coilfit ", 0), 0u);
    EXPECT_EQ(version.out, RunTool({"--version"}).out);
}

}  // namespace
}  // namespace coilfit::cli
