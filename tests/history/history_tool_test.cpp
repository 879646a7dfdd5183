// The results database through the tool, on both back ends: batch --history,
// limits freeze and the lot judged by the frozen version, the history
// command's JSON, analysing stored samples again, a series' run, and the
// refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "history/databases.h"
#include "history/records.h"
#include "history/store.h"
#include "toolkit/gaussian_noise.h"
#include "toolkit/simulate.h"

namespace coilfit::history {
namespace {

using cli::testing::ReadFile;
using cli::testing::RunTool;
using cli::testing::ScratchDirectory;
using cli::testing::ToolRun;
using testing::Backend;
using testing::FreshDatabase;

const std::vector<std::string> Conditions = {"--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                                             "--discharge-index", "500"};

// `count` records of coils around `L`, named PREFIX-k.txt.
std::vector<std::string> Records(const ScratchDirectory& scratch, const std::string& prefix, int count, double L,
                                 std::uint64_t seed) {
    toolkit::GaussianNoise spread(seed);
    std::vector<std::string> paths;
    for (int k = 0; k < count; ++k) {
        toolkit::SimulationSetup s;
        s.L = L * (1.0 + 0.002 * spread.Next());
        s.noiseRms = 0.5;
        s.seed = seed * 1000 + static_cast<std::uint64_t>(k);
        std::ostringstream text;
        toolkit::WriteTextRecord(text, s, toolkit::SimulateRecord(s));
        paths.push_back(scratch.Write(prefix + "-" + std::to_string(k) + ".txt", text.str()));
    }
    return paths;
}

ToolRun Batch(const std::vector<std::string>& files, std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"batch"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    arguments.insert(arguments.end(), Conditions.begin(), Conditions.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunTool(arguments);
}

// The committed ngspice series NAME's pulse files, in the order of their names.
std::vector<std::string> Pulses(const std::string& name) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(COILFIT_SERIES_RECORDS) + "/" + name)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::int64_t Count(const std::string& location, const std::string& sql) {
    return IntegerOf(Connect(location, false)->Query(sql).at(0).at(0));
}

class HistoryTool : public ::testing::TestWithParam<Backend> {
protected:
    ScratchDirectory scratch;
    std::string db = FreshDatabase(GetParam(), scratch);
};

TEST_P(HistoryTool, FrozenLimitsJudgeTheNextLotAndNameTheirVersion) {
    ASSERT_FALSE(db.empty());
    const std::vector<std::string> reference = Records(scratch, "ref", 12, 100e-6, 1);
    const std::string master = Records(scratch, "master", 1, 100e-6, 4)[0];
    ToolRun run = Batch(reference, {"--history", db, "--product", "coil-A", "--lot", "L1", "--station", "st 1",
                                    "--operator", "op", "--history-samples", "--master", master, "--out",
                                    scratch.File("ref.csv")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string limits = scratch.File("limits.txt");
    run = RunTool({"limits", "freeze", db, "--product", "coil-A", "--lot", "L1", "--tolerance-l", "99u,101u", "--out",
                   limits});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 12 good units: limits, but provisional.
    EXPECT_NE(run.err.find("provisional"), std::string::npos) << run.err;
    const std::string text = ReadFile(limits);
    EXPECT_NE(text.find("frozen-provisional yes"), std::string::npos);
    EXPECT_NE(text.find("tolerance-L"), std::string::npos);
    // Compared with a master, the lot also freezes the comparison values.
    for (const char* line : {"frozen-ear ", "frozen-period ", "frozen-delta-L ", "frozen-delta-R "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    const std::size_t at = text.find("frozen-version ");
    ASSERT_NE(at, std::string::npos);
    const std::string version = text.substr(at + 15, 16);

    // The next lot, one coil 3 % high: outside the frozen limits though the lot itself would widen around it.
    std::vector<std::string> next = Records(scratch, "next", 6, 100e-6, 2);
    next.push_back(Records(scratch, "high", 1, 103e-6, 3)[0]);
    run = Batch(next, {"--history", db, "--product", "coil-A", "--lot", "L2", "--limits", limits, "--master", master,
                       "--out", scratch.File("next.json")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("provisional"), std::string::npos) << run.err;
    const nlohmann::json table = nlohmann::json::parse(ReadFile(scratch.File("next.json")));
    int outliers = 0;
    for (const auto& r : table["records"]) {
        if (r["lotOutlier"] != true) continue;
        ++outliers;
        // 3 % of L moves the ringing too: its period by half as much, and the waveform.
        EXPECT_EQ(r["outlyingQuantities"], nlohmann::json::array({"L", "ear", "period", "delta-L"})) << r["file"];
    }
    EXPECT_EQ(outliers, 1) << table.dump(1);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM results WHERE lot = 'L2' AND limits_version = '" + version + "'"), 7);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM results WHERE lot = 'L2' AND lot_outlier = 1"), 1);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE limits_version = '" + version + "' AND complete = 1"), 1);

    run = RunTool({"history", db, "--product", "coil-A", "--limits", limits, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json history = nlohmann::json::parse(run.out);
    ASSERT_EQ(history["records"].size(), 19u);
    ASSERT_EQ(history["runs"].size(), 2u);
    EXPECT_EQ(history["runs"][0]["station"], "st 1");
    EXPECT_EQ(history["runs"][0]["operator"], "op");
    for (const char* q : {"L", "R", "Cx", "V0"}) {
        const auto& chart = history["charts"][q];
        EXPECT_EQ(chart["phase"], "reference") << q;
        EXPECT_LT(chart["lcl"].get<double>(), chart["centre"].get<double>()) << q;
        EXPECT_GT(chart["ucl"].get<double>(), chart["centre"].get<double>()) << q;
    }
    // The high coil breaks the individuals chart of L, and its record says so.
    bool named = false;
    for (const auto& r : history["records"]) {
        if (r["file"].get<std::string>().find("high-0") == std::string::npos) continue;
        EXPECT_EQ(r["limitsVersion"], version);
        for (const auto& rule : r["rules"]["L"]) named = named || rule == "beyond-3-sigma";
    }
    EXPECT_TRUE(named) << history["charts"]["L"].dump();
    EXPECT_TRUE(std::isfinite(history["charts"]["L"]["cpk"].get<double>()));

    // Without --limits the charts say they come from the selection.
    run = RunTool({"history", db, "--lot", "L1", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["charts"]["L"]["phase"], "selection");
}

TEST_P(HistoryTool, RetestsAndStoredSamplesAnalysedAgain) {
    ASSERT_FALSE(db.empty());
    const std::vector<std::string> files = Records(scratch, "r", 3, 100e-6, 5);
    ASSERT_EQ(Batch(files, {"--history", db, "--history-samples", "--out", scratch.File("a.csv")}).exitCode, 0);
    std::vector<std::string> analyse = {"analyse", files[0], "--history", db, "--lot", "again"};
    analyse.insert(analyse.end(), Conditions.begin(), Conditions.end());
    const ToolRun one = RunTool(analyse);
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(Count(db, "SELECT count(*) FROM results WHERE retest_of IS NOT NULL AND lot = 'again'"), 1);
    const ToolRun again = RunTool({"history", db, "--reanalyse", "--out", scratch.File("again.json")});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("reanalysed  3 from their stored samples, 1 kept as stored"), std::string::npos)
        << again.out;
    const nlohmann::json stored = nlohmann::json::parse(RunTool({"history", db, "--json"}).out);
    const nlohmann::json redone = nlohmann::json::parse(ReadFile(scratch.File("again.json")));
    ASSERT_EQ(stored["records"].size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(stored["records"][k]["L"], redone["records"][k]["L"]) << k;
}

// Each result keeps the set-up its circuit fit used: the history gives it,
// analysing the stored samples again uses it, and the report names the
// change of set-up within a chart as a reason for a shift.
TEST_P(HistoryTool, EachResultKeepsItsSetUpForTheReportAndForAnalysingAgain) {
    ASSERT_FALSE(db.empty());
    const std::vector<std::string> before = Records(scratch, "a", 3, 100e-6, 8);
    const std::vector<std::string> after = Records(scratch, "b", 3, 100e-6, 9);
    ASSERT_EQ(Batch(before, {"--history", db, "--history-samples", "--lot", "first", "--out", scratch.File("a.csv")})
                  .exitCode,
              0);
    const ToolRun given = Batch(after, {"--history", db, "--history-samples", "--lot", "second", "--source-resistance",
                                        "12.1,0.01", "--gain", "1.001,1e-4", "--out", scratch.File("b.csv")});
    ASSERT_EQ(given.exitCode, 0) << given.err;

    const nlohmann::json stored = nlohmann::json::parse(RunTool({"history", db, "--json"}).out);
    ASSERT_EQ(stored["records"].size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        const nlohmann::json& setup = stored["records"][k]["setup"];
        EXPECT_EQ(setup["sourceResistance"], k < 3 ? 12.0 : 12.1) << k;
        EXPECT_EQ(setup["sigmaGain"], k < 3 ? 0.0 : 1e-4) << k;
        EXPECT_EQ(stored["records"][k]["verdict"], "good-fit") << k;
    }
    const ToolRun again = RunTool({"history", db, "--reanalyse", "--out", scratch.File("again.json")});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const nlohmann::json redone = nlohmann::json::parse(ReadFile(scratch.File("again.json")));
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(stored["records"][k]["L"], redone["records"][k]["L"]) << k;
        EXPECT_EQ(stored["records"][k]["R"], redone["records"][k]["R"]) << k;
    }

    const ToolRun report = RunTool({"history", db, "--report", scratch.File("history.html")});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::string html = ReadFile(scratch.File("history.html"));
    EXPECT_NE(html.find("The set-up changes 1 time within this chart (dotted lines), a reason for a shift: from "
                        "point 0, <bdi>source 12 \u03a9, gain 1 (standard)</bdi>; from point 3 ("),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<bdi>source 12.1 \u00b1 0.01 \u03a9, gain 1.001 \u00b1 0.0001 (given)</bdi>"),
              std::string::npos);
    EXPECT_NE(html.find("class=\"setup-change\""), std::string::npos);
    EXPECT_NE(html.find("<h2>By set-up</h2>"), std::string::npos);
    // One set-up throughout: nothing said of it.
    const ToolRun one = RunTool({"history", db, "--lot", "first", "--report", scratch.File("one.html")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const std::string single = ReadFile(scratch.File("one.html"));
    EXPECT_EQ(single.find("set-up"), std::string::npos);
}

TEST_P(HistoryTool, ADatabaseErrorDuringTheRunIsExitThreeAndTheRunStaysIncomplete) {
    ASSERT_FALSE(db.empty());
    std::vector<std::string> files = Records(scratch, "r", 2, 100e-6, 7);
    const std::string poison = scratch.File("poison.txt");
    std::filesystem::copy_file(files[0], poison);
    files.push_back(poison);
    {
        auto c = OpenResults(db, true);
        // A database that refuses one result: the trigger names the whole path.
        const std::string refuse = c->dialect() == Dialect::Sqlite
                                       ? "CREATE TRIGGER poison BEFORE INSERT ON results WHEN NEW.file LIKE "
                                         "'%poison.txt' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                                       : "CREATE FUNCTION poison() RETURNS trigger AS $$ BEGIN IF NEW.file LIKE "
                                         "'%poison.txt' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
                                         "LANGUAGE plpgsql";
        c->Query(refuse);
        if (c->dialect() == Dialect::Postgres) {
            c->Query("CREATE TRIGGER poison BEFORE INSERT ON results FOR EACH ROW EXECUTE FUNCTION poison()");
        }
    }
    const ToolRun run = Batch(files, {"--history", db, "--out", scratch.File("out.csv")});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE complete = 0"), 1);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE complete = 1"), 0);
    // The table is written all the same.
    EXPECT_NE(ReadFile(scratch.File("out.csv")).find("poison.txt"), std::string::npos);

    // A series likewise, with its own output printed all the same.
    std::vector<std::string> series = {"series", "--history", db};
    const std::vector<std::string> pulses = Pulses("healthy-ramp-000");
    series.insert(series.end(), pulses.begin(), pulses.end() - 1);
    const std::string poisoned = scratch.File("ramp-poison.txt");
    std::filesystem::copy_file(pulses.back(), poisoned);
    series.push_back(poisoned);
    const ToolRun seriesRun = RunTool(series);
    EXPECT_EQ(seriesRun.exitCode, 3) << seriesRun.err;
    EXPECT_NE(seriesRun.err.find("refused"), std::string::npos) << seriesRun.err;
    EXPECT_NE(seriesRun.out.find("breakdown   none"), std::string::npos) << seriesRun.out;
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE complete = 0"), 2);
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE complete = 1"), 0);
}

TEST_P(HistoryTool, BadInputIsRefusedWithNothingWritten) {
    ASSERT_FALSE(db.empty());
    const std::vector<std::string> files = Records(scratch, "r", 1, 100e-6, 9);
    ASSERT_EQ(Batch(files, {"--history", db, "--product", "P", "--lot", "A", "--out", scratch.File("a.csv")}).exitCode, 0);
    // Limits frozen from a lot of 10 units, then edited by hand.
    ASSERT_EQ(Batch(Records(scratch, "ref", 10, 100e-6, 10),
                    {"--history", db, "--product", "P", "--lot", "R", "--out", scratch.File("r.csv")})
                  .exitCode,
              0);
    const std::string limits = scratch.File("limits.txt");
    ASSERT_EQ(RunTool({"limits", "freeze", db, "--product", "P", "--lot", "R", "--out", limits}).exitCode, 0);
    std::string edited = ReadFile(limits);
    edited.replace(edited.find("frozen-units 10"), 15, "frozen-units 40");
    const std::string tampered = scratch.Write("tampered.txt", edited);
    const std::string newer = FreshDatabase(GetParam(), scratch);
    OpenResults(newer, true)->Query("INSERT INTO schema_version (version) VALUES (99)");
    const std::string out = scratch.File("never.csv");
    const std::string unreachable = "postgresql:///results?host=/nonexistent-socket-dir&user=coilfit";
    const std::vector<std::string> ramp = Pulses("healthy-ramp-000");
    const std::string plot = scratch.File("never.svg");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* says;
    };
    const auto batch = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {"batch", files[0]};
        a.insert(a.end(), Conditions.begin(), Conditions.end());
        a.insert(a.end(), {"--out", out});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const Case cases[] = {
        {"unreachable server", batch({"--history", unreachable}), "cannot reach"},
        {"newer schema", batch({"--history", newer}), "newer"},
        {"changed limits", batch({"--history", db, "--limits", tampered}), "not the digest"},
        {"frozen beside lot limits", batch({"--history", db, "--limits", limits, "--lot-limits"}), "one of them"},
        {"since not a date", {"history", db, "--since", "yesterday", "--out", out}, "--since"},
        {"until not a date", {"history", db, "--until", "2026-02-30", "--out", out}, "--until"},
        {"history of a newer schema", {"history", newer, "--out", out}, "newer"},
        {"history with changed limits", {"history", db, "--limits", tampered, "--out", out}, "not the digest"},
        {"history of no database", {"history", scratch.File("none.db"), "--out", out}, "no such"},
        {"freeze from too few units", {"limits", "freeze", db, "--product", "P", "--lot", "A", "--out", out}, "good units"},
        {"product without history", {"batch", files[0], "--product", "P"}, "--history"},
        {"history onto the table", batch({"--history", out}), "same file"},
        {"history onto the record", {"analyse", files[0], "--history", files[0]}, "record"},
        {"series that is no series", {"series", ramp[0], ramp[1], ramp[0], "--history", db}, "a ramp"},
        {"series into a newer schema", {"series", ramp[0], ramp[1], "--history", newer}, "newer"},
        {"series onto a pulse", {"series", ramp[0], ramp[1], "--history", ramp[1]}, "record"},
        {"series onto its plot", {"series", ramp[0], ramp[1], "--history", plot, "--plot", plot}, "same file"},
        {"series product without history", {"series", ramp[0], ramp[1], "--lot", "A"}, "--history"},
    };
    const std::int64_t runs = Count(db, "SELECT count(*) FROM runs");
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(plot)) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
    EXPECT_EQ(Count(db, "SELECT count(*) FROM runs"), runs);
    EXPECT_EQ(Count(newer, "SELECT count(*) FROM runs"), 0);
}

TEST_P(HistoryTool, NoPasswordInTheStoredCommandLine) {
    ASSERT_FALSE(db.empty());
    if (GetParam() != Backend::Postgres) return;  // only a server takes a password
    // libpq takes the password from the URI; trust authentication ignores it.
    const std::string withPassword = db + "&password=s3cret";
    const std::vector<std::string> files = Records(scratch, "r", 1, 100e-6, 11);
    ASSERT_EQ(Batch(files, {"--history", withPassword, "--out", scratch.File("a.csv")}).exitCode, 0);
    const std::string line = TextOf(Connect(db, false)->Query("SELECT command_line FROM runs").at(0).at(0));
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_NE(line.find("password=***"), std::string::npos) << line;
}

TEST_P(HistoryTool, CompareStoresTheComparisonWithTheMaster) {
    ASSERT_FALSE(db.empty());
    const std::vector<std::string> files = Records(scratch, "r", 2, 100e-6, 13);
    std::vector<std::string> arguments = {"compare", files[0], files[1], "--limit-l", "2", "--history", db,
                                          "--station", "bench 3"};
    arguments.insert(arguments.end(), Conditions.begin(), Conditions.end());
    const ToolRun run = RunTool(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Row row = Connect(db, false)
                        ->Query("SELECT file, comparison, limits, delta_l_percent, ear_percent, station FROM results")
                        .at(0);
    EXPECT_EQ(TextOf(row[0]), files[1]);
    EXPECT_EQ(TextOf(row[1]), "compared");
    EXPECT_EQ(TextOf(row[2]), "pass");
    EXPECT_LT(std::fabs(RealOf(row[3])), 2.0);
    EXPECT_TRUE(std::isfinite(RealOf(row[4])));
    EXPECT_EQ(TextOf(row[5]), "bench 3");
}

TEST_P(HistoryTool, SeriesStoresOneRunWithARowPerPulseInTheOrderOfTheSeries) {
    ASSERT_FALSE(db.empty());
    struct Case {
        const char* series;
        int exitCode;  // the series' own, unchanged by the history
    };
    // Partial discharge: the stored fits must be the ones with the bursts left out.
    const Case cases[] = {{"healthy-ramp-000", 0}, {"partial-discharge-000", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.series);
        std::vector<std::string> pulses = Pulses(c.series);
        // Given highest voltage first: the series orders them from the lowest up.
        std::reverse(pulses.begin(), pulses.end());
        std::vector<std::string> arguments = {"series", "--json", "--history", db, "--product", "coil-S", "--lot",
                                              c.series, "--station", "hv 2", "--operator", "op"};
        arguments.insert(arguments.end(), pulses.begin(), pulses.end());
        const ToolRun run = RunTool(arguments);
        ASSERT_EQ(run.exitCode, c.exitCode) << run.err;
        const nlohmann::json reported = nlohmann::json::parse(run.out)["pulses"];
        const std::string lot = std::string("'") + c.series + "'";
        EXPECT_EQ(Count(db, "SELECT count(*) FROM runs WHERE complete = 1 AND records = 8 AND product = 'coil-S' AND "
                            "station = 'hv 2' AND operator = 'op' AND lot = " + lot),
                  1);
        const std::vector<Row> rows =
            Connect(db, false)->Query("SELECT file, l, r, verdict FROM results WHERE lot = " + lot + " ORDER BY position");
        ASSERT_EQ(rows.size(), pulses.size());
        ASSERT_EQ(reported.size(), pulses.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(TextOf(rows[k][0]), reported[k]["file"].get<std::string>()) << k;
            EXPECT_EQ(RealOf(rows[k][1]), reported[k]["L"].get<double>()) << k;
            EXPECT_EQ(RealOf(rows[k][2]), reported[k]["R"].get<double>()) << k;
        }
        EXPECT_EQ(TextOf(rows.front()[0]), pulses.back());
    }
    // A pulse analysed on its own later is a retest of the series' row: the same samples' digest.
    const ToolRun again = RunTool({"analyse", Pulses("healthy-ramp-000")[2], "--history", db, "--lot", "again"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(Count(db, "SELECT count(*) FROM results WHERE retest_of IS NOT NULL AND lot = 'again'"), 1);
    // And the history command reads a series' rows like any other.
    const ToolRun history = RunTool({"history", db, "--product", "coil-S", "--json"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    EXPECT_EQ(nlohmann::json::parse(history.out)["records"].size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryTool, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(testing::BackendName(info.param)); });

}  // namespace
}  // namespace coilfit::history
