// coilfit series and coilfit limits from-reference through the built tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"

namespace coilfit::cli::testing {
namespace {

// Sorting by path makes an index name the same pulse file on every run, since the directory order
// is unspecified.
std::vector<std::string> PulseFiles(const std::string& series) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(COILFIT_SERIES_RECORDS) + "/" + series)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The head is taken by value and extended, so the subcommand and its options come first and the
// record files follow.
std::vector<std::string> Command(std::vector<std::string> head, const std::vector<std::string>& files) {
    head.insert(head.end(), files.begin(), files.end());
    return head;
}

// A breakdown or a partial discharge gives status 1. A drift is reported in the text only and
// leaves the status at 0, so a script has to read the output to notice it.
TEST(SeriesTool, ExitStatusSaysWhatWasFound) {
    struct Case {
        const char* series;
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"healthy-ramp-000", 0, "breakdown   none"},
        {"breakdown-000", 1, "breakdown   detected at pulse 7 (809 V)"},
        {"partial-discharge-000", 1, "partial discharge sets in at pulse 4 (564 V)"},
        {"drift-000", 0, "a drift, as warming gives: L rises"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.series);
        const ToolRun run = RunTool(Command({"series"}, PulseFiles(c.series)));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    }
}

TEST(SeriesTool, JsonForPrograms) {
    const ToolRun run = RunTool(Command({"series", "--json"}, PulseFiles("breakdown-000")));
    // Status 1 here means that the breakdown was found, and the JSON is still printed in full. The
    // ASSERT stops the test before parse, which throws on text that is no JSON.
    ASSERT_EQ(run.exitCode, 1) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["kind"], "ramp");
    EXPECT_EQ(j["pulses"].size(), 8u);
    EXPECT_EQ(j["breakdown"]["detected"], true);
    EXPECT_EQ(j["breakdown"]["atVoltage"], 809.0);
    // 715 V is the last voltage the coil held before the breakdown at 809 V, so the two values
    // bracket its strength.
    EXPECT_EQ(j["breakdown"]["lastGoodVoltage"], 715.0);
    EXPECT_EQ(j["partialDischarge"]["detected"], false);
    EXPECT_TRUE(j["repeatability"].is_null());
}

TEST(SeriesTool, RefusesBadInputWithStatus2) {
    const std::vector<std::string> ramp = PulseFiles("healthy-ramp-000");
    const std::vector<std::string> repeat = PulseFiles("repeat-000");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* said;
    };
    // Each row breaks one rule of a valid call and names a part of the message that must explain
    // it. In the fourth row, the voltage of the first record occurs twice while the second
    // differs, so the set is neither a ramp nor a repeat.
    const Case cases[] = {
        {"one record", {"series", ramp[0]}, "at least 2 records"},
        {"an unreadable record", {"series", ramp[0], ramp[1] + ".missing"}, ".missing"},
        {"mixed capacitors", {"series", ramp[0], ramp[1], repeat[0]}, "source capacitor"},
        {"neither ramp nor repeat", {"series", ramp[0], ramp[1], ramp[0]}, "a ramp (every voltage once)"},
        {"a plot that is no picture", {"series", ramp[0], ramp[1], "--plot", "out.txt"}, ".svg or .png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.arguments);
        // Status 2 keeps a refused call apart from status 1, which reports a finding.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // The explanation goes to the error stream alone, so a program reading the output gets no
        // partial result.
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(SeriesTool, PlotsThePulses) {
    const ScratchDirectory scratch;
    const std::string plot = scratch.File("series.svg");
    const ToolRun run = RunTool(Command({"series", "--plot", plot}, PulseFiles("breakdown-000")));
    // Asking for a plot does not change the status: the breakdown still gives 1.
    ASSERT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(ReadFile(plot).find("<svg"), std::string::npos);
}

// Follows the limits from one command to the next: they are made from two records, written to a
// file, and that file then decides the comparisons.
TEST(ReferenceLimitsTool, LimitsThatPassTheGoodCoilAndFailTheShortedOne) {
    const ScratchDirectory scratch;
    const std::vector<std::string> coil = PulseFiles("breakdown-000");
    // Pulse 8 is broken down; pulse 6 at a lower voltage is good, and every
    // record is compared per volt of its own charge.
    const std::string good = coil[5], shorted = coil[7];
    const std::string limits = scratch.File("limits.txt");
    const ToolRun made = RunTool({"limits", "from-reference", good, shorted, "--out", limits});
    // Deriving limits succeeds with 0 although one of the coils is shorted. Only the comparison
    // turns that into a failure.
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.out.find("L"), std::string::npos);
    const std::string text = ReadFile(limits);
    // Shorted turns lower L, so its limit has to be marked as one that fails on the low side.
    EXPECT_NE(text.find("fails below"), std::string::npos) << text;
    EXPECT_EQ(RunTool({"compare", good, shorted, "--limits", limits}).exitCode, 1);
    // The fifth pulse took no part in making the limits, so its pass shows that they hold for
    // another good record.
    EXPECT_EQ(RunTool({"compare", good, coil[4], "--limits", limits}).exitCode, 0);
    // An output that names a record is refused before anything is written.
    EXPECT_EQ(RunTool({"limits", "from-reference", good, shorted, "--out", shorted}).exitCode, 2);
}

}  // namespace
}  // namespace coilfit::cli::testing
