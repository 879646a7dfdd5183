// coilfit calibrate and --setup end to end, on ngspice records of a set-up
// with 0.2 ohm of switch and a probe 0.3 % high, and of one with a lead.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::cli {
namespace {

using testing::ReadFile;
using testing::RunTool;
using testing::ScratchDirectory;
using testing::ToolRun;
using json = nlohmann::json;

std::string Pair(const std::string& name) { return std::string(COILFIT_NGSPICE_PAIRS) + "/" + name; }

// The records carry the values they were simulated with under "truth", so the expectations below
// are read from the record and not written into the tests.
json Truth(const std::string& name) { return json::parse(ReadFile(Pair(name)))["truth"]; }

// The known values go in as dump() prints them, which reads back to the same double, so the set-up
// file can be compared with the truth exactly. The record path is at index 1 and the options start
// at index 2; tests below insert or replace arguments by these positions.
std::vector<std::string> Calibrate(const std::string& reference, const std::string& out) {
    const json t = Truth(reference);
    return {"calibrate", Pair(reference), "--known-inductance", t["L"].dump(), "--known-resistance", t["R"].dump(),
            "--out", out};
}

// Works on its own copy of the arguments, so a caller can extend a list and still use the original
// afterwards.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The reference gives the set-up to 0.01 ohm; the file and --json hold the
// same object; a later coil analysed with it names it and reads its L within
// its sigma, which the standard set-up misses by far.
TEST(ToolCalibrate, TheReferenceGivesTheSetupThatLaterCoilsUse) {
    const ScratchDirectory dir;
    const std::string setup = dir.File("setup.json");
    const ToolRun run = RunTool(With(Calibrate("setup-000-c1-10n.json", setup), {"--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json printed = json::parse(run.out);
    const json written = json::parse(ReadFile(setup));
    // The comparison covers the whole object, including the time in "written", so the two outputs
    // cannot be stamped separately.
    EXPECT_EQ(printed, written);
    const json t = Truth("setup-000-c1-10n.json");
    EXPECT_NEAR(written["sourceResistance"].get<double>(), t["R0"].get<double>(), 0.01);
    // The gain is held to its own reported sigma, so the limit moves with the fit, while the
    // resistance above has a fixed limit of 0.01 ohm.
    EXPECT_NEAR(written["gain"].get<double>(), t["gain"].get<double>(), 4.0 * written["sigmaGain"].get<double>());
    EXPECT_GT(written["sigmaSourceResistance"].get<double>(), 0.0);
    EXPECT_LT(written["fitQuality"].get<double>(), 1.2);
    EXPECT_EQ(written["warnings"], json::array());
    EXPECT_EQ(written["reference"]["file"], Pair("setup-000-c1-10n.json"));
    EXPECT_EQ(written["reference"]["knownInductance"], t["L"]);
    // The command gave no --known-resistance-sigma, and the known value then counts as exact.
    EXPECT_EQ(written["reference"]["sigmaKnownResistance"], 0.0);
    EXPECT_EQ(written["reference"]["conditions"]["capacitanceCode"], 10);
    EXPECT_EQ(written["reference"]["written"].get<std::string>().size(), 20u);  // 2027-01-01T05:00:00Z

    // A different coil on the same set-up: the calibration from c1 has to carry over to c2.
    const std::string later = Pair("setup-000-c2-10n.json");
    const double L = Truth("setup-000-c2-10n.json")["L"].get<double>();
    const ToolRun standard = RunTool({"analyse", later, "--json"});
    const ToolRun calibrated = RunTool({"analyse", later, "--json", "--setup", setup});
    ASSERT_EQ(calibrated.exitCode, 0) << calibrated.err;
    const json a = json::parse(standard.out)["physical"], b = json::parse(calibrated.out)["physical"];
    // Each error is measured in the sigma of its own run: more than five with the standard set-up,
    // less than three with the calibrated one. The first check shows that the record is sensitive
    // to the set-up, without which the second would prove little.
    EXPECT_GT(std::abs(a["L"].get<double>() - L), 5.0 * a["sigmaL"].get<double>());
    EXPECT_LT(std::abs(b["L"].get<double>() - L), 3.0 * b["sigmaL"].get<double>());
    // A null file marks a set-up that was not read from a file; 12 ohm is the source resistance
    // used when none is given.
    EXPECT_EQ(a["setup"]["file"], nullptr);
    EXPECT_EQ(a["setup"]["sourceResistance"], 12.0);
    EXPECT_EQ(b["setup"]["file"], setup);
    EXPECT_EQ(b["setup"]["sourceResistance"], written["sourceResistance"]);
    EXPECT_EQ(b["setup"]["sigmaGain"], written["sigmaGain"]);

    // The same set-up as direct values, and in the text and the batch table.
    const std::string direct = written["sourceResistance"].dump() + "," + written["sigmaSourceResistance"].dump();
    // Each option takes the value and its sigma joined by a comma.
    const std::string gain = written["gain"].dump() + "," + written["sigmaGain"].dump();
    const ToolRun values =
        RunTool({"analyse", later, "--json", "--source-resistance", direct, "--gain", gain});
    // Exact equality is possible because the dumped numbers read back to the same doubles, so both
    // runs fit with identical inputs.
    EXPECT_EQ(json::parse(values.out)["physical"]["L"], b["L"]);
    EXPECT_EQ(json::parse(values.out)["physical"]["setup"]["file"], nullptr);
    const ToolRun text = RunTool({"analyse", later, "--setup", setup});
    // The text is matched as a prefix, so any printed value from 12.19 up to just below 12.20
    // passes.
    EXPECT_NE(text.out.find("  set-up    source 12.19"), std::string::npos) << text.out;
    const ToolRun batch =
        RunTool({"batch", later, "--setup", setup, "--out", dir.File("lot.csv"), "--report", dir.File("lot.html")});
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    // In the table the set-up file and its source resistance are neighbouring columns, the number
    // printed with the same digits as in the JSON.
    EXPECT_NE(ReadFile(dir.File("lot.csv")).find("," + setup + "," + written["sourceResistance"].dump()),
              std::string::npos);
    EXPECT_NE(ReadFile(dir.File("lot.html")).find("<th>set-up</th><td id=\"setup\">source 12.19"), std::string::npos);
}

// The reference on both source capacitors: the file lists each record with
// the set-up it gives alone, and the set-up of both is tighter than either's.
TEST(ToolCalibrate, TheReferenceOnBothCapacitorsGivesOneSetup) {
    const ScratchDirectory dir;
    const std::string setup = dir.File("setup.json");
    std::vector<std::string> args = Calibrate("setup-000-c1-10n.json", setup);
    // Position 2 is just behind the first record, giving calibrate, the 10n record, the 30n
    // record, then the options. The order matters below, where the 30n record is expected at index
    // 1.
    args.insert(args.begin() + 2, Pair("setup-000-c1-30n.json"));
    const ToolRun run = RunTool(With(args, {"--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json written = json::parse(ReadFile(setup));
    EXPECT_EQ(json::parse(run.out), written);
    const json& records = written["reference"]["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["file"], Pair("setup-000-c1-30n.json"));
    EXPECT_EQ(records[1]["conditions"]["capacitanceCode"], 30);
    // Two records each give a source resistance and a gain, four values in all; the common set-up
    // takes up two of them, which leaves 2.
    EXPECT_EQ(written["reference"]["degreesOfFreedom"], 2);
    for (const json& r : records) {
        EXPECT_LT(written["sigmaSourceResistance"].get<double>(), r["sigmaSourceResistance"].get<double>());
    }
    const json t = Truth("setup-000-c1-10n.json");
    EXPECT_NEAR(written["sourceResistance"].get<double>(), t["R0"].get<double>(), 0.01);

    // The list still lacks --json, so this run prints text. It writes to the set-up file that
    // already exists, which has to succeed.
    const ToolRun text = RunTool(args);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("reference   " + Pair("setup-000-c1-30n.json") + ": source 12."), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("agreement   chi-square "), std::string::npos) << text.out;
}

// A reference the model cannot describe (a 113 nH lead) is written with a
// warning; one whose fit is poor, an unusable known value or set-up file, is
// refused with exit status 2 and nothing written.
TEST(ToolCalibrate, WarnsOnAnUndescribedReferenceAndRefusesBadInput) {
    const ScratchDirectory dir;
    const std::string lead = dir.File("lead.json");
    // A warning leaves the exit status at 0 and the file written; it appears both in the file and
    // on the error stream, apart from the JSON output.
    const ToolRun warned = RunTool(With(Calibrate("setup-lead-000-c1-10n.json", lead), {"--json"}));
    ASSERT_EQ(warned.exitCode, 0) << warned.err;
    const json w = json::parse(ReadFile(lead));
    ASSERT_EQ(w["warnings"].size(), 1u);
    EXPECT_NE(w["warnings"][0].get<std::string>().find("the model does not describe the reference"), std::string::npos);
    EXPECT_NE(warned.err.find("coilfit: warning: "), std::string::npos);

    // The refused calibrations share this output path, and nothing may create it before or during
    // them, or the existence check in the loop fails.
    const std::string out = dir.File("setup.json");
    const json t = Truth("setup-000-c1-10n.json");
    const double L = t["L"].get<double>();
    // The text in says must occur in the error output; a null one marks the case whose record is
    // swapped for a missing file.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // The wrong coil is declared with 5 % too much inductance. In the last two cases the extra
    // record comes after the options, so records are accepted there too.
    const Case cases[] = {
        {"wrong coil", {"calibrate", Pair("setup-000-c1-10n.json"), "--known-inductance", json(1.05 * L).dump(),
                        "--known-resistance", t["R"].dump(), "--out", out},
         "its circuit fit with the known coil is not good"},
        {"negative sigma", With(Calibrate("setup-000-c1-10n.json", out), {"--known-resistance-sigma", "-0.01"}),
         "--known-resistance-sigma '-0.01': give a non-negative number"},
        {"no inductance", {"calibrate", Pair("setup-000-c1-10n.json"), "--known-inductance", "0",
                           "--known-resistance", "1", "--out", out},
         "--known-inductance '0': give a positive number"},
        {"unreadable reference", Calibrate("setup-000-c1-10n.json", out), nullptr},
        {"one record twice", With(Calibrate("setup-000-c1-10n.json", out), {Pair("setup-000-c1-10n.json")}),
         "the same record as"},
        {"a second record of another coil",
         With(Calibrate("setup-000-c1-10n.json", out), {Pair("setup-000-c2-30n.json")}),
         "setup-000-c2-30n.json: the reference cannot calibrate the set-up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The swap is made here because Calibrate itself reads the truth from the record it is
        // given and could not build arguments for a file that does not exist.
        if (!c.says) args[1] = dir.File("missing.json");
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        // Searching for a null pointer is undefined, so the case without a text is checked by its
        // exit status and the absent file alone.
        if (c.says) {
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
        // Checked inside the loop, so that the trace names the case that wrote the file.
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    const std::string record = Pair("setup-000-c2-10n.json");
    // Valid JSON whose negative sigma is the value the error must quote. The case giving both a
    // file and --gain uses it as well, and there the message must be about the conflict.
    const std::string broken = dir.Write("broken.json", R"({"sourceResistance": 12.2, "gain": 1, "sigmaGain": -1})");
    // Every entry here has a text, so the loop below searches without a null check.
    const Case analyses[] = {
        {"unreadable set-up", {"analyse", record, "--setup", dir.File("none.json")}, "none.json: cannot open"},
        {"negative sigma in the file", {"analyse", record, "--setup", broken}, "\"sigmaGain\" -1"},
        {"negative sigma given", {"analyse", record, "--gain", "1,-0.001"}, "--gain '1,-0.001'"},
        {"file and values", {"analyse", record, "--setup", broken, "--gain", "1"}, "excludes"},
        {"batch", {"batch", record, "--setup", dir.File("none.json"), "--out", dir.File("lot.csv")}, "cannot open"},
    };
    for (const Case& c : analyses) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Even with a usable record, a refused set-up must leave standard output empty, so no
        // partial result reaches a reader of it.
        EXPECT_EQ(run.out, "");
    }
    // The batch case names this table; its set-up has to be refused before the table is created.
    EXPECT_FALSE(std::filesystem::exists(dir.File("lot.csv")));
}

}  // namespace
}  // namespace coilfit::cli
