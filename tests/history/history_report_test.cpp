// The history report opened in headless chromium, on both back ends: the
// charts drawn, the violations named in the rendered page, no console
// message, nothing fetched, names shown as text, and a screenshot.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "history/databases.h"
#include "history/records.h"
#include "toolkit/gaussian_noise.h"

namespace coilfit::history {
namespace {

using cli::testing::FindChromium;
using cli::testing::OpenInBrowser;
using cli::testing::ReadFile;
using cli::testing::RunProgram;
using cli::testing::RunTool;
using cli::testing::ScratchDirectory;
using cli::testing::ToolRun;
using testing::Backend;

// Builds a row as a good fit. Cx and V0 are the same in each row, so only L and R vary over the
// charts.
toolkit::BatchRow Unit(const std::string& path, double L, double R) {
    toolkit::BatchRow row;
    row.path = path;
    row.physical.L = L;
    row.physical.R = R;
    row.physical.Cx = 100e-12;
    row.physical.V0 = 990.0;
        row.physicalVerdict.kind = toolkit::VerdictKind::GoodFit;
    return row;
}

// A reference lot, then two lots whose L drifts upwards, each on its own station.
void WriteLots(const std::string& location) {
    // One generator with a fixed seed runs through all three lots, so both back ends are given the
    // same data.
    toolkit::GaussianNoise noise(3);
    const double sigmaL = 0.2e-6;
    // Counts on across the lots, from 0 to 119, so that capture times keep rising and no two units
    // share a time or a digest.
    int minute = 0;
    for (int lot = 0; lot < 3; ++lot) {
        RunHeader header;
        header.toolVersion = "test";
        header.commandLine = "coilfit batch";
        header.product = "coil-A";
        header.lot = "lot-" + std::to_string(lot);
        // The angle brackets, like the markup in the file name of the sixth unit below, test that
        // the report escapes names.
        header.station = lot == 0 ? "station <1>" : "station 2";
        std::vector<toolkit::BatchRow> rows;
        std::vector<RecordCapture> captures;
        for (int u = 0; u < 40; ++u, ++minute) {
            const std::string name = u == 5 ? "<b>coil</b> & co.txt" : "coil-" + std::to_string(u) + ".txt";
            // The mean of L is 100, 100.3 and 100.6 uH for the three lots, a shift of 0, 1.5 and 3
            // sigma; R only scatters.
            rows.push_back(Unit(name, 100e-6 + sigmaL * (1.5 * lot + noise.Next()), 0.5 + 0.001 * noise.Next()));
            char time[40];
            // Minute 75 becomes 01:15; 120 units stay within two hours, so the date never has to
            // change.
            std::snprintf(time, sizeof time, "2026-05-01T%02d:%02d:00.000000Z", minute / 60, minute % 60);
            captures.push_back({"digest-" + std::to_string(minute), time, {}, ""});
        }
        // Each lot is recorded as a run of its own, with its own header.
        RunRecorder(OpenResults(location, true), header).Complete(rows, captures);
    }
}

// The parameter is the back end, so the whole path from storing to rendering runs once for SQLite
// and once for PostgreSQL.
class HistoryReport : public ::testing::TestWithParam<Backend> {};

TEST_P(HistoryReport, OpensInABrowserWithTheChartsAndTheViolationsNamed) {
    const std::string chromium = FindChromium();
    ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (bash scripts/install-deps.sh browser), "
                                      "or name it in COILFIT_CHROMIUM";
    const ScratchDirectory scratch;
    const std::string db = testing::FreshDatabase(GetParam(), scratch);
    // FreshDatabase reports a missing server with an empty string; stopping here keeps WriteLots
    // from opening that.
    ASSERT_FALSE(db.empty());
    WriteLots(db);
    const std::string limits = scratch.File("limits.txt");
    // The limits are frozen from the undrifted lot alone. Limits taken from all three lots would
    // absorb part of the drift. The file must exist before the history command reads it.
    ToolRun run = RunTool({"limits", "freeze", db, "--product", "coil-A", "--lot", "lot-0", "--tolerance-l",
                           "98u,102u", "--out", limits});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string report = scratch.File("history.html");
    run = RunTool({"history", db, "--product", "coil-A", "--limits", limits, "--report", report});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string html = ReadFile(report);
    // Self-contained: nothing that a browser would fetch, no script.
    EXPECT_EQ(html.find("src="), std::string::npos);
    // These searches run on the raw file, before a browser has parsed it, and user-given names in
    // this test contain none of the strings.
    EXPECT_EQ(html.find("href="), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);

    const std::string screenshot = scratch.File("history.png");
    // The browser gets a profile inside the scratch directory, so no state from another session
    // enters. Its standard output is the rendered page, which the checks below search.
    const ToolRun opened = OpenInBrowser(chromium, report, screenshot, scratch.File("profile"), 1280, 2400);
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    const std::string& dom = opened.out;
    // Chromium logs page console messages to standard error with this mark, so its absence means
    // that the page raised none.
    EXPECT_EQ(opened.err.find(":CONSOLE"), std::string::npos) << opened.err;
    for (const char* title : {"<title>Individuals chart of L</title>", "<title>Moving-range chart of R</title>",
                              "<title>EWMA chart of Cx (\u03bb 0.2, L 3)</title>"}) {
        EXPECT_NE(dom.find(title), std::string::npos) << title;
    }
    // The drift of the later lots is named, on its chart and in the list.
    EXPECT_NE(dom.find("class=\"violation\""), std::string::npos);
    // Two lots with means 1.5 and 3 sigma above the frozen centre leave long runs on one side,
    // which this rule names.
    EXPECT_NE(dom.find("<td class=\"rule\">8-on-one-side</td>"), std::string::npos);
    EXPECT_NE(dom.find("Cpk"), std::string::npos);
    // Names are text, not markup.
    EXPECT_NE(dom.find("station &lt;1&gt;"), std::string::npos);
    // The escaped station name must be present and the raw tag absent; a real b element in the
    // page would show up as this text.
    EXPECT_EQ(dom.find("<b>coil</b>"), std::string::npos);
    EXPECT_NE(dom.find("lot-2"), std::string::npos);
    const std::string png = ReadFile(screenshot);
    // Checked first, so that a missing or cut-off screenshot stops the test before its content is
    // compared.
    ASSERT_GT(png.size(), 24u);
    // The eight bytes are the PNG signature. The literal holds no zero byte, so compare sees all
    // of it.
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
}

// The back end's name becomes the suffix of the test name, so a failure tells which database it
// happened on.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryReport, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(testing::BackendName(info.param)); });

}  // namespace
}  // namespace coilfit::history
