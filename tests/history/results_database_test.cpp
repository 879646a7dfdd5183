// The results database on both back ends: the schema from its first
// version, rows written and read back, retests, runs left incomplete by a
// failure, and several writers at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "history/databases.h"
#include "history/records.h"
#include "history/schema.h"
#include "history/store.h"
#include "toolkit/conditions.h"

namespace coilfit::history {
namespace {

using cli::testing::ScratchDirectory;
using testing::Backend;
using testing::FreshDatabase;

toolkit::BatchRow GoodRow(const std::string& path, double L) {
    toolkit::BatchRow row;
    row.path = path;
    row.exported.L = L * 1.001;
    row.exported.R = 0.5;
    row.exported.V0 = 990.0;
    row.exported.Cx = 100e-12;
    row.physical.L = L;
    row.physical.R = 0.5;
    row.physical.Cx = 100e-12;
    row.physical.V0 = 990.0;
    row.physical.sigmaL = 1e-9;
    row.physical.sigmaR = std::numeric_limits<double>::quiet_NaN();  // stored as null
        row.physicalVerdict.kind = toolkit::VerdictKind::GoodFit;
    return row;
}

RecordCapture Capture(const std::string& digest, const std::string& time) { return {digest, time, {}, ""}; }

RunHeader Header(const std::string& lot) {
    RunHeader h;
    h.toolVersion = "test";
    h.commandLine = "coilfit batch";
    h.product = "P";
    h.lot = lot;
    h.station = "S1";
    h.operatorName = "op";
    return h;
}

// A trigger that refuses the result of the file 'poison.txt': a database
// error in the middle of a run.
void Poison(Connection& c) {
    if (c.dialect() == Dialect::Sqlite) {
        c.Query("CREATE TRIGGER poison BEFORE INSERT ON results WHEN NEW.file = 'poison.txt' "
                "BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
    } else {
        c.Query("CREATE FUNCTION poison() RETURNS trigger AS $$ BEGIN IF NEW.file = 'poison.txt' THEN "
                "RAISE EXCEPTION 'poisoned'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        c.Query("CREATE TRIGGER poison BEFORE INSERT ON results FOR EACH ROW EXECUTE FUNCTION poison()");
    }
}

class ResultsDatabase : public ::testing::TestWithParam<Backend> {
protected:
    ScratchDirectory scratch;
    std::string location = FreshDatabase(GetParam(), scratch);
};

TEST_P(ResultsDatabase, MigratesForwardFromTheFirstVersion) {
    ASSERT_FALSE(location.empty());
    {
        auto c = Connect(location, true);
        Migrate(*c, 1);
        EXPECT_EQ(StoredSchemaVersion(*c), 1);
        c->Query("INSERT INTO runs (started, complete, tool_version, command_line, product) "
                 "VALUES ('2026-01-01T00:00:00Z', 1, 'old', 'coilfit batch', 'P')");
        c->Query("INSERT INTO results (run_id, position, file, test_time, product, l, verdict) "
                 "VALUES (1, 0, 'old.txt', '2026-01-01T00:00:00Z', 'P', 0.0001, 'good-fit')");
    }
    auto c = OpenResults(location, false);
    EXPECT_EQ(StoredSchemaVersion(*c), SchemaVersion);
    const HistorySelection s = SelectHistory(*c, {}, true);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].file, "old.txt");
    EXPECT_DOUBLE_EQ(s.results[0].L, 1e-4);
    EXPECT_TRUE(s.results[0].samples.empty());
    // Opening again changes nothing.
    OpenResults(location, false);
    EXPECT_EQ(IntegerOf(c->Query("SELECT count(*) FROM schema_version").at(0).at(0)), SchemaVersion);
}

// A database of the schema before set-ups were stored, with a run in it:
// its rows still read, their set-up as not recorded, and each later result
// carries the set-up its circuit fit used.
TEST_P(ResultsDatabase, ResultsStoreTheirSetUpAndEarlierRowsReadAsNotRecorded) {
    ASSERT_FALSE(location.empty());
    {
        auto c = Connect(location, true);
        Migrate(*c, 2);
        c->Query("INSERT INTO runs (started, complete, tool_version, command_line, product) "
                 "VALUES ('2026-01-01T00:00:00Z', 1, 'old', 'coilfit batch', 'P')");
        c->Query("INSERT INTO results (run_id, position, file, test_time, product, l, verdict) "
                 "VALUES (1, 0, 'old.txt', '2026-01-01T00:00:00Z', 'P', 0.0001, 'good-fit')");
    }
    toolkit::BatchRow calibrated = GoodRow("calibrated.txt", 100e-6), standard = GoodRow("standard.txt", 100e-6);
    calibrated.setup = {"bench 3/setup, \"new\".json", {12.31, 0.004, 1.0021, 1e-4}};
    toolkit::BatchRow unreadable;
    unreadable.path = "gone.txt";
    unreadable.inputError = "gone.txt: cannot read";
    unreadable.setup = calibrated.setup;
    RunRecorder(OpenResults(location, false), Header("A"))
        .Complete({calibrated, standard, unreadable},
                  {Capture("d-1", "2026-03-01T10:00:00.000000Z"), Capture("d-2", "2026-03-01T10:00:01.000000Z"),
                   RecordCapture{}});
    auto c = OpenResults(location, false);
    EXPECT_EQ(StoredSchemaVersion(*c), SchemaVersion);
    const HistorySelection s = SelectHistory(*c, {});
    ASSERT_EQ(s.results.size(), 4u);
    std::map<std::string, const StoredResult*> byFile;
    for (const StoredResult& r : s.results) byFile[r.file] = &r;
    EXPECT_DOUBLE_EQ(byFile.at("old.txt")->L, 1e-4);
    EXPECT_FALSE(byFile.at("old.txt")->setup);
    EXPECT_FALSE(byFile.at("gone.txt")->setup);  // not analysed, so no set-up used
    ASSERT_TRUE(byFile.at("calibrated.txt")->setup);
    const toolkit::Setup& back = *byFile.at("calibrated.txt")->setup;
    EXPECT_EQ(back.file, calibrated.setup.file);
    EXPECT_EQ(back.values.sourceResistance, 12.31);
    EXPECT_EQ(back.values.sigmaSourceResistance, 0.004);
    EXPECT_EQ(back.values.gain, 1.0021);
    EXPECT_EQ(back.values.sigmaGain, 1e-4);
    ASSERT_TRUE(byFile.at("standard.txt")->setup);
    EXPECT_TRUE(toolkit::IsStandard(*byFile.at("standard.txt")->setup));
}

TEST_P(ResultsDatabase, RefusesANewerSchema) {
    ASSERT_FALSE(location.empty());
    OpenResults(location, true)->Query("INSERT INTO schema_version (version) VALUES (?)", {Integer(SchemaVersion + 1)});
    try {
        OpenResults(location, false);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const toolkit::InputError& e) {
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

TEST_P(ResultsDatabase, RowsComeBackInTestOrderWithRetestsLinked) {
    ASSERT_FALSE(location.empty());
    RunRecorder first(OpenResults(location, true), Header("A"));
    first.Complete({GoodRow("b.txt", 101e-6), GoodRow("a.txt", 100e-6)},
                   {Capture("d-b", "2026-03-01T10:00:01.000000Z"), Capture("d-a", "2026-03-01T10:00:00.000000Z")});
    RunRecorder second(OpenResults(location, false), Header("B"));
    toolkit::BatchRow unreadable;
    unreadable.path = "gone.txt";
    unreadable.inputError = "gone.txt: cannot read";
    second.Complete({GoodRow("a.txt", 100.5e-6), unreadable},
                    {Capture("d-a", "2026-03-02T09:00:00.000000Z"), RecordCapture{}});
    auto c = OpenResults(location, false);
    const HistorySelection all = SelectHistory(*c, {});
    ASSERT_EQ(all.results.size(), 4u);
    ASSERT_EQ(all.runs.size(), 2u);
    EXPECT_EQ(all.results[0].file, "a.txt");  // by test time, not as written
    EXPECT_EQ(all.results[1].file, "b.txt");
    EXPECT_EQ(all.results[2].file, "a.txt");
    EXPECT_EQ(all.results[2].retestOf, all.results[0].id);
    EXPECT_FALSE(all.results[0].retestOf);
    EXPECT_DOUBLE_EQ(all.results[0].L, 100e-6);
    EXPECT_DOUBLE_EQ(all.results[0].exportedL, 100e-6 * 1.001);
    EXPECT_TRUE(std::isnan(all.results[0].sigmaR));
    EXPECT_EQ(all.results[0].station, "S1");
    EXPECT_EQ(all.runs[0].operatorName, "op");
    EXPECT_EQ(all.runs[0].records, 2);
    EXPECT_TRUE(all.runs[0].complete);
    const StoredResult* gone = nullptr;
    for (const StoredResult& r : all.results) gone = r.file == "gone.txt" ? &r : gone;
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->inputError, "gone.txt: cannot read");
    EXPECT_FALSE(gone->GoodFit());

    struct Case {
        const char* name;
        HistoryFilter filter;
        std::size_t count;
    };
    const Case cases[] = {
        {"lot", {"", "A", "", "", ""}, 2},
        {"product", {"P", "", "", "", ""}, 4},
        {"other product", {"Q", "", "", "", ""}, 0},
        {"station", {"", "", "S1", "", ""}, 4},
        {"since a day", {"", "", "", "2026-03-02", ""}, 2},
        {"until a day, all of it", {"", "", "", "", "2026-03-01"}, 2},
        {"until a second", {"", "", "", "", "2026-03-01T10:00:00"}, 1},
    };
    for (const Case& k : cases) EXPECT_EQ(SelectHistory(*c, k.filter).results.size(), k.count) << k.name;
}

TEST_P(ResultsDatabase, AFailureMidRunLeavesTheRunIncomplete) {
    ASSERT_FALSE(location.empty());
    Poison(*OpenResults(location, true));
    // More rows than one transaction takes: the first chunk is in, the run is not complete.
    std::vector<toolkit::BatchRow> rows;
    for (std::size_t k = 0; k < ResultsPerTransaction + 10; ++k) rows.push_back(GoodRow("r.txt", 100e-6));
    rows.back().path = "poison.txt";
    RunRecorder run(OpenResults(location, false), Header("A"));
    EXPECT_THROW(run.Complete(rows, {}), DatabaseError);
    auto c = OpenResults(location, false);
    const Row counts = c->Query("SELECT complete, (SELECT count(*) FROM results) FROM runs").at(0);
    EXPECT_EQ(IntegerOf(counts[0]), 0);
    EXPECT_EQ(IntegerOf(counts[1]), static_cast<std::int64_t>(ResultsPerTransaction));
    EXPECT_TRUE(SelectHistory(*c, {}).results.empty());
}

TEST_P(ResultsDatabase, EightWritersAtOnceLoseNothing) {
    ASSERT_FALSE(location.empty());
    OpenResults(location, true);
    constexpr int Writers = 8, Rows = 150;
    std::vector<std::string> failures(Writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        threads.emplace_back([&, w] {
            try {
                RunRecorder run(OpenResults(location, false), Header("L" + std::to_string(w)));
                std::vector<toolkit::BatchRow> rows(Rows, GoodRow("r.txt", 100e-6));
                std::vector<RecordCapture> captures;
                for (int k = 0; k < Rows; ++k) captures.push_back(Capture(std::to_string(w) + "-" + std::to_string(k), ""));
                run.Complete(rows, captures);
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(w)] = e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    auto c = OpenResults(location, false);
    const std::vector<Row> runs = c->Query(
        "SELECT u.records, count(r.id) FROM runs u JOIN results r ON r.run_id = u.id WHERE u.complete = 1 "
        "GROUP BY u.id, u.records");
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(Writers));
    for (const Row& r : runs) {
        EXPECT_EQ(IntegerOf(r[0]), Rows);
        EXPECT_EQ(IntegerOf(r[1]), Rows);
    }
}

TEST_P(ResultsDatabase, StoredSamplesGiveTheCallBack) {
    ASSERT_FALSE(location.empty());
    toolkit::AnalysisCall call;
    call.dischargeIndex = 500;
    call.rateCode = 5;
    call.voltageFactor1 = 1000.0;
    call.voltageFactor2 = call.voltageFactor3 = 1.0;
    call.capacitanceCode = 1;
    call.auxReal2 = -0.25;
    for (int k = 0; k < 4000; ++k) call.samples.push_back(std::sin(k * 0.01) * 1000.0 + 1e-13 * k);
    call.samples[7] = -0.0;
    const RecordCapture capture = CaptureRecord(scratch.Write("rec.txt", "1\n"), call, true);
    EXPECT_EQ(capture.digest.size(), 64u);
    RunRecorder(OpenResults(location, true), Header("A")).Complete({GoodRow("rec.txt", 100e-6)}, {capture});
    auto c = OpenResults(location, false);
    const HistorySelection s = SelectHistory(*c, {}, true);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].digest, capture.digest);
    const std::optional<toolkit::AnalysisCall> back = StoredCall(s.results[0]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->samples, call.samples);
    EXPECT_TRUE(std::signbit(back->samples[7]));
    EXPECT_EQ(back->dischargeIndex, 500);
    EXPECT_EQ(back->rateCode, 5);
    EXPECT_EQ(back->auxReal2, -0.25);
    EXPECT_EQ(back->capacitanceCode, 1);
    // Without --history-samples nothing to analyse again.
    EXPECT_FALSE(StoredCall(SelectHistory(*c, {}, false).results[0]));
}

INSTANTIATE_TEST_SUITE_P(Backends, ResultsDatabase, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(testing::BackendName(info.param)); });

TEST(ResultsDatabaseLocation, PasswordsAreLeftOut) {
    struct Case {
        const char* given;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://line:s3cret@db.example/results", "postgresql://line:***@db.example/results"},
        {"postgres://db/results?user=line&password=s3cret&sslmode=require",
         "postgres://db/results?user=line&password=***&sslmode=require"},
        {"postgresql://line@db/results", "postgresql://line@db/results"},
        {"results:with:colons@x.db", "results:with:colons@x.db"},
    };
    for (const Case& c : cases) EXPECT_EQ(RedactedLocation(c.given), c.shown) << c.given;
}

TEST(ResultsDatabaseLocation, AnUnreachableServerIsBadInput) {
    EXPECT_THROW(Connect("postgresql:///results?host=/nonexistent-socket-dir&user=coilfit", false), toolkit::InputError);
}

TEST(ResultsDatabaseLocation, AFileThatIsNoDatabaseIsBadInput) {
    const ScratchDirectory scratch;
    const std::string notes = scratch.Write("notes.db", std::string(4096, 'x'));
    EXPECT_THROW(OpenResults(notes, false), toolkit::InputError);
    EXPECT_THROW(OpenResults(scratch.File("missing/dir/results.db"), true), toolkit::InputError);
}

}  // namespace
}  // namespace coilfit::history
