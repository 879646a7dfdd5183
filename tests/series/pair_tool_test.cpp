// coilfit pair through the built tool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"

namespace coilfit::cli::testing {
namespace {

std::string PairFile(const std::string& name) { return std::string(COILFIT_NGSPICE_PAIRS) + "/" + name; }

nlohmann::json Truth(const std::string& name) { return nlohmann::json::parse(ReadFile(PairFile(name)))["truth"]; }

TEST(PairTool, JsonOfALossyPair) {
    const ToolRun run = RunTool({"pair", "--json", PairFile("skin-000-10n.json"), PairFile("skin-000-30n.json")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["records"].size(), 2u);
    EXPECT_EQ(j["records"][0]["file"], PairFile("skin-000-10n.json"));
    EXPECT_EQ(j["dispersion"]["detected"], true);
    EXPECT_EQ(j["model"], "skin");
    EXPECT_EQ(j["models"].size(), 3u);
    EXPECT_TRUE(j["dc"]["L"].is_number());
}

// A set-up file as calibration writes it, with the set-up the records were
// made on: both records read the coil closer than with the standard set-up,
// and the JSON names the file. A file that cannot give a set-up is refused.
TEST(PairTool, TakesTheSetupFile) {
    const ScratchDirectory dir;
    const nlohmann::json t = Truth("setup-000-c1-10n.json");
    const std::string setup = dir.Write(
        "setup.json", nlohmann::json{{"sourceResistance", t["R0"]}, {"sigmaSourceResistance", 0.0},
                                     {"gain", t["gain"]}, {"sigmaGain", 0.0}}.dump());
    const std::vector<std::string> records{PairFile("setup-000-c1-10n.json"), PairFile("setup-000-c1-30n.json")};
    const ToolRun standard = RunTool({"pair", "--json", records[0], records[1]});
    const ToolRun calibrated = RunTool({"pair", "--json", records[0], records[1], "--setup", setup});
    ASSERT_EQ(standard.exitCode, 0) << standard.err;
    ASSERT_EQ(calibrated.exitCode, 0) << calibrated.err;
    const nlohmann::json a = nlohmann::json::parse(standard.out), b = nlohmann::json::parse(calibrated.out);
    EXPECT_FALSE(a.contains("setup"));
    EXPECT_EQ(b["setup"]["file"], setup);
    EXPECT_EQ(b["setup"]["sourceResistance"], t["R0"]);
    const double L = t["L"].get<double>();
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_LT(std::abs(b["records"][k]["L"].get<double>() - L), std::abs(a["records"][k]["L"].get<double>() - L))
            << k;
    }
    // The direct values are the same set-up, without a file.
    const ToolRun direct = RunTool({"pair", "--json", records[0], records[1], "--source-resistance", t["R0"].dump(),
                                    "--gain", t["gain"].dump()});
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    const nlohmann::json d = nlohmann::json::parse(direct.out);
    EXPECT_EQ(d["setup"]["file"], nullptr);
    EXPECT_EQ(d["records"][0]["L"], b["records"][0]["L"]);

    const std::string broken = dir.Write("broken.json", R"({"sourceResistance": 12.2, "gain": 1, "sigmaGain": -1})");
    for (const auto& [file, said] : {std::pair{broken, std::string("\"sigmaGain\" -1")},
                                     std::pair{dir.File("none.json"), std::string("none.json: cannot open")}}) {
        SCOPED_TRACE(file);
        const ToolRun run = RunTool({"pair", records[0], records[1], "--setup", file});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    }
}

TEST(PairTool, RefusalsAreBadInput) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* said;
    };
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
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace coilfit::cli::testing
