// The tool builds the options of the command a command line names, and of
// every command where the help asks for them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::cli {
namespace {

using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ToolRun;

// One command line and what its help must and must not hold; an empty hidden list checks nothing.
struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;   // parts of standard output
    std::vector<std::string> hidden;  // not in it
};

// The hidden parts show that a command line gets no more than its own help. --plots is an option
// of batch, so it is absent from the tool's help and present after batch --help, while
// --known-inductance stays out of both batch cases and comes back with --help-all.
TEST(ToolStart, EachCommandLineGetsTheHelpItAsksFor) {
    const std::string batchLine = "analyse a lot of record files in parallel";
    const std::string calibrateOption = "--known-inductance";
    const HelpCase cases[] = {
        {"the tool's help", {"--help"}, {batchLine, "write a synthetic record"}, {"--plots"}},
        {"the help before a command", {"--help", "batch"}, {"--plots"}, {"write a synthetic record"}},
        {"short flags together", {"-qh"}, {batchLine}, {}},
        {"a command's help", {"batch", "--help"}, {"--plots", "--lot-limits"}, {calibrateOption}},
        {"a command's help after -q", {"-q", "batch", "-h"}, {"--plots"}, {calibrateOption}},
        {"a nested command's help", {"limits", "from-reference", "--help"}, {"--ear-periods", "--capacitor"}, {}},
        {"every command's help", {"--help-all"}, {"--plots", calibrateOption, "--ear-periods", "--seed"}, {}},
    };
    for (const HelpCase& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        // EXPECT inside the loops lets one run report every part that is wrong, each with its
        // case's name.
        for (const std::string& part : c.shown) EXPECT_NE(run.out.find(part), std::string::npos) << c.name << ": " << part;
        for (const std::string& part : c.hidden) EXPECT_EQ(run.out.find(part), std::string::npos) << c.name << ": " << part;
    }
}

// Words that name no command, or a second command, are refused as before.
TEST(ToolStart, CommandsOutOfPlaceAreRefused) {
    // The message lists leftover words last to first: simulate takes --count 10, which leaves
    // batch --jobs 2, reported as "2 --jobs batch".
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"a mistyped command", {"analyze-all", "r.txt"}, "not expected: r.txt analyze-all"},
        {"a second command", {"simulate", "--count", "10", "batch", "--jobs", "2"}, "not expected: 2 --jobs batch"},
        {"a command's option before it", {"--jobs", "2", "batch", "r.txt"}, "--jobs"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        // Nothing on standard output shows that the command before the misplaced words, such as
        // simulate, did not write its result first.
        EXPECT_EQ(run.out, "") << c.name;
    }
}

}  // namespace
}  // namespace coilfit::cli
