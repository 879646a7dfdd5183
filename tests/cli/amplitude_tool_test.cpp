// The charge a pulse reached, end to end: model-made records charged below
// the charging voltage the conditions declare, read with and without a
// calibrated gain, alone and in a series.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::cli {
namespace {

using testing::RunTool;
using testing::ScratchDirectory;
using testing::ToolRun;
using json = nlohmann::json;

const std::vector<std::string> Declared{"--voltage", "1000"};
const std::vector<std::string> Calibrated{"--gain", "1,1e-4"};

// A record whose source was charged to `volts`, with noise seeded by `seed`.
std::string Simulated(const ScratchDirectory& dir, const std::string& volts, const std::string& seed) {
    const std::string path = dir.File("charged-" + volts + "-" + seed + ".json");
    const ToolRun run = RunTool({"simulate", "--voltage", volts, "--noise", "0.5", "--seed", seed, "--out", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return path;
}

std::vector<std::string> Joined(std::vector<std::string> args, const std::vector<std::vector<std::string>>& more) {
    for (const std::vector<std::string>& m : more) args.insert(args.end(), m.begin(), m.end());
    return args;
}

json Physical(const std::vector<std::string>& args) {
    const ToolRun run = RunTool(Joined({"analyse"}, {args, {"--json"}}));
    EXPECT_NE(run.exitCode, 2) << run.err;
    return json::parse(run.out)["physical"];
}

// Charged 3 % low, the pulse is flagged with the way and the size of the
// shortfall; at its declared charge it is not; without a calibrated gain
// there is no reading, so nothing is flagged either way.
TEST(ToolAmplitude, APulseChargedLowIsFlaggedOnlyWithACalibratedGain) {
    const ScratchDirectory dir;
    const std::string low = Simulated(dir, "970", "3"), onTarget = Simulated(dir, "1000", "3");

    const json flagged = Physical(Joined({low}, {Declared, Calibrated}));
    EXPECT_NEAR(flagged["amplitude"].get<double>(), 0.97, 3.0 * flagged["sigmaAmplitude"].get<double>());
    ASSERT_EQ(flagged["verdict"]["warnings"].size(), 1u) << flagged["verdict"];
    EXPECT_EQ(flagged["verdict"]["warnings"][0]["code"], "amplitude-off-target");
    const std::string text = flagged["verdict"]["warnings"][0]["text"];
    EXPECT_NE(text.find("2.99 % below its declared charge"), std::string::npos) << text;

    const json good = Physical(Joined({onTarget}, {Declared, Calibrated}));
    EXPECT_NEAR(good["amplitude"].get<double>(), 1.0, 3.0 * good["sigmaAmplitude"].get<double>());
    EXPECT_EQ(good["verdict"]["warnings"], json::array());

    for (const std::string& record : {low, onTarget}) {
        const json plain = Physical(Joined({record}, {Declared}));
        EXPECT_EQ(plain["amplitude"], nullptr);
        EXPECT_EQ(plain["verdict"]["warnings"], json::array()) << record;
    }

    const ToolRun textRun = RunTool(Joined({"analyse", low}, {Declared, Calibrated}));
    EXPECT_NE(textRun.out.find("  warning   amplitude-off-target: the pulse reached 2.99 % below"), std::string::npos)
        << textRun.out;
}

// A healthy core-loss coil of the ngspice pairs, charged as declared: the
// lumped fit's freed gain takes up part of the loss and reads some 1.8 %
// short on 10 nF, but the record does not show a short charge, so the pulse
// is not flagged; on 10 nF its amplitude is said to be unjudged, and why.
TEST(ToolAmplitude, AHealthyCoreLossCoilIsNotFlagged) {
    for (const std::string name : {"core-000-10n.json", "core-000-30n.json"}) {
        SCOPED_TRACE(name);
        const json physical = Physical({std::string(COILFIT_NGSPICE_PAIRS) + "/" + name, "--gain", "1,1e-4"});
        ASSERT_TRUE(physical["amplitude"].is_number());
        for (const json& w : physical["verdict"]["warnings"]) EXPECT_NE(w["code"], "amplitude-off-target") << w;
    }
    const json shifted = Physical({std::string(COILFIT_NGSPICE_PAIRS) + "/core-000-10n.json", "--gain", "1,1e-4"});
    EXPECT_LT(shifted["amplitude"].get<double>(), 0.99);
    ASSERT_EQ(shifted["verdict"]["warnings"].size(), 1u) << shifted["verdict"];
    EXPECT_EQ(shifted["verdict"]["warnings"][0]["code"], "amplitude-not-judged");
    const std::string text = shifted["verdict"]["warnings"][0]["text"];
    EXPECT_NE(text.find("the model does not describe this coil"), std::string::npos) << text;
}

// A repeat series with one shot charged low is refused before anything is
// compared, naming the shot; the same shots at their charge form a series.
TEST(ToolAmplitude, ASeriesRefusesAPulseOffTarget) {
    const ScratchDirectory dir;
    const std::string a = Simulated(dir, "1000", "3"), b = Simulated(dir, "1000", "4"), low = Simulated(dir, "970", "5");

    const ToolRun refused = RunTool(Joined({"series", a, b, low}, {Declared, Calibrated, {"--json"}}));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(low + ": the pulse reached"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("below its declared charge"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("a series compares only pulses that reached their charge"), std::string::npos)
        << refused.err;

    const ToolRun good = RunTool(Joined({"series", a, b}, {Declared, Calibrated, {"--json"}}));
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(json::parse(good.out)["kind"], "repeat");
}

}  // namespace
}  // namespace coilfit::cli
