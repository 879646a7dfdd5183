// coilfit pair through the built tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"

namespace coilfit::cli::testing {
namespace {

std::string PairFile(const std::string& name) { return std::string(COILFIT_NGSPICE_PAIRS) + "/" + name; }

// Runs the pair command on a skin-effect coil and reads its standard output as JSON.
TEST(PairTool, JsonOfALossyPair) {
    const ToolRun run = RunTool({"pair", "--json", PairFile("skin-000-10n.json"), PairFile("skin-000-30n.json")});
    // Stops here on failure, since parsing output that is not JSON would throw and hide the tool's
    // own error text.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["records"].size(), 2u);
    // The file is reported as the path given on the command line, not as a bare name.
    EXPECT_EQ(j["records"][0]["file"], PairFile("skin-000-10n.json"));
    EXPECT_EQ(j["dispersion"]["detected"], true);
    EXPECT_EQ(j["model"], "skin");
    // All the fitted models are listed, not just the chosen one.
    EXPECT_EQ(j["models"].size(), 3u);
    EXPECT_TRUE(j["dc"]["L"].is_number());
}

TEST(PairTool, RefusalsAreBadInput) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* said;
    };
    // The first row uses a valid 10 nF and 30 nF pair; the option overrides what both files
    // declare, which leaves one capacitor.
    const Case cases[] = {
        {"one capacitor declared for both",
         {"pair", PairFile("lumped-000-10n.json"), PairFile("lumped-000-30n.json"), "--capacitor", "30n"},
         "both records discharged 30 nF"},
        {"a record that is not there", {"pair", PairFile("lumped-000-10n.json"), PairFile("missing.json")},
         "missing.json"},
        {"one record", {"pair", PairFile("lumped-000-10n.json")}, "record_b is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        // A refusal writes to the error stream only, so a program reading the output never gets a
        // partial result.
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace coilfit::cli::testing
