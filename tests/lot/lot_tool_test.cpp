// The lot workflow through the tool: compare, the limits file, and the
// options that only make sense together.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "toolkit/conditions.h"
#include "toolkit/lot_workflow.h"
#include "toolkit/simulate.h"

namespace coilfit::toolkit {
namespace {

using cli::testing::ReadFile;
using cli::testing::RunProgram;
using cli::testing::RunTool;
using cli::testing::ScratchDirectory;
using cli::testing::ToolRun;
using json = nlohmann::json;

// These describe the records that Coil writes, which leave rate, voltage, capacitor and discharge
// index at the defaults of the simulation setup.
const std::vector<std::string> Conditions = {"--rate",      "200M", "--voltage",         "1000",
                                             "--capacitor", "10n",  "--discharge-index", "500"};

// Appends to its own copy of head. An explicit tail takes the place of Conditions, so a command
// line that needs both takes a second, outer call.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail = Conditions) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Only L and the length differ between records, since the noise seed stays at its default. The
// path returned goes straight onto a command line.
std::string Coil(const ScratchDirectory& dir, const std::string& name, double L, int count = 4000) {
    SimulationSetup s;
    s.L = L;
    s.noiseRms = 0.5;
    s.count = count;
    std::ostringstream text;
    WriteTextRecord(text, s, SimulateRecord(s));
    return dir.Write(name, text.str());
}

TEST(ToolCompare, NamesTheFailedLimitAndPassesTheMasterAgainstItself) {
    const ScratchDirectory dir;
    const std::string master = Coil(dir, "master.txt", 100e-6);
    const std::string coil = Coil(dir, "coil.txt", 103e-6);
    // 103 uH is 3 % above the master and breaks the 2 % limit, while 50 leaves the other limit
    // wide. The line break expected right after "L" rules out a second failed name.
    const ToolRun failed = RunTool(With({"compare", master, coil, "--limit-l", "2", "--limit-ear", "50"}));
    EXPECT_EQ(failed.exitCode, 1) << failed.err;
    EXPECT_NE(failed.out.find("limits      fail: L\n"), std::string::npos) << failed.out;

    // A record against itself must differ by exactly zero, hence the comparisons without a
    // tolerance.
    const ToolRun same = RunTool(With({"compare", master, master, "--limit-l", "2", "--json"}));
    ASSERT_EQ(same.exitCode, 0) << same.err;
    const json record = json::parse(same.out)["record"];
    EXPECT_EQ(record["earPercent"], 0.0);
    EXPECT_EQ(record["deltaLPercent"], 0.0);
    EXPECT_EQ(record["limits"], "pass");
    EXPECT_EQ(record["comparison"]["deltaSource"], "circuit-fit");
}

TEST(ToolLotBatch, MasterLimitsInEveryRowAndTheSummary) {
    const ScratchDirectory dir;
    const std::string master = Coil(dir, "master.txt", 100e-6);
    // The file sets two limits and --limit-r below adds a third, so the run has to merge both
    // sources.
    const std::string limits = dir.Write("limits.txt", "# line 1\nL 2   # percent\near 50\n");
    // The first coil is 0.5 % off and passes a limit of 2 %, the second is 3 % off and fails. The
    // third has a line that is no number.
    const std::vector<std::string> files = {Coil(dir, "a.txt", 100.5e-6), Coil(dir, "b.txt", 103e-6),
                                            dir.Write("broken.txt", "1\n2\nx\n")};
    const ToolRun run = RunTool(With({"batch", files[0], files[1], files[2], "--master", master, "--limits", limits,
                                      "--limit-r", "20", "--out", dir.File("lot.json")}));
    ASSERT_EQ(run.exitCode, 1) << run.err;  // one file unreadable
    const json lot = json::parse(ReadFile(dir.File("lot.json")));
    const json& records = lot["records"];
    EXPECT_EQ(records[0]["limits"], "pass");
    EXPECT_EQ(records[1]["limits"], "fail");
    EXPECT_EQ(records[1]["failedLimits"], json::array({"L"}));
    // Nothing could be checked on an unreadable record: every limit fails.
    EXPECT_EQ(records[2]["failedLimits"], json::array({"ear", "L", "R"}));
    // The unreadable record counts as a fail, so passes and fails add up to all three files.
    EXPECT_EQ(lot["summary"]["passes"], 1);
    EXPECT_EQ(lot["summary"]["fails"], 2);
    // 2 comes from the limits file and 20 from the command line; a limit that nobody set is null,
    // not zero.
    EXPECT_EQ(lot["summary"]["limits"]["deltaLPercent"], 2.0);
    EXPECT_EQ(lot["summary"]["limits"]["deltaRPercent"], 20.0);
    EXPECT_TRUE(lot["summary"]["limits"]["periodOffsetPercent"].is_null());
}

// A system with no thread to spare: the lot runs on the calling thread and
// the report, which draws the curves the batch kept, is still written. The
// limit on processes binds no superuser, so one runs the tool as another user.
TEST(ToolLotBatch, TheReportIsWrittenWhenNoThreadCanBeStarted) {
    const ScratchDirectory dir;
    // The tool may run under another user id, which still has to read the records and write its
    // results here.
    std::filesystem::permissions(dir.File(""), std::filesystem::perms::all);
    const std::vector<std::string> files = {Coil(dir, "cut-1.txt", 100e-6, 1150), Coil(dir, "good.txt", 100e-6),
                                            Coil(dir, "cut-2.txt", 120e-6, 1200), Coil(dir, "cut-3.txt", 90e-6, 1100)};
    std::vector<std::string> as;
    // An ordinary user needs no prefix, and the list stays empty. For the superuser the id lies
    // between 60000 and 64999: process 12345 gives 60000 + 2345 = 62345.
    if (geteuid() == 0) {
        // A user of its own, so that no other process of it counts against the limit.
        as = {"setpriv", "--reuid=" + std::to_string(60000 + getpid() % 5000), "--regid=65534", "--clear-groups"};
        // Asking for the version first shows whether the tool starts at all under that id, so a
        // restricted machine skips the test instead of failing it.
        std::vector<std::string> probe = as;
        probe.insert(probe.end(), {cli::testing::ToolPath(), "--version"});
        if (!std::filesystem::exists("/usr/bin/setpriv") || RunProgram(probe).exitCode != 0) {
            GTEST_SKIP() << "the tool cannot be run as another user here";
        }
    }
    // Under AddressSanitizer the leak check at exit needs a thread of its own.
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ulimit -u 1 && exec \"$@\"", "bash"};
    // The last "bash" above becomes $0, and what is appended from here on becomes "$@". The limit
    // is set before the user changes, and exec replaces the shell, so no shell process is left to
    // count against it.
    argv.insert(argv.end(), as.begin(), as.end());
    argv.push_back(cli::testing::ToolPath());
    for (const std::string& arg : With(With({"batch"}, files), {"--jobs", "4", "--report", dir.File("lot.html"),
                                                                "--out", dir.File("lot.csv")}))
        argv.push_back(arg);
    const ToolRun run = RunProgram(argv);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // This message shows that the threads really were refused. Without the check, a run that got
    // all four would pass too and prove nothing.
    EXPECT_NE(run.err.find("4 worker threads asked for"), std::string::npos) << run.err;
    const std::string report = ReadFile(dir.File("lot.html"));
    // The three shortened records must appear in the report even though all the work ran on one
    // thread.
    for (const char* name : {"cut-1.txt", "cut-2.txt", "cut-3.txt"}) {
        EXPECT_NE(report.find(name), std::string::npos) << name;
    }
}

// Exit code 2 marks a refused command line, as against 1 for a failed limit in the compare test.
TEST(ToolLotBatch, RefusesLotSettingsThatWouldBeIgnored) {
    const ScratchDirectory dir;
    const std::string coil = Coil(dir, "coil.txt", 100e-6);
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--limit-l", "2"}, "need --master"},
        {{"--tolerance-l", "95u,105u"}, "apply to --lot-limits"},
        {{"--lot-limits", "--robust", "median"}, "give iqr or mad"},
        {{"--lot-limits", "--tolerance-r", "0.6,0.4"}, "lower not above upper"},
        {{"--master", coil, "--limit-ear", "-1"}, "non-negative percent"},
    };
    // The inner call adds the options under test and the outer one the measuring conditions, which
    // leaves the lot options as the only ground for refusal.
    for (const auto& c : cases) {
        const ToolRun run = RunTool(With(With({"batch", coil}, c.options)));
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// The text mixes the accepted spellings: with and without a percent sign or unit, a trailing
// comment, a carriage return, blank lines, and "-" for an open bound.
TEST(ParseLimitsFile, SettingsAndTheLineOfEachError) {
    const LimitsFile file = ParseLimitsFile(
        "ear 5%\nperiod 1 # comment\r\nL 2\nR 10\near-periods 3\nlot-sigmas 4.5\nrobust mad\n"
        "tolerance-L 95u 105uH\ntolerance-R - 0.6\n\n# only a comment\n",
        "l.txt");
    EXPECT_EQ(file.limits.ear, 5.0);
    EXPECT_EQ(file.limits.period, 1.0);
    EXPECT_EQ(file.limits.L, 2.0);
    EXPECT_EQ(file.limits.R, 10.0);
    EXPECT_EQ(file.windowPeriods, 3.0);
    EXPECT_EQ(file.lotSigmas, 4.5);
    EXPECT_EQ(file.robust, lot::RobustMethod::MedianAbsoluteDeviation);
    EXPECT_EQ(file.toleranceL.lower, 95e-6);
    EXPECT_EQ(file.toleranceL.upper, 105e-6);
    // The "-" leaves the lower bound of R empty rather than zero, and a tolerance that the file
    // does not mention has neither bound.
    EXPECT_FALSE(file.toleranceR.lower);
    EXPECT_EQ(file.toleranceR.upper, 0.6);
    EXPECT_FALSE(file.toleranceCx.lower || file.toleranceCx.upper);
    const struct {
        const char* text;
        const char* message;
    } errors[] = {
        {"L 2\nearr 5\n", "l.txt:2: unknown setting 'earr'"},
        {"L -2\n", "l.txt:1: L: give a non-negative number of percent"},
        {"R 1 2\n", "l.txt:1: R: give one limit in percent"},
        {"\n\ntolerance-L 105u 95u\n", "l.txt:3: tolerance-L: the lower bound lies above the upper"},
        {"tolerance-Cx 1p\n", "l.txt:1: tolerance-Cx: give a lower and an upper bound"},
        {"robust mean\n", "l.txt:1: robust: give iqr or mad"},
        {"lot-sigmas 0\n", "l.txt:1: lot-sigmas: give a positive number"},
    };
    for (const auto& e : errors) {
        try {
            ParseLimitsFile(e.text, "l.txt");
            ADD_FAILURE() << e.text;
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(e.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace coilfit::toolkit
